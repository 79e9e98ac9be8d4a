/*
 * Runs the station's DLMS link and the command-line client against a simulated meter peer behind a
 * pseudo-terminal, so the bytes pass through a real QSerialPort. In the link tests the peer opens
 * first, because the station needs its slave path. slot_connect then starts the exchange, and the
 * first message back answers the identity command, so a test waits for it before sending a command
 * of its own. What arrived at the station is then compared with the counters the peer keeps in
 * stats(). The client tests call dlms_client_main directly and judge it by its exit code, its
 * printed text and those same counters.
 */
#include <QDateTime>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include "../meter/task_driver.h"
#include "dlms/hdlc_dlms_exchange.h"
#include "dlms/pdu_worker.h"
#include "dlms/tunnel_wiring.h"
#include "dlms_test_util.h"
#include "meter/device_calib.h"
#include "sim/dlms/dlms_client_main.h"
#include "sim/dlms/dlms_pty_meter.h"
#include "sim/meter/virtual_meter.h"

using namespace dlms_test;

namespace {

// The bench meter reports this number in its identity. client_main_prints_each_reply searches for
// the same digits as a literal, so the two must change together.
constexpr quint32 kModem = 1234567;
const char kPassword[] = "pw-1234";

// A virtual meter of the bench behind the DLMS peer.
struct dlms_bench {
    // The order of these members matters. The load must exist before the meter that takes its
    // address, and the meter before the pty whose handler calls it. Destruction runs the other
    // way, so the pty goes before the meter it calls into.
    bench_load load;
    virtual_meter meter;
    dlms_pty_meter pty;

    // max_info_tx limits the information bytes in one frame of the peer's answers, so a small
    // value such as 40 forces segmented answers. The handler captures this, so a bench must stay
    // where it was built.
    explicit dlms_bench(int max_info_tx = 128)
        : meter(options(), &load),
          pty([this](const QByteArray& c) { return meter.handle(c, QDateTime::currentMSecsSinceEpoch()); },
              settings(max_info_tx)) {}

    static meter_options options() {
        meter_options o;
        o.name = QStringLiteral("dlms");
        o.modem = kModem;
        return o;
    }
    // Static, so that tests which only need an echoing or storing peer can start from the same
    // settings without building a virtual meter.
    static dlms_meter_peer::settings settings(int max_info_tx) {
        dlms_meter_peer::settings s;
        s.password = kPassword;
        s.max_info_tx = max_info_tx;
        return s;
    }
    // Callers see only the bool inside QVERIFY, so the reason for a failure is printed here.
    bool open() {
        QString error;
        const bool ok = pty.open(QString(), &error);
        if (!ok) {
            qWarning() << error;
        }
        return ok;
    }
};

// The station side: meter object, tunnel and link on a serial port.
struct station_side {
    QSerialPort port;
    HDLC_DLMS_exchange link;
    pdu_worker worker;
    device_calib meter;

    // Wires the objects together only once the port is open; on failure nothing is connected. No
    // association is started here: the tests attach their spies first and then call slot_connect,
    // so the first message cannot be missed.
    bool open(const QString& path) {
        port.setPortName(path);
        if (!port.open(QIODevice::ReadWrite)) {
            return false;
        }
        connect_meter_over_dlms(port, link, worker, meter);
        return true;
    }
};

}  // namespace

class tst_dlms_pty : public QObject {
    Q_OBJECT

private slots:
    void association_identity_and_measurement();
    void segments_both_ways_over_the_pty();
    void link_against_the_peer_data();
    void link_against_the_peer();
    void client_main_prints_each_reply();
    void client_main_with_a_wrong_password();
    void client_main_get_and_set_in_blocks_data();
    void client_main_get_and_set_in_blocks();
    void client_main_usage_errors_data();
    void client_main_usage_errors();
};

