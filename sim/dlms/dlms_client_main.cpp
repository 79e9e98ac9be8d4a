/*
 * Talks to a meter over a serial device with DLMS/HDLC, either sending tunnelled commands or doing
 * one Get or Set, and prints each step as a line of text. The arguments become an options value,
 * whose service field picks one of two coroutines. Both connect the link, associate, send, wait
 * for replies by signal and disconnect. They run in the application's event loop, which the entry
 * function enters only when the coroutine has not finished at once. The port and the scope are
 * shared by pointer and must outlive the coroutine.
 */
#include "sim/dlms/dlms_client_main.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTextStream>
#include <functional>

#include "async/run_scope.h"
#include "async/step_task.h"
#include "async/wait_for_event.h"
#include "dlms/hdlc_dlms_exchange.h"
#include "dlms/pdu_worker.h"
#include "dlms/tunnel_wiring.h"
#include "meter/device_calib.h"
#include "sim/dlms/password_file.h"

namespace {

// Counts the first connect too: one slot_connect(), then at most two slot_reconnect() calls.
constexpr int kAssociationAttempts = 3;

// The result of parse(), passed by value to the coroutines so that each keeps its own copy while
// it is suspended.
struct options {
    QString device;
    qint32 baud = 9600;
    uint32_t client = 16;
    uint32_t server = 1;
    QByteArray password;
    int timeout_ms = 3000;
    QStringList commands;
    // "get" or "set" with class id, instance id (OBIS) and attribute; set also a value in hexadecimal,
    // written as an octet string. Empty for the tunnel commands.
    QString service;
    QVariantMap descriptor;
    QByteArray value;
    // "--help": print help_text, run nothing.
    bool help = false;
    QString help_text;
};

// Base 0 takes decimal, 0x and leading-zero octal, so "0x10" is 16 and "010" is 8. The range is
// checked before the value is narrowed to 32 bits, and on failure *out is left as it was.
bool parse_number(const QString& text, uint32_t max, uint32_t* out) {
    bool ok = false;
    const ulong v = text.toULong(&ok, 0);
    if (!ok || v > max) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// class id, OBIS code (dotted or 12 hexadecimal digits), attribute: the descriptor, or a message.
QString parse_service(const QStringList& pos, options& o) {
    o.service = pos.at(0);
    // The count includes the service word itself: "get 3 1.0.1.8.0.255 2" has four words, and set
    // has the value as a fifth.
    const int want = o.service == QLatin1String("get") ? 4 : 5;
    if (pos.size() != want) {
        return o.service + QStringLiteral(" needs CLASS OBIS ATTRIBUTE") +
               (want == 5 ? QStringLiteral(" VALUE_HEX") : QString());
    }
    uint32_t class_id = 0;
    uint32_t attribute = 0;
    if (!parse_number(pos.at(1), 65535, &class_id)) {
        return QStringLiteral("bad class id: ") + pos.at(1);
    }
    if (!parse_number(pos.at(3), 255, &attribute)) {
        return QStringLiteral("bad attribute: ") + pos.at(3);
    }
    // Takes both written forms, such as 1.0.1.8.0.255 and 0100010800FF. The text goes into the
    // descriptor as typed, without being converted here.
    static const QRegularExpression obis(QStringLiteral("^([0-9]{1,3}(\\.[0-9]{1,3}){5}|[0-9A-Fa-f]{12})$"));
    if (!obis.match(pos.at(2)).hasMatch()) {
        return QStringLiteral("bad OBIS code: ") + pos.at(2);
    }
    o.descriptor = {{QStringLiteral("class-id"), class_id},
                    {QStringLiteral("instance-id"), pos.at(2)},
                    {QStringLiteral("attribute-id"), attribute}};
    if (want == 5) {
        // Whole pairs of digits are required, so fromHex() has nothing to skip or pad. An empty
        // value passes and gives an empty octet string.
        static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2})*$"));
        if (!hex.match(pos.at(4)).hasMatch()) {
            return QStringLiteral("not a hexadecimal value: ") + pos.at(4);
        }
        o.value = QByteArray::fromHex(pos.at(4).toLatin1());
    }
    return {};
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
    // The option is declared by hand because parse() below, unlike process(), neither prints help
    // nor exits; the caller does that from o.help and o.help_text.
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Print this help and exit."));
    p.addOptions({device, baud, client, server, password, password_file, timeout, help});
    p.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("VUDODIV5 commands in hexadecimal, or get CLASS OBIS ATTRIBUTE, or "
                       "set CLASS OBIS ATTRIBUTE VALUE_HEX (an octet string)."),
        QStringLiteral("COMMAND_HEX... | get|set ..."));
    // The usage line names the sub-command after the program, as it is typed.
    QString text = p.helpText();
    // Swaps what stands between "Usage: " and " [options]" for the program's file name and the
    // sub-command. Text of another form, for example a translated one, is left as it is.
    const int options_at = text.indexOf(QLatin1String(" [options]"));
    if (text.startsWith(QLatin1String("Usage: ")) && options_at > 0) {
        const QString name = args.isEmpty() ? QStringLiteral("dlms-client") : args.first();
        text = QStringLiteral("Usage: ") + QFileInfo(QCoreApplication::applicationFilePath()).fileName() +
               QLatin1Char(' ') + name + text.mid(options_at);
    }
    const QString usage = QStringLiteral("\n") + text;
    // QCommandLineParser skips the first string as the program name. args begins with the
    // sub-command, which fills that place; an empty list gets a name so that the parser has one to
    // skip.
    const bool parsed = p.parse(args.isEmpty() ? QStringList{QStringLiteral("dlms-client")} : args);
    // Looked at before the parse error, so --help wins even beside an unknown option or a missing
    // --device.
    if (p.isSet(help)) {
        o.help = true;
        o.help_text = text;
        return {};
    }
    if (!parsed) {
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
    // n is shared by the numeric options and copied right after its check. The limit of 4000000
    // fits qint32, so the cast below keeps the value.
    if (!parse_number(p.value(baud), 4000000, &n) || n == 0) {
        return QStringLiteral("bad --baud");
    }
    o.baud = static_cast<qint32>(n);
    // Addresses are limited to 28 bits, that is 1 to 268435455. parse_number() writes straight
    // into o, so a refused zero is already stored when the message is returned.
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
        if (!read_password_line(p.value(password_file), &o.password)) {
            return QStringLiteral("cannot read the password file");
        }
    } else {
        // With neither password option given, this stores an empty password.
        o.password = p.value(password).toUtf8();
    }
    const QStringList pos = p.positionalArguments();
    // Neither word can be a hexadecimal command, as 'g' and 's' are not hexadecimal digits, so the
    // first word alone decides the mode.
    if (!pos.isEmpty() && (pos[0] == QLatin1String("get") || pos[0] == QLatin1String("set"))) {
        const QString e = parse_service(pos, o);
        return e.isEmpty() ? e : e + usage;
    }
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f ]+$"));
    for (const QString& c : pos) {
        // Spaces between digits are allowed, as in "EF 06". A text of spaces alone passes the
        // pattern but yields no bytes, and the second test refuses it. With no words at all,
        // commands stays empty and the run just associates and disconnects.
        if (!hex.match(c).hasMatch() || QByteArray::fromHex(c.toLatin1()).isEmpty()) {
            return QStringLiteral("not a hexadecimal command: ") + c;
        }
        o.commands << c;
    }
    return {};
}

