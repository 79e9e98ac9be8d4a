/*
 * Gives chosen bench meters a second way in: each gets a DLMS pty whose commands are passed to the
 * same virtual meter the bench runs. start() checks the shared settings first, then opens the ptys
 * in the order of the options, and announce() pairs names with meters by index. The parser must
 * have been through add_options() and have parsed the command line before start() reads it.
 */
#include "sim/cli/dlms_command.h"

#include <QCommandLineParser>
#include <QFile>
#include <cstdio>

#include "sim/dlms/dlms_pty_meter.h"
#include "sim/dlms/password_file.h"
#include "sim/meter/meter_bench.h"
#include "sim/meter/virtual_meter.h"

void dlms_command::add_options(QCommandLineParser& parser) {
    parser.addOption(
        {"dlms",
         "Let bench meter METER (name or modem number) also answer over DLMS/HDLC on a pty of its "
         "own, with a symbolic link at LINK when given. Repeatable.",
         "meter[=link]"});
    parser.addOption({"dlms-server", "Upper HDLC address of the DLMS meters (default 1).", "addr", "1"});
    parser.addOption(
        {"dlms-max-pdu", "Maximum PDU size the DLMS meters negotiate (default 512).", "bytes", "512"});
    parser.addOption({"dlms-max-info",
                      "Longest information field the DLMS meters accept, named in their UA (default 128).",
                      "bytes", "128"});
    parser.addOption({"dlms-password-file",
                      "File whose first line is the password asked of client addresses 17 and up.", "file"});
}

bool dlms_command::start(const QCommandLineParser& parser, meter_bench& bench, QObject* parent,
                         QList<dlms_pty_meter*>* out, QString* error) {
    // One settings object serves all meters of this run, so address, sizes and password are common
    // to them.
    dlms_meter_peer::settings s;
    bool ok = false;
    s.server_address = parser.value("dlms-server").toUInt(&ok);
    if (!ok || s.server_address == 0) {
        *error = QStringLiteral("--dlms-server needs a positive number");
        return false;
    }
    s.max_pdu = parser.value("dlms-max-pdu").toInt(&ok);
    if (!ok || s.max_pdu < 64 || s.max_pdu > 65535) {
        *error = QStringLiteral("--dlms-max-pdu needs a number from 64 to 65535");
        return false;
    }
    s.max_info_rx = parser.value("dlms-max-info").toInt(&ok);
    if (!ok || s.max_info_rx < 32 || s.max_info_rx > 2030) {
        *error = QStringLiteral("--dlms-max-info needs a number from 32 to 2030");
        return false;
    }
    // Without the option the password keeps the default of the settings.
    if (parser.isSet("dlms-password-file")) {
        if (!read_password_line(parser.value("dlms-password-file"), &s.password)) {
            *error = QStringLiteral("cannot read the DLMS password file");
            return false;
        }
    }
    for (const QString& option : parser.values("dlms")) {
        // Splits at the first '=': "m1=/tmp/a=b" gives the name "m1" and the link "/tmp/a=b".
        // Without '=' the link stays empty.
        const int eq = option.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? option : option.left(eq);
        const QString link = eq < 0 ? QString() : option.mid(eq + 1);
        virtual_meter* vm = bench.find(name);
        if (!vm) {
            *error = QStringLiteral("--dlms: no bench meter named ") + name;
            return false;
        }
        // The callback keeps the bare pointer vm, so the virtual meter must outlive this object.
        auto* meter = new dlms_pty_meter(
            [vm](const QByteArray& command) { return vm->handle(command, meter_bench::now_ms()); }, s,
            parent);
        if (!meter->open(link, error)) {
            // This meter is not in out yet, so it is deleted here; those opened for earlier
            // options stay in out and with parent.
            delete meter;
            return false;
        }
        out->append(meter);
    }
    return true;
}

void dlms_command::announce(const QStringList& names, const QList<dlms_pty_meter*>& meters) {
    // Stops at the shorter list. A name may still carry its link, which section() cuts off:
    // "m1=/tmp/a" prints as "m1".
    for (int i = 0; i < meters.size() && i < names.size(); ++i) {
        const QString link = meters[i]->link_path().isEmpty() ? QStringLiteral("-") : meters[i]->link_path();
        const QByteArray line =
            QStringLiteral("dlms %1 %2 %3\n")
                .arg(names[i].section(QLatin1Char('='), 0, 0), meters[i]->slave_path(), link)
                .toUtf8();
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    }
    std::fflush(stdout);
}