// Goes the whole way from the association to a decoded measurement. The first signal means that
// the identity reply has come through the tunnel, and by then the modem number and hardware
// version must be filled in.
void tst_dlms_pty::association_identity_and_measurement() {
    dlms_bench bench;
    QVERIFY(bench.open());
    station_side station;
    QVERIFY(station.open(bench.pty.slave_path()));
    QSignalSpy replies(&station.meter, &device_calib::signal_vudodiv5_from_device);

    station.link.slot_connect(1, 32, kPassword);
    QVERIFY(replies.wait(5000));
    QCOMPARE(station.meter.id().modem, kModem);
    QVERIFY(!station.meter.id().hw_version.isEmpty());
    QVERIFY(bench.pty.peer()->associated());

    const QByteArray reply = run_to_end(station.meter.request("EF0A07", 3000));
    QVERIFY(reply.startsWith("40"));
    // The map is keyed by the six OBIS bytes in hexadecimal: 0100200700FF is 1.0.32.7.0.255.
    const double ua = station.meter.last_decoded()["data"].toMap()["0100200700FF"].toDouble();
    QVERIFY2(qAbs(ua - 230.0) < 1.0, qPrintable(QString::number(ua)));
    // A correct value could still hide trouble on the line, so the peer must also have seen no
    // frame out of order and none damaged.
    QCOMPARE(bench.pty.peer()->stats().sequence_errors, 0);
    QCOMPARE(bench.pty.peer()->stats().bad_frames, 0);
}

// Because the meter returns what it gets, one comparison covers the segmentation of the command
// and that of the answer.
void tst_dlms_pty::segments_both_ways_over_the_pty() {
    // A meter whose answers are the commands themselves, in frames of 40 information bytes.
    dlms_meter_peer::settings s = dlms_bench::settings(40);
    dlms_pty_meter pty([](const QByteArray& c) { return c; }, s);
    QString error;
    QVERIFY2(pty.open(QString(), &error), qPrintable(error));
    station_side station;
    QVERIFY(station.open(pty.slave_path()));
    QSignalSpy messages(&station.worker, &pdu_worker::signal_vudodiv5_from_device);
    station.link.slot_connect(1, 16, QByteArray());
    QVERIFY(messages.wait(5000));
    // The echoing meter sends back the station's own identity command, so EF06 stands where a real
    // meter would give its identity.
    QCOMPARE(messages.takeFirst()[0].toByteArray(), hex("EF06"));

    QByteArray command;
    for (int i = 0; i < 300; ++i) {
        // Every third byte is the HDLC flag, 100 of them in all. A receiver that ended frames at a
        // flag byte instead of going by the length field would cut this payload apart.
        command.append(static_cast<char>(i % 3 == 0 ? 0x7E : i));
    }
    station.worker.slot_vudodiv5_to_device(command);
    QVERIFY(messages.wait(5000));
    QCOMPARE(messages.takeFirst()[0].toByteArray(), command);
    // The set-request adds 17 bytes to the 300 and the LLC header 3, which makes 320. At 117 per
    // frame that is 117, 117 and 86, and only the two frames before the last are marked as
    // segments.
    QCOMPARE(pty.peer()->stats().segments_received, 2);
    // With its headers the answer is 311 bytes, so fields of 40 give eight frames, and each of the
    // seven before the last needs an RR from the station.
    QVERIFY(pty.peer()->stats().rr_received >= 7);
    QCOMPARE(pty.peer()->stats().sequence_errors, 0);
}

// Each row sets what the UA offers and one fault of the peer, then lists what must follow. When
// the command is echoed, event is just a key the last map must contain; otherwise it is the
// complete map.
void tst_dlms_pty::link_against_the_peer_data() {
    QTest::addColumn<bool>("ua_parameters");
    QTest::addColumn<int>("max_info_rx");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("largest_info");  // longest information field of the 300-byte command
    QTest::addColumn<bool>("echoed");       // the command came back through the tunnel
    QTest::addColumn<QString>("event");     // the link's last map before the close, as JSON
    QTest::addColumn<QString>("trace");     // a trace line of the link, when one is due

    const QString set_response_with_data = "set-response";
    QTest::newRow("UA offers 64 bytes") << true << 64 << "none" << 64 << true << set_response_with_data << "";
    // The peer runs with 128 here, whatever max_info_rx says in this row. The longest field is
    // still 117, because the link keeps the whole frame to 128 bytes and 11 of them go to flags,
    // format, addresses, control and checksums.
    QTest::newRow("UA without parameters: 128")
        << false << 64 << "none" << 117 << true << set_response_with_data << "";
    // The link refuses the misnumbered frame and the repeat brings the echo, so this row expects
    // success and a trace line together.
    QTest::newRow("out-of-sequence I-frame, resent")
        << true << 128 << "skip_sequence_once" << 117 << true << set_response_with_data << "out of sequence";
    // In this row and the next the peer answers with an error PDU. The link reports it, but no
    // message comes out of the tunnel.
    QTest::newRow("exception-response") << true << 128 << "exception_response" << 117 << false
                                        << R"({"exception-response":{"service-error":1,"state-error":1}})"
                                        << "";
    QTest::newRow("confirmed-service-error")
        << true << 128 << "service_error" << 117 << false
        << R"({"confirmed-service-error":{"code":2,"confirmed-service":6,"service-error":3}})"
        << "";
}