// The decoded reply as compact JSON, without the payload the line already shows.
QString decoded_text(QVariantMap parsed) {
    // The map is a copy, so the caller's decoded reply keeps its payload.
    parsed.remove(QStringLiteral("payload"));
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(parsed)).toJson(QJsonDocument::Compact));
}

QString compact(const QVariantMap& m) {
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(m)).toJson(QJsonDocument::Compact));
}

// Waits up to ms for a map of the link that `wanted` accepts; an empty map when none came.
step_task<QVariantMap> wait_for(run_scope* scope, HDLC_DLMS_exchange* link, int ms,
                                std::function<bool(const QVariantMap&)> wanted) {
    // got and wanted live in this coroutine's frame, which is why the lambdas may refer to them
    // while it is suspended. Callers send first and wait at once: the reply comes through
    // readyRead from the event loop, so the connection is made before it can arrive. Another wait
    // in between could let the reply pass unseen.
    QVariantMap got;
    const wait_for_event::arm_fn arm = [link, &got, &wanted](QObject* context,
                                                             const wait_for_event::wake_fn& wake) {
        QObject::connect(link, &HDLC_DLMS_exchange::signal_PDU_from_device, context,
                         [&got, &wanted, wake](const QVariant& v) {
                             // The first match is kept; later maps do not overwrite it or wake the
                             // coroutine again. An empty result is thus left to mean that the time
                             // ran out.
                             if (got.isEmpty() && wanted(v.toMap())) {
                                 got = v.toMap();
                                 wake();
                             }
                         });
    };
    co_await wait_for_event(scope, ms, arm);
    co_return got;
}

