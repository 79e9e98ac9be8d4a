#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include "dlms/dlms_client_main.h"
#include "dlms/dlms_meter_peer.h"
#include "dlms/dlms_pty_server.h"
#include "dlms/hdlc_dlms_exchange.h"
#include "dlms/pdu_worker.h"
#include "dlms_test_util.h"

using namespace dlms_test;

namespace {

const QByteArray kIdentityReply = hex("EE001340005B0012D687");
const QByteArray kMeasurementReply =
    hex("40050000000000"
        "01002007"
        "00FF00038270");

// Stands in for the virtual meter model: identity, one measurement, "AA n n" gives n flag bytes,
// a command starting with BB comes back as it is.
QByteArray stand_in_meter(const QByteArray& command) {
    if (command == hex("EF06")) {
        return kIdentityReply;
    }
    if (command == hex("EF0A07")) {
        return kMeasurementReply;
    }
    if (command.size() == 3 && static_cast<uint8_t>(command[0]) == 0xAA) {
        return QByteArray((static_cast<uint8_t>(command[1]) << 8) | static_cast<uint8_t>(command[2]), '\x7E');
    }
    if (command.startsWith('\xBB')) {
        return command;
    }
    return {};
}

dlms_meter_peer::settings peer_settings(int max_info_tx = 128) {
    dlms_meter_peer::settings s;
    s.password = "pw-1234";
    s.max_info_tx = max_info_tx;
    return s;
}

}  // namespace

class tst_dlms_pty : public QObject {
    Q_OBJECT

private slots:
    void association_identity_and_measurement_over_a_pty();
    void client_main_prints_each_reply();
    void client_main_with_a_wrong_password();
    void client_main_usage_errors_data();
    void client_main_usage_errors();
};

void tst_dlms_pty::association_identity_and_measurement_over_a_pty() {
    dlms_meter_peer peer(stand_in_meter, peer_settings(48));
    dlms_pty_server server;
    QVERIFY(server.open());
    server.serve(&peer);

    QSerialPort port;
    port.setPortName(server.slave_path());
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    HDLC_DLMS_exchange link;
    pdu_worker worker;
    connect(&port, &QSerialPort::readyRead, &link, [&] { link.slot_HDLC_from_device(port.readAll()); });
    connect(&link, &HDLC_DLMS_exchange::signal_HDLC_to_device, &port,
            [&](const QByteArray& f) { port.write(f); });
    connect(&link, &HDLC_DLMS_exchange::signal_PDU_from_device, &worker, &pdu_worker::slot_PDU_from_device);
    connect(&worker, &pdu_worker::signal_PDU_to_device, &link, &HDLC_DLMS_exchange::slot_PDU_to_device);
    QSignalSpy messages(&worker, &pdu_worker::signal_vudodiv5_from_device);

    link.slot_connect(1, 32, "pw-1234");
    QVERIFY(messages.wait(5000));
    QCOMPARE(messages.takeFirst()[0].toByteArray(), kIdentityReply);
    QVERIFY(peer.associated());

    worker.slot_vudodiv5_to_device(hex("EF0A07"));
    QVERIFY(messages.wait(5000));
    QCOMPARE(messages.takeFirst()[0].toByteArray(), kMeasurementReply);

    // Answers in segments, flag bytes in the data; then segments both ways.
    worker.slot_vudodiv5_to_device(hex("AA00F0"));
    QVERIFY(messages.wait(5000));
    QCOMPARE(messages.takeFirst()[0].toByteArray(), QByteArray(240, '\x7E'));
    QByteArray echo(1, '\xBB');
    for (int i = 0; i < 299; ++i) {
        echo.append(static_cast<char>(i));
    }
    worker.slot_vudodiv5_to_device(echo);
    QVERIFY(messages.wait(5000));
    QCOMPARE(messages.takeFirst()[0].toByteArray(), echo);
    QVERIFY(peer.stats().segments_received >= 2);
    QCOMPARE(peer.stats().sequence_errors, 0);
    QCOMPARE(peer.stats().bad_frames, 0);
}

void tst_dlms_pty::client_main_prints_each_reply() {
    dlms_meter_peer peer(stand_in_meter, peer_settings());
    dlms_pty_server server;
    QVERIFY(server.open());
    server.serve(&peer);
    QTemporaryDir dir;
    QFile pass(dir.filePath("pass"));
    QVERIFY(pass.open(QIODevice::WriteOnly));
    pass.write("pw-1234\n");
    pass.close();

    QString text;
    QTextStream out(&text);
    const int rc =
        dlms_client_main({"dlms-client", "--device", server.slave_path(), "--client", "32", "--password-file",
                          pass.fileName(), "--timeout", "3000", "EF0A07", "ef 0a 07"},
                         out);
    out.flush();
    QCOMPARE(rc, 0);
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines, (QStringList{"UA", "AARE result 0", "EF06 -> EE001340005B0012D687",
                                 "EF0A07 -> 400500000000000100200700FF00038270",
                                 "EF0A07 -> 400500000000000100200700FF00038270"}));
    QVERIFY(!text.contains("pw-1234"));

    // A command the meter leaves unanswered.
    text.clear();
    QCOMPARE(
        dlms_client_main({"dlms-client", "--device", server.slave_path(), "--timeout", "300", "EF0B"}, out),
        1);
    out.flush();
    QVERIFY2(text.endsWith("EF0B -> no reply\n"), qPrintable(text));
}

void tst_dlms_pty::client_main_with_a_wrong_password() {
    dlms_meter_peer peer(stand_in_meter, peer_settings());
    dlms_pty_server server;
    QVERIFY(server.open());
    server.serve(&peer);
    QString text;
    QTextStream out(&text);
    const int rc = dlms_client_main({"dlms-client", "--device", server.slave_path(), "--client", "32",
                                     "--password", "wrong", "--timeout", "100"},
                                    out);
    out.flush();
    QCOMPARE(rc, 1);
    QVERIFY2(text.contains("AARE result 1"), qPrintable(text));
    QVERIFY2(text.endsWith("EF06 -> no reply\n"), qPrintable(text));
    QCOMPARE(peer.stats().refusals, 3);  // one association attempt after another
}

void tst_dlms_pty::client_main_usage_errors_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("rc");
    QTest::newRow("no device") << QStringList{"dlms-client", "EF06"} << 2;
    QTest::newRow("not hexadecimal") << QStringList{"dlms-client", "--device", "/dev/null", "EFXX"} << 2;
    QTest::newRow("client address 0")
        << QStringList{"dlms-client", "--device", "/dev/null", "--client", "0"} << 2;
    QTest::newRow("server address too large")
        << QStringList{"dlms-client", "--device", "/dev/null", "--server", "268435456"} << 2;
    QTest::newRow("both password forms")
        << QStringList{"dlms-client", "--device", "/dev/null", "--password", "a", "--password-file", "b"}
        << 2;
    QTest::newRow("unknown option") << QStringList{"dlms-client", "--device", "/dev/null", "--speed", "1"}
                                    << 2;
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