// Associates without a fault, arms the fault, sends one 300-byte command and checks both ends,
// then closes the link and checks both ends again.
void tst_dlms_pty::link_against_the_peer() {
    QFETCH(bool, ua_parameters);
    QFETCH(int, max_info_rx);
    QFETCH(QString, fault);
    QFETCH(int, largest_info);
    QFETCH(bool, echoed);
    QFETCH(QString, event);
    QFETCH(QString, trace);
    dlms_meter_peer::settings s = dlms_bench::settings(128);
    s.ua_parameters = ua_parameters;
    s.max_info_rx = ua_parameters ? max_info_rx : 128;  // without parameters both sides take 128
    dlms_pty_meter pty([](const QByteArray& c) { return c; }, s);
    QString error;
    QVERIFY2(pty.open(QString(), &error), qPrintable(error));
    station_side station;
    QVERIFY(station.open(pty.slave_path()));
    QList<QVariantMap> events;
    QObject::connect(&station.link, &HDLC_DLMS_exchange::signal_PDU_from_device, &station.link,
                     [&events](const QVariant& v) { events << v.toMap(); });
    QSignalSpy messages(&station.worker, &pdu_worker::signal_vudodiv5_from_device);
    QSignalSpy link_events(&station.link, &HDLC_DLMS_exchange::signal_PDU_from_device);
    station.link.slot_connect(1, 16, QByteArray());
    QVERIFY(messages.wait(5000));  // the identity
    QCOMPARE(station.link.parameters().max_info_rx, ua_parameters ? max_info_rx : 128);

    // The fault is set only after the identity has arrived. Armed earlier, a fault that strikes
    // once could be used up before the command under test.
    dlms_meter_peer::fault f = dlms_meter_peer::fault::none;
    QVERIFY(dlms_meter_peer::fault_by_name(fault, &f));
    pty.peer()->set_fault(f);
    message_capture capture;
    QByteArray command;
    for (int i = 0; i < 300; ++i) {
        command.append(static_cast<char>(i));
    }
    // Counted before sending, so that the wait ends at the first event the command causes, be it
    // the answer or an error.
    const int before = events.size();
    station.worker.slot_vudodiv5_to_device(command);
    QTRY_VERIFY_WITH_TIMEOUT(events.size() > before, 5000);
    if (echoed) {
        // The identity is the first message and the echo the second; in the error rows only the
        // identity is there.
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.last()[0].toByteArray(), command);
        QVERIFY(events.last().contains(event));
    } else {
        QCOMPARE(messages.size(), 1);
        QCOMPARE(json(events.last()), normalized(event.toLatin1().constData()));
    }
    QCOMPARE(pty.peer()->stats().largest_info, largest_info);
    QCOMPARE(pty.peer()->stats().bad_frames, 0);
    // This stays 0 in the out-of-sequence row too, because there the peer's numbering is at fault
    // and not the link's. The single retransmission shows that the link had the frame repeated.
    QCOMPARE(pty.peer()->stats().sequence_errors, 0);
    QCOMPARE(pty.peer()->stats().retransmissions, trace.isEmpty() ? 0 : 1);
    if (!trace.isEmpty()) {
        QVERIFY2(capture.lines().join('\n').contains(trace), qPrintable(capture.lines().join('\n')));
    }

    // The close is checked from both sides: the link names the frame that confirmed it, and the
    // peer has dropped the association.
    station.link.slot_disconnect();
    QTRY_VERIFY_WITH_TIMEOUT(events.last().contains("disconnected"), 5000);
    QCOMPARE(json(events.last()), normalized(R"({"disconnected":{"frame":"UA"}})"));
    QCOMPARE(pty.peer()->stats().disconnects, 1);
    QVERIFY(!pty.peer()->associated());
}

