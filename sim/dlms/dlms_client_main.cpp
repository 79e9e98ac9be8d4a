#include "sim/dlms/dlms_client_main.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTextStream>
#include <QTimer>

#include "dlms/hdlc_dlms_exchange.h"
#include "dlms/pdu_worker.h"
#include "dlms/tunnel_wiring.h"
#include "meter/device_calib.h"

namespace {

constexpr int kAssociationAttempts = 3;

struct options {
    QString device;
    qint32 baud = 9600;
    uint32_t client = 16;
    uint32_t server = 1;
    QByteArray password;
    int timeout_ms = 3000;
    QStringList commands;
};

bool parse_number(const QString& text, uint32_t max, uint32_t* out) {
    bool ok = false;
    const ulong v = text.toULong(&ok, 0);
    if (!ok || v > max) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Fills o; on a usage error returns the message.
QString parse(const QStringList& args, options& o) {
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("VUDODIV5 commands through the DLMS tunnel over HDLC"));
    const QCommandLineOption device(QStringLiteral("device"), QStringLiteral("Serial device."),
                                    QStringLiteral("path"));
    const QCommandLineOption baud(QStringLiteral("baud"), QStringLiteral("Baud rate (9600)."),
                                  QStringLiteral("n"), QStringLiteral("9600"));
    const QCommandLineOption client(QStringLiteral("client"), QStringLiteral("Client address (16)."),
                                    QStringLiteral("n"), QStringLiteral("16"));
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Server address (1)."),
                                    QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption password(QStringLiteral("password"),
                                      QStringLiteral("Password for client addresses of 17 and more."),
                                      QStringLiteral("text"));
    const QCommandLineOption password_file(QStringLiteral("password-file"),
                                           QStringLiteral("File whose first line is the password."),
                                           QStringLiteral("path"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), QStringLiteral("Reply wait in ms (3000)."),
                                     QStringLiteral("ms"), QStringLiteral("3000"));
    p.addOptions({device, baud, client, server, password, password_file, timeout});
    p.addPositionalArgument(QStringLiteral("command"), QStringLiteral("VUDODIV5 command in hexadecimal."),
                            QStringLiteral("COMMAND_HEX..."));
    const QString usage = QStringLiteral("\n") + p.helpText();
    if (!p.parse(args.isEmpty() ? QStringList{QStringLiteral("dlms-client")} : args)) {
        return p.errorText() + usage;
    }
    o.device = p.value(device);
    if (o.device.isEmpty()) {
        return QStringLiteral("--device is required") + usage;
    }
    // QSerialPort puts "/dev/" before a name that does not start with "/", "./" or "../", which
    // would turn a relative path such as "links/meter" into "/dev/links/meter".
    if (o.device.contains(QLatin1Char('/'))) {
        o.device = QFileInfo(o.device).absoluteFilePath();
    }
    uint32_t n = 0;
    if (!parse_number(p.value(baud), 4000000, &n) || n == 0) {
        return QStringLiteral("bad --baud");
    }
    o.baud = static_cast<qint32>(n);
    if (!parse_number(p.value(client), (1u << 28) - 1, &o.client) || o.client == 0) {
        return QStringLiteral("bad --client");
    }
    if (!parse_number(p.value(server), (1u << 28) - 1, &o.server) || o.server == 0) {
        return QStringLiteral("bad --server");
    }
    if (!parse_number(p.value(timeout), 600000, &n) || n == 0) {
        return QStringLiteral("bad --timeout");
    }
    o.timeout_ms = static_cast<int>(n);
    if (p.isSet(password) && p.isSet(password_file)) {
        return QStringLiteral("give --password or --password-file, not both");
    }
    if (p.isSet(password_file)) {
        QFile f(p.value(password_file));
        if (!f.open(QIODevice::ReadOnly)) {
            return QStringLiteral("cannot read the password file");
        }
        o.password = f.readLine();
        while (o.password.endsWith('\n') || o.password.endsWith('\r')) {
            o.password.chop(1);
        }
    } else {
        o.password = p.value(password).toUtf8();
    }
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f ]+$"));
    for (const QString& c : p.positionalArguments()) {
        if (!hex.match(c).hasMatch() || QByteArray::fromHex(c.toLatin1()).isEmpty()) {
            return QStringLiteral("not a hexadecimal command: ") + c;
        }
        o.commands << c;
    }
    return {};
}