// DISC, and the meter's UA or DM.
step_task<void> disconnect_link(run_scope* scope, HDLC_DLMS_exchange* link, int ms, QTextStream* out) {
    // A missing reply is printed but not returned, so the closing step does not change the exit
    // code of a run.
    link->slot_disconnect();
    const auto disconnected = [](const QVariantMap& e) { return e.contains(QStringLiteral("disconnected")); };
    const QVariantMap m = co_await wait_for(scope, link, ms, disconnected);
    *out << "DISC -> "
         << (m.isEmpty()
                 ? QStringLiteral("no reply")
                 : m.value(QStringLiteral("disconnected")).toMap().value(QStringLiteral("frame")).toString())
         << "\n";
    out->flush();
}

// Error replies count as answers too. Without them a refused request would run into the timeout
// and be printed as "no reply" instead of the meter's own reason.
bool is_answer(const QVariantMap& e) {
    for (const char* key :
         {"get-response", "set-response", "confirmed-service-error", "exception-response"}) {
        if (e.contains(QLatin1String(key))) {
            return true;
        }
    }
    return false;
}

// One Get or Set on its own association (no tunnel): 0 on success, 1 otherwise.
step_task<int> run_service(options o, QSerialPort* port, QTextStream* out, run_scope* scope) {
    // The link lives in the coroutine frame, and both connections below have it as sender or
    // receiver, so they end with it when the frame goes. The port may then be used again without
    // stale handlers.
    HDLC_DLMS_exchange link;
    QObject::connect(port, &QIODevice::readyRead, &link,
                     [port, &link] { link.slot_HDLC_from_device(port->readAll()); });
    QObject::connect(&link, &HDLC_DLMS_exchange::signal_HDLC_to_device, port,
                     [port](const QByteArray& f) { port->write(f); });
    link.slot_connect(o.server, o.client, o.password);
    const auto ua = [](const QVariantMap& e) { return e.contains(QStringLiteral("UA")); };
    // Without a UA there is no link, so this path returns without sending DISC.
    if ((co_await wait_for(scope, &link, o.timeout_ms, ua)).isEmpty()) {
        *out << "UA -> no reply\n";
        co_return 1;
    }
    const HDLC_DLMS_exchange::link_parameters& lp = link.parameters();
    *out << "UA max-info tx " << lp.max_info_tx << " rx " << lp.max_info_rx << " window tx " << lp.window_tx
         << " rx " << lp.window_rx << "\n";
    link.slot_PDU_to_device(QVariant(pdu_worker::association_request()));
    const auto is_aare = [](const QVariantMap& e) { return e.contains(QStringLiteral("aare")); };
    const QVariantMap aare =
        (co_await wait_for(scope, &link, o.timeout_ms, is_aare)).value(QStringLiteral("aare")).toMap();
    // A missing AARE gives an empty map and so -1, which cannot be taken for the accepting result
    // 0.
    const int result = aare.value(QStringLiteral("result"), -1).toInt();
    *out << "AARE result " << result;
    // These values are printed only for an accepted association. The conformance is padded to six
    // hexadecimal digits: 0x1F would print as 00001F.
    if (result == 0) {
        *out << " max-pdu " << link.negotiated_max_pdu() << " conformance "
             << QStringLiteral("%1").arg(link.negotiated_conformance(), 6, 16, QLatin1Char('0')).toUpper();
    }
    *out << "\n";
    out->flush();
    // Stays 1 when the association is refused; that path still reaches the disconnect at the end.
    int rc = 1;
    if (result == 0) {
        // The map keys are built from the service word: "get" gives "get-request" with
        // "get-request-normal" inside, and "set" likewise.
        const QString name = o.service + QStringLiteral("-request");
        QVariantMap normal{{QStringLiteral("invoke-id-and-priority"), 0xC1},
                           {QStringLiteral("cosem-attribute-descriptor"), o.descriptor}};
        // Only a Set carries a value. It is passed as hexadecimal text, so the bytes 0A FF become
        // "0AFF".
        if (o.service == QLatin1String("set")) {
            normal.insert(QStringLiteral("value"),
                          QVariantMap{{QStringLiteral("octet-string"),
                                       QString::fromLatin1(o.value.toHex().toUpper())}});
        }
        link.slot_PDU_to_device(QVariant(
            QVariantMap{{name, QVariantMap{{o.service + QStringLiteral("-request-normal"), normal}}}}));
        const QVariantMap answer = co_await wait_for(scope, &link, o.timeout_ms, is_answer);
        *out << o.service.toUpper() << " " << o.descriptor.value(QStringLiteral("class-id")).toString() << " "
             << o.descriptor.value(QStringLiteral("instance-id")).toString() << " "
             << o.descriptor.value(QStringLiteral("attribute-id")).toString() << " -> "
             << (answer.isEmpty() ? QStringLiteral("no reply") : compact(answer)) << "\n";
        // The response holds one inner map named after its variant; first() takes it whatever that
        // name is. The empty check is needed because first() must not be called on an empty map,
        // which is what a timeout or an error reply leaves here.
        const QVariantMap inner = answer.value(o.service + QStringLiteral("-response")).toMap();
        const QVariant r =
            inner.isEmpty() ? QVariant() : inner.first().toMap().value(QStringLiteral("result"));
        // A Get succeeds when its result holds "data", a Set when its result is the text
        // "success". An invalid r meets neither test, so no reply and error replies give 1.
        const bool ok = o.service == QLatin1String("get") ? r.toMap().contains(QStringLiteral("data"))
                                                          : r.toString() == QLatin1String("success");
        rc = ok ? 0 : 1;
    }
    co_await disconnect_link(scope, &link, o.timeout_ms, out);
    co_return rc;
}