void tst_dlms_pty::client_main_prints_each_reply() {
    dlms_bench bench;
    QVERIFY(bench.open());
    QTemporaryDir dir;
    QFile pass(dir.filePath("pass"));
    QVERIFY(pass.open(QIODevice::WriteOnly));
    // The password is followed by a newline, so the successful association below shows that the
    // client does not take the newline as part of it.
    pass.write(QByteArray(kPassword) + "\n");
    pass.close();

    QString text;
    QTextStream out(&text);
    const int rc =
        dlms_client_main({"dlms-client", "--device", bench.pty.slave_path(), "--client", "32",
                          "--password-file", pass.fileName(), "--timeout", "3000", "EF0A07", "ef 0a 07"},
                         out);
    out.flush();
    QCOMPARE(rc, 0);
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    // UA, AARE, the identity, two commands and DISC make six lines. The command typed as "ef 0a
    // 07" must be printed as EF0A07, like the first one.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QStringLiteral("UA"));
    QCOMPARE(lines[5], QStringLiteral("DISC -> UA"));
    QCOMPARE(lines[1], QStringLiteral("AARE result 0"));
    QVERIFY2(lines[2].startsWith("EF06 -> EE00") && lines[2].contains(" modem 1234567 "),
             qPrintable(lines[2]));
    for (const QString& line : lines.mid(3, 2)) {
        QVERIFY2(line.startsWith("EF0A07 -> 40") && line.contains("\"0100200700FF\":230"), qPrintable(line));
    }
    QVERIFY(!text.contains(kPassword));

    // A command the meter leaves unanswered.
    text.clear();
    // One unanswered command is enough for exit code 1, yet the client still closes the link, as
    // the end of the text shows.
    QCOMPARE(
        dlms_client_main(
            {"dlms-client", "--device", bench.pty.slave_path(), "--timeout", "200", "EF0A07", "0102"}, out),
        1);
    out.flush();
    QVERIFY2(text.endsWith("0102 -> no reply\nDISC -> UA\n"), qPrintable(text));
}

void tst_dlms_pty::client_main_with_a_wrong_password() {
    dlms_bench bench;
    QVERIFY(bench.open());
    QString text;
    QTextStream out(&text);
    message_capture capture;
    const int rc = dlms_client_main({"dlms-client", "--device", bench.pty.slave_path(), "--client", "32",
                                     "--password", "wrong", "--timeout", "100", "EF0A07"},
                                    out);
    out.flush();
    QCOMPARE(rc, 1);
    QVERIFY2(text.contains("AARE result 1"), qPrintable(text));
    // EF06 is the identity command that the client sends ahead of the caller's. The text ends with
    // it unanswered, so EF0A07 was not tried.
    QVERIFY2(text.endsWith("EF06 -> no reply\nDISC -> UA\n"), qPrintable(text));
    QCOMPARE(bench.pty.peer()->stats().refusals, 3);  // one association attempt after another
    QVERIFY2(capture.lines().join('\n').contains("AARE: association refused, result 1 diagnostic 13"),
             qPrintable(capture.lines().join('\n')));
}

// The value is 600 bytes, so neither PDU size can hold it whole: 256 takes three blocks and 512
// takes two.
void tst_dlms_pty::client_main_get_and_set_in_blocks_data() {
    QTest::addColumn<int>("max_pdu");
    QTest::addColumn<int>("max_info_rx");
    QTest::addColumn<int>("blocks");
    QTest::newRow("PDU 256, fields of 64") << 256 << 64 << 3;
    QTest::newRow("PDU 512, default fields") << 512 << 128 << 2;
}