// The decoded reply as compact JSON, without the payload the line already shows.
QString decoded_text(QVariantMap parsed) {
    parsed.remove(QStringLiteral("payload"));
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(parsed)).toJson(QJsonDocument::Compact));
}

}  // namespace

int dlms_client_main(const QStringList& args) {
    QTextStream out(stdout);
    return dlms_client_main(args, out);
}

int dlms_client_main(const QStringList& args, QTextStream& out) {
    options o;
    const QString error = parse(args, o);
    if (!error.isEmpty()) {
        out << error << "\n";
        out.flush();
        return 2;
    }
    if (!QCoreApplication::instance()) {
        out << "dlms client: no application object\n";
        return 2;
    }
    QSerialPort port;
    port.setPortName(o.device);
    if (!port.open(QIODevice::ReadWrite) || !port.setBaudRate(o.baud) ||
        !port.setDataBits(QSerialPort::Data8) || !port.setParity(QSerialPort::NoParity) ||
        !port.setStopBits(QSerialPort::OneStop) || !port.setFlowControl(QSerialPort::NoFlowControl)) {
        out << "cannot open " << o.device << ": " << port.errorString() << "\n";
        return 1;
    }
    HDLC_DLMS_exchange link;
    pdu_worker worker;
    device_calib meter;
    connect_meter_over_dlms(port, link, worker, meter);
    QObject::connect(&link, &HDLC_DLMS_exchange::signal_PDU_from_device, &link, [&](const QVariant& v) {
        const QVariantMap m = v.toMap();
        if (m.contains(QStringLiteral("UA"))) {
            out << "UA\n";
        } else if (m.contains(QStringLiteral("aare"))) {
            const QVariantMap aare = m.value(QStringLiteral("aare")).toMap();
            out << "AARE result " << aare.value(QStringLiteral("result"), -1).toInt() << "\n";
        }
        out.flush();
    });

    // The association ends with the meter object's identity: pdu_worker sends "EF06" on the AARE.
    bool identified = false;
    QObject::connect(&meter, &device_calib::signal_vudodiv5_from_device, &meter, [&] { identified = true; });
    for (int attempt = 0; attempt < kAssociationAttempts && !identified; ++attempt) {
        if (attempt == 0) {
            link.slot_connect(o.server, o.client, o.password);
        } else {
            link.slot_reconnect();
        }
        QEventLoop loop;
        const QMetaObject::Connection quit =
            QObject::connect(&meter, &device_calib::signal_vudodiv5_from_device, &loop, &QEventLoop::quit);
        QTimer::singleShot(3 * o.timeout_ms, &loop, &QEventLoop::quit);
        if (!identified) {
            loop.exec();
        }
        QObject::disconnect(quit);
    }
    if (!identified) {
        out << "EF06 -> no reply\n";
        out.flush();
        return 1;
    }
    out << "EF06 -> " << meter.rx_buf.toHex().toUpper() << "  modem " << meter.modem << " hw "
        << meter.hw_version << " sw " << meter.sw_version << "\n";
    out.flush();

    int failures = 0;
    for (const QString& c : o.commands) {
        const QByteArray hex = c.toLatin1().toUpper().replace(' ', "");
        const QByteArray reply = meter.tx_rx_hex(hex, static_cast<unsigned>(o.timeout_ms));
        if (reply.isEmpty()) {
            out << hex << " -> no reply\n";
            ++failures;
        } else {
            out << hex << " -> " << reply << "  " << decoded_text(meter.parsed) << "\n";
        }
        out.flush();
    }
    return failures == 0 ? 0 : 1;
}