// The commands through the tunnel: 0 when the association and every command got a reply, 1 otherwise.
step_task<int> run_tunnel(options o, QSerialPort* port, QTextStream* out, run_scope* scope) {
    HDLC_DLMS_exchange link;
    pdu_worker worker;
    device_calib meter;
    meter.set_scope(scope);
    connect_meter_over_dlms(*port, link, worker, meter);
    // Prints progress only; the wait below depends on the meter's signal, not on this handler. It
    // stays connected over all attempts, so a reconnect can print UA and AARE again.
    QObject::connect(&link, &HDLC_DLMS_exchange::signal_PDU_from_device, &link, [out](const QVariant& v) {
        const QVariantMap m = v.toMap();
        if (m.contains(QStringLiteral("UA"))) {
            *out << "UA\n";
        } else if (m.contains(QStringLiteral("aare"))) {
            const QVariantMap aare = m.value(QStringLiteral("aare")).toMap();
            *out << "AARE result " << aare.value(QStringLiteral("result"), -1).toInt() << "\n";
        }
        out->flush();
    });

    // The association ends with the meter object's identity: pdu_worker sends "EF06" on the AARE.
    bool identified = false;
    // Connected before the first attempt, so an identity that arrives at any moment is recorded,
    // also between two waits.
    QObject::connect(&meter, &device_calib::signal_vudodiv5_from_device, &meter,
                     [&identified] { identified = true; });
    // Wakes the wait on any reply of the meter object; the flag above is what the loop then tests.
    const wait_for_event::arm_fn identity = [&meter](QObject* context, const wait_for_event::wake_fn& wake) {
        QObject::connect(&meter, &device_calib::signal_vudodiv5_from_device, context, wake);
    };
    for (int attempt = 0; attempt < kAssociationAttempts && !identified; ++attempt) {
        if (attempt == 0) {
            link.slot_connect(o.server, o.client, o.password);
        } else {
            link.slot_reconnect();
        }
        // An identity that came during the call above has already sent its signal, and waiting for
        // it would use up the whole time.
        if (!identified) {
            // Three replies are due in this wait, UA, AARE and the identity, hence three timeouts.
            // With the default 3000 ms that is 9 s for an attempt and at most 27 s for all three.
            co_await wait_for_event(scope, 3 * o.timeout_ms, identity);
        }
    }
    if (!identified) {
        *out << "EF06 -> no reply\n";
        out->flush();
        // The link may be up even though no identity came, so it is closed here as well.
        co_await disconnect_link(scope, &link, o.timeout_ms, out);
        co_return 1;
    }
    *out << "EF06 -> " << meter.rx_buf.toHex().toUpper() << "  modem " << meter.id().modem << " hw "
         << meter.id().hw_version << " sw " << meter.id().sw_version << "\n";
    out->flush();

    int failures = 0;
    // One command at a time, each sent after the one before was answered or timed out. A missing
    // reply is counted and the rest are still sent.
    for (const QString& c : o.commands) {
        // Brings the typed form to plain upper-case digits: "ef 06" becomes "EF06", which is also
        // how the command is printed.
        const QByteArray hex = c.toLatin1().toUpper().replace(' ', "");
        const QByteArray reply = co_await meter.request(hex, static_cast<unsigned>(o.timeout_ms));
        if (reply.isEmpty()) {
            *out << hex << " -> no reply\n";
            ++failures;
        } else {
            *out << hex << " -> " << reply << "  " << decoded_text(meter.last_decoded()) << "\n";
        }
        out->flush();
    }
    co_await disconnect_link(scope, &link, o.timeout_ms, out);
    co_return failures == 0 ? 0 : 1;
}

