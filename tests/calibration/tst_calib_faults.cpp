#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "../app/standin_fixture.h"
#include "../server/standin_sign_in.h"
#include "async/step_runner.h"
#include "calibration/calib_sequence.h"
#include "https_test_server.h"
#include "meter/device_calib.h"
#include "sequence_drive.h"
#include "sequence_rig.h"
#include "server/web_nam.h"
#include "test_certificates.h"
#include "trace_capture.h"

using namespace station_test;

namespace {

// The tests that end in a stop wait for this line as their end mark, then look at the lines shown
// before it.
const QString kStop = QStringLiteral("0 _____!!!_____ Стоп _____!!!_____");

}  // namespace

// The calibration search when the line fails under it: a meter that falls silent during its preparation,
// and a production server that gives no answer to the permission check.
class tst_calib_faults : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    test_certificates certs_;
    std::unique_ptr<standin_server> standin_;
    std::unique_ptr<web_nam> standin_client_;

private slots:
    // Qt Test runs this once before the tests, and a failed check here skips them. The order
    // matters: the client's settings are taken from the running server, and signing in needs a
    // configured client.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY2(certs_.is_valid(), qPrintable(certs_.error()));
        standin_ = start_standin(dir_.filePath(QStringLiteral("standin")),
                                 QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json"));
        QVERIFY(standin_);
        standin_client_ = std::make_unique<web_nam>();
        QString error;
        QVERIFY2(standin_client_->configure(sign_in_settings(*standin_, QStringLiteral("cal")), &error),
                 qPrintable(error));
        QVERIFY(sign_in_without_window(*standin_client_, QStringLiteral("cal"), QStringLiteral("pw-test")));
    }
    // The client is dropped before the server it is signed in to.
    void cleanupTestCase() {
        standin_client_.reset();
        standin_.reset();
    }

    // The meter answered its identity and the mode read, then no read of the preparation: it is gone.
    // Writing the wanted settings into the void would declare it prepared and start the calibration.
    void meter_lost_during_preparation_data() {
        // The hex of the command at which the meter stops answering; commands before it still get
        // their replies.
        QTest::addColumn<QByteArray>("silent_from");
        QTest::newRow("relay read") << QByteArray("ED4060030A03");
        QTest::newRow("pulse read") << QByteArray("EF17");
        QTest::newRow("display read") << QByteArray("EF12");
        QTest::newRow("calibration read") << QByteArray("EF09");
    }
    void meter_lost_during_preparation() {
        QFETCH(QByteArray, silent_from);
        rig r(standin_client_.get());
        r.seq.set_params(short_params());
        r.seq.setStationId(7);
        bool silent = false;
        script_meter meter(r.seq.device_1(), [&](const QByteArray& hex) {
            // A latch: once the chosen command has been seen, later commands go unanswered too,
            // whatever they are. Without it only the one read would fail and the meter would seem
            // to come back.
            silent = silent || hex == silent_from;
            return silent ? QByteArray() : echo_with_identity(hex, kIdentity1000002);
        });
        QSignalSpy to_state(r.seq.runner(), &step_runner::signal_step_finished);
        r.seq.start();
        STATION_TRY_VERIFY(r.texts().contains(kStop), 10000);
        QCOMPARE(r.seq.current_step(), 0);
        const QStringList texts = r.texts();
        // The order counts: the reason comes first and the stop line is the very last.
        QCOMPARE(texts.mid(texts.size() - 2),
                 (QStringList{QStringLiteral("1000002 Связь со счетчиком потеряна"), kStop}));
        QVERIFY(!r.seq.device_1()->is_ready);
        // Step 2 is the start of the calibration, which a meter that was never prepared must not
        // reach.
        QVERIFY(!handed_to(to_state).contains(2));
        // Nothing but the attempts of the read that went unanswered.
        const QByteArrayList after = meter.sent.mid(meter.sent.indexOf(silent_from));
        // The expected tail is the same read repeated once per attempt: with three attempts and
        // the pulse read it is EF17, EF17, EF17. As the whole tail is compared, a write or a
        // different read after the silence fails the test too.
        QByteArrayList attempts;
        for (int i = 0; i < short_params().meter_attempts; ++i) {
            attempts << silent_from;
        }
        QCOMPARE(after, attempts);
    }

    // No answer to the permission check is no verdict: the operator sees the exchange failure, not a
    // refusal, and the calibration stops.
    void server_without_answer_is_not_a_refusal_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("nothing listening") << QStringLiteral("closed");
        QTest::newRow("frozen") << QStringLiteral("frozen");
        QTest::newRow("HTTP 500") << QStringLiteral("500");
        QTest::newRow("not JSON") << QStringLiteral("garbage");
    }
    void server_without_answer_is_not_a_refusal() {
        QFETCH(QString, server);
        QTcpServer frozen;  // accepts and never answers
        https_test_server canned(certs_);
        QVERIFY(frozen.listen(QHostAddress::LocalHost));
        QVERIFY(canned.is_running());
        https_test_server::response r500;
        r500.status = 500;
        // The HTTP 500 row has no branch of its own below: it keeps the canned server's address
        // and meets this response.
        canned.set_response("POST", "/devices/check_action", r500);
        https_test_server::response garbage;
        garbage.body = "<html>maintenance</html>";
        QString url = canned.base_url();
        if (server == QLatin1String("closed")) {
            // Listening briefly yields a port number that was free. The probe closes at the end of
            // this block, so the client later finds nothing listening there.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            url = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
        } else if (server == QLatin1String("frozen")) {
            url = QStringLiteral("https://127.0.0.1:%1").arg(frozen.serverPort());
        } else if (server == QLatin1String("garbage")) {
            canned.set_response("POST", "/devices/check_action", garbage);
        }
        web_nam client;
        QString error;
        // The test's certificate file lets the client accept the canned server. The 300 ms
        // time-out keeps the frozen row far inside the 10 s wait for the stop line.
        QVERIFY2(
            client.configure({{"server_url", url}, {"ca_file", certs_.ca_file()}, {"server_timeout_ms", 300}},
                             &error),
            qPrintable(error));
        rig r(&client);
        r.seq.set_params(short_params());
        r.seq.setStationId(7);
        script_meter meter(r.seq.device_1(),
                           [](const QByteArray& hex) { return echo_with_identity(hex, kIdentity77); });
        // Created before the start so that the log line of the failed exchange is captured.
        trace_capture trace;
        r.seq.start();
        STATION_TRY_VERIFY(r.texts().contains(kStop), 10000);
        // The log file says why.
        QVERIFY2(!trace.matching(QStringLiteral("devices/check_action exchange failed: \\S")).isEmpty(),
                 qPrintable(trace.lines().join('\n')));
        const QStringList texts = r.texts();
        QCOMPARE(texts.mid(texts.size() - 2),
                 (QStringList{QStringLiteral("77 Ошибка обмена с сервером"), kStop}));
        QVERIFY(!texts.join('\n').contains(QStringLiteral("Нет разрешения")));
        QVERIFY(!meter.sent.contains("ED4060030A04"));  // not prepared
        canned.release();
    }

    // The radio downlink of the start and of the relay test: a server that gives no answer has refused
    // nothing, so the program ends on the exchange failure; only an answered refusal blames the device.
    void downlink_without_answer_is_not_a_refusal_data() {
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("message");
        const QString failed = QStringLiteral("Ошибка обмена с сервером");
        const QString refused = QStringLiteral("Нет доступа с устройству через zazederidi");
        // Two steps by five server behaviours give ten rows. The message depends only on the
        // behaviour, not on the step.
        for (int step : {2, 7}) {
            const char* where = step == 2 ? "start" : "relay test";
            QTest::addRow("%s, nothing listening", where) << step << "closed" << failed;
            QTest::addRow("%s, frozen", where) << step << "frozen" << failed;
            QTest::addRow("%s, stalls mid-reply", where) << step << "stall" << failed;
            QTest::addRow("%s, refused (404)", where) << step << "404" << refused;
            QTest::addRow("%s, refused (503)", where) << step << "503" << refused;
        }
    }
    void downlink_without_answer_is_not_a_refusal() {
        QFETCH(int, step);
        QFETCH(QString, server);
        QFETCH(QString, message);
        QTcpServer frozen;  // accepts and never answers
        QVERIFY(frozen.listen(QHostAddress::LocalHost));
        https_test_server canned(certs_);
        QVERIFY(canned.is_running());
        QString url = canned.base_url();
        if (server == QLatin1String("closed")) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            url = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
        } else if (server == QLatin1String("frozen")) {
            url = QStringLiteral("https://127.0.0.1:%1").arg(frozen.serverPort());
        } else {
            https_test_server::response r;
            r.body = "{}";
            // A stalled reply never completes, so the client runs into its time-out. The remaining
            // rows use their name as the status, "404" becoming 404, and are answered in full.
            if (server == QLatin1String("stall")) {
                r.stall = true;
            } else {
                r.status = server.toInt();
            }
            canned.set_response("POST", "/api/send_dl", r);
        }
        web_nam client;
        QString error;
        QVERIFY2(
            client.configure({{"server_url", url}, {"ca_file", certs_.ca_file()}, {"server_timeout_ms", 300}},
                             &error),
            qPrintable(error));
        rig r(&client);
        r.seq.set_params(short_params());
        // The signal carries the message for the operator as its first argument, which is compared
        // below.
        QSignalSpy quit(&r.seq, &calib_sequence::signal_quit);
        QSignalSpy steps(r.seq.runner(), &step_runner::signal_step_finished);
        r.seq.setStationId(7);
        r.seq.start();
        // The test lets the sequence settle in step 1, then fills in the devices by hand and jumps
        // to the wanted step instead of driving the steps between.
        STATION_TRY_COMPARE(r.seq.current_step(), 1, 5000);
        // A self-calibrated meter below software 6.03 (no zero-gain command) for the start; with a
        // reference meter beside it for the relay test.
        device_calib* dev = r.seq.device_1();
        identity who = dev->id();
        who.modem = 1000002;
        who.hw_code = step == 2 ? 0x36 : 0x13;
        dev->set_id(who);
        // Marks the meter as already identified and prepared, the state it would have when the
        // sequence got here by itself.
        dev->identity_pending = false;
        dev->is_ready = true;
        device_calib* etalon = r.seq.device_2();
        // Only the relay test gets a reference meter on the second device; the start runs without
        // one.
        if (step == 7) {
            identity who = etalon->id();
            who.modem = 1000001;
            who.hw_code = 0x10;
            etalon->set_id(who);
            etalon->is_reference = true;
            etalon->identity_pending = false;
        }
        // Echoes each command back as its own reply. It is attached only now, so its sent list
        // holds nothing from before the jump.
        script_meter meter(dev, [](const QByteArray& hex) { return QByteArray::fromHex(hex); });
        // Drops what was recorded on the way to step 1, so that the check below sees only steps
        // finished after the jump.
        steps.clear();
        r.seq.go_to(step);
        STATION_TRY_COMPARE(quit.count(), 1, 10000);
        QCOMPARE(quit.first().first().toString(), message);
        // The quit must not also move the sequence on: no step is handed over after the downlink
        // failed.
        QVERIFY(handed_to(steps).isEmpty());
        // Nothing went to the meter after the downlink.
        QVERIFY2(meter.sent.isEmpty(), meter.sent.join(' ').constData());
        canned.release();
    }

    // The refusal itself still reads as one.
    void answered_refusal_is_no_permission() {
        // The counterpart of the unanswered permission check: the same meter identity, but a
        // signed-in client whose server does answer. The refusal text must then appear and the
        // exchange failure must not.
        rig r(standin_client_.get());
        r.seq.set_params(short_params());
        r.seq.setStationId(7);
        script_meter meter(r.seq.device_1(),
                           [](const QByteArray& hex) { return echo_with_identity(hex, kIdentity77); });
        r.seq.start();
        STATION_TRY_VERIFY(r.texts().contains(kStop), 10000);
        QVERIFY(r.texts().contains(QStringLiteral("77 Нет разрешения на калибровку модема, см 77")));
        QVERIFY(!r.texts().contains(QStringLiteral("77 Ошибка обмена с сервером")));
    }
};

// No widgets are created here, so a core application is enough; its event loop serves the timers
// and sockets.
QTEST_GUILESS_MAIN(tst_calib_faults)

#include "tst_calib_faults.moc"