// Writes the value in one client run and reads it back in another. The peer keeps it in between,
// so the GET must print exactly the digits the SET was given.
void tst_dlms_pty::client_main_get_and_set_in_blocks() {
    QFETCH(int, max_pdu);
    QFETCH(int, max_info_rx);
    QFETCH(int, blocks);
    dlms_meter_peer::settings s = dlms_bench::settings(128);
    s.max_pdu = max_pdu;
    s.max_info_rx = max_info_rx;
    dlms_pty_meter pty([](const QByteArray&) { return QByteArray(); }, s);
    QString error;
    QVERIFY2(pty.open(QString(), &error), qPrintable(error));
    QByteArray value;
    for (int i = 0; i < 600; ++i) {
        value.append(static_cast<char>(i));
    }
    const QString value_hex = QString::fromLatin1(hex_of(value));
    QString text;
    QTextStream out(&text);
    // Each call with these arguments opens the device, associates and disconnects by itself, hence
    // the two disconnects counted after two calls.
    const QStringList common{"dlms-client", "--device", pty.slave_path(), "--timeout", "3000"};
    QCOMPARE(dlms_client_main(common + QStringList{"set", "1", "0.0.96.1.1.255", "2", value_hex}, out), 0);
    QCOMPARE(pty.peer()->stats().blocks_received, blocks);
    // This is the object written above in its other notation: 0.0.96.1.1.255 is 00 00 60 01 01 FF,
    // since 96 is 0x60.
    QCOMPARE(dlms_client_main(common + QStringList{"get", "1", "0000600101FF", "2"}, out), 0);
    out.flush();
    QCOMPARE(pty.peer()->stats().blocks_sent, blocks);
    QVERIFY(pty.peer()->stats().largest_info <= max_info_rx);
    QCOMPARE(pty.peer()->stats().bad_frames, 0);
    QCOMPARE(pty.peer()->stats().too_long, 0);
    QCOMPARE(pty.peer()->stats().disconnects, 2);
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.contains(QStringLiteral("UA max-info tx 128 rx %1 window tx 1 rx 1").arg(max_info_rx)),
             qPrintable(text));
    QVERIFY2(lines.contains(QStringLiteral("AARE result 0 max-pdu %1 conformance 001E1D").arg(max_pdu)),
             qPrintable(text));
    QVERIFY2(text.contains("SET 1 0.0.96.1.1.255 2 -> {\"set-response\":{\"set-response-last-datablock\""),
             qPrintable(text));
    // The blocks are joined before printing, so the answer appears as a single get-response-normal
    // holding all 600 bytes.
    QVERIFY2(text.contains("GET 1 0000600101FF 2 -> {\"get-response\":{\"get-response-normal\":{"
                           "\"invoke-id-and-priority\":193,\"result\":{\"data\":{\"octet-string\":\"" +
                           value_hex + "\"}}}}}"),
             qPrintable(text));
    QCOMPARE(text.count("DISC -> UA"), 2);

    // An object the meter lacks.
    text.clear();
    // The peer does answer here, but with an error result, and that also gives exit code 1.
    QCOMPARE(dlms_client_main(common + QStringList{"get", "1", "0.0.96.1.9.255", "2"}, out), 1);
    out.flush();
    QVERIFY2(text.contains("\"data-access-result\":\"object-undefined\""), qPrintable(text));
}

// Exit code 2 means that the arguments were refused, and 1 that the run itself failed.
void tst_dlms_pty::client_main_usage_errors_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("rc");
    QTest::newRow("no device") << QStringList{"dlms-client", "EF06"} << 2;
    QTest::newRow("not hexadecimal") << QStringList{"dlms-client", "--device", "/dev/null", "EFXX"} << 2;
    QTest::newRow("client address 0")
        << QStringList{"dlms-client", "--device", "/dev/null", "--client", "0"} << 2;
    // 268435456 is 2^28, one more than four address bytes of seven bits each can hold.
    QTest::newRow("server address too large")
        << QStringList{"dlms-client", "--device", "/dev/null", "--server", "268435456"} << 2;
    QTest::newRow("both password forms")
        << QStringList{"dlms-client", "--device", "/dev/null", "--password", "a", "--password-file", "b"}
        << 2;
    QTest::newRow("unknown option") << QStringList{"dlms-client", "--device", "/dev/null", "--speed", "1"}
                                    << 2;
    QTest::newRow("get without attribute")
        << QStringList{"dlms-client", "--device", "/dev/null", "get", "1", "0.0.96.1.1.255"} << 2;
    QTest::newRow("get, OBIS of five parts")
        << QStringList{"dlms-client", "--device", "/dev/null", "get", "1", "0.0.96.1.1", "2"} << 2;
    QTest::newRow("set, value not hexadecimal")
        << QStringList{"dlms-client", "--device", "/dev/null", "set", "1", "0.0.96.1.1.255", "2", "ABC"} << 2;
    // A class id has 16 bits, so 65536 is the first value too large.
    QTest::newRow("get, class id too large")
        << QStringList{"dlms-client", "--device", "/dev/null", "get", "65536", "0.0.96.1.1.255", "2"} << 2;
    // These arguments are accepted even without a command, so the client gets as far as opening
    // the device and fails there.
    QTest::newRow("no such device") << QStringList{"dlms-client", "--device", "/nonexistent/tty"} << 1;
}

void tst_dlms_pty::client_main_usage_errors() {
    QFETCH(QStringList, args);
    QFETCH(int, rc);
    QString text;
    QTextStream out(&text);
    QCOMPARE(dlms_client_main(args, out), rc);
}

QTEST_GUILESS_MAIN(tst_dlms_pty)
#include "tst_dlms_pty.moc"