// The client's run in the application's event loop, which it ends once done.
struct client_run {
    // finished tells the entry function whether to enter the event loop at all, and looping tells
    // done() whether there is a loop of ours to end. exit() is called only in the second case, so
    // a task that ends inside start() does not stop a loop the client never entered.
    bool finished = false;
    bool looping = false;
    static void done(void* self) {
        auto* run = static_cast<client_run*>(self);
        run->finished = true;
        if (run->looping) {
            QCoreApplication::exit(0);
        }
    }
};

}  // namespace

int dlms_client_main(const QStringList& args) {
    QTextStream out(stdout);
    return dlms_client_main(args, out);
}

// Returns 0 for help or a run without failures, 1 when the port cannot be opened or the run fails,
// and 2 for a usage error or a missing application object.
int dlms_client_main(const QStringList& args, QTextStream& out) {
    options o;
    const QString error = parse(args, o);
    if (o.help) {
        out << o.help_text;
        out.flush();
        return 0;
    }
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
    // The port is opened before its line settings are made. The chain stops at the first failure,
    // so errorString() describes that step.
    if (!port.open(QIODevice::ReadWrite) || !port.setBaudRate(o.baud) ||
        !port.setDataBits(QSerialPort::Data8) || !port.setParity(QSerialPort::NoParity) ||
        !port.setStopBits(QSerialPort::OneStop) || !port.setFlowControl(QSerialPort::NoFlowControl)) {
        out << "cannot open " << o.device << ": " << port.errorString() << "\n";
        return 1;
    }
    // The scope and the port are declared before the task, so they are destroyed after it; the
    // coroutine holds pointers to both.
    run_scope scope;
    step_task<int> task =
        o.service.isEmpty() ? run_tunnel(o, &port, &out, &scope) : run_service(o, &port, &out, &scope);
    client_run run;
    task.start(&client_run::done, &run);
    // The task can finish within start(), for example when nothing has to be waited for. Entering
    // exec() then would block, as no later call of done() would end it.
    if (!run.finished) {
        run.looping = true;
        QCoreApplication::exec();
        run.looping = false;
    }
    // An event loop that was running already, or one ended by someone else, leaves the client unfinished.
    return run.finished ? task.result() : 1;
}
