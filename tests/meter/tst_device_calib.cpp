#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>

#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_session.h"

namespace {

// A scripted meter on the far side of the object's signal: it records every command and answers
// through the object's slot after a delay, as the queued port connection would.
struct script_meter {
    struct answer {
        QByteArray reply;  // empty: no answer
        int delay_ms = 10;
    };
    explicit script_meter(device_calib* dev) : dev(dev) {
        QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, dev, [this](QByteArray arr) {
            sent.append(arr);
            sent_at.append(clock.elapsed());
            const answer a = script ? script(sent.size(), arr) : answer{};
            if (!a.reply.isEmpty()) {
                device_calib* d = this->dev;
                const QByteArray reply = a.reply;
                QTimer::singleShot(a.delay_ms, d, [d, reply] { d->slot_vudodiv5_from_device(reply); });
            }
        });
        clock.start();
    }
    device_calib* dev;
    std::function<answer(int n, const QByteArray& cmd)> script;
    QList<QByteArray> sent;
    QList<qint64> sent_at;
    QElapsedTimer clock;
};

QStringList captured;
void capture(QtMsgType, const QMessageLogContext&, const QString& msg) {
    captured.append(msg);
}

}  // namespace

class tst_device_calib : public QObject {
    Q_OBJECT

private slots:
    void reply_as_upper_hex_and_decoded_before_return() {
        device_calib dev;
        script_meter meter(&dev);
        meter.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EE001340005B0012D687"), 20};
        };
        QCOMPARE(dev.tx_rx_hex("ef06", 2000), QByteArray("EE001340005B0012D687"));
        QCOMPARE(meter.sent, QList<QByteArray>{QByteArray::fromHex("EF06")});
        QCOMPARE(dev.modem, 1234567u);
        QCOMPARE(dev.parsed.value("setting").toString(), QString("version"));
        QCOMPARE(dev.rx_buf, QByteArray::fromHex("EE001340005B0012D687"));
        QVERIFY(!dev.exchange_failed);
    }

    void tx_hex_skips_non_hex_and_does_not_wait() {
        device_calib dev;
        script_meter meter(&dev);
        dev.rx_buf = "old";
        QElapsedTimer t;
        t.start();
        dev.tx_hex("ED4060 03 0A-03:11 01");
        QVERIFY(t.elapsed() < 500);
        QCOMPARE(meter.sent, QList<QByteArray>{QByteArray::fromHex("ED4060030A031101")});
        QVERIFY(dev.rx_buf.isEmpty());
        QCOMPARE(dev.tx_last, QByteArray("ED4060 03 0A-03:11 01"));
    }

    void no_answer_three_sends() {
        // Three time-outs and two one-second pauses.
        const int T = 200;
        device_calib dev;
        script_meter meter(&dev);
        QElapsedTimer t;
        t.start();
        QVERIFY(dev.tx_rx_hex("EF0A07", T).isEmpty());
        const qint64 took = t.elapsed();
        QCOMPARE(meter.sent.size(), 3);
        QVERIFY2(took >= 3 * T + 2000 - 100, qPrintable(QString::number(took)));
        QVERIFY2(took < 3 * T + 2000 + 3000, qPrintable(QString::number(took)));
        // Sends T + 1000 ms apart.
        QVERIFY(meter.sent_at[1] - meter.sent_at[0] >= T + 1000 - 100);
        QVERIFY(meter.sent_at[2] - meter.sent_at[1] >= T + 1000 - 100);
        QVERIFY(!dev.exchange_failed);
    }

    void single_attempt_sends_once() {
        device_calib dev;
        script_meter meter(&dev);
        QVERIFY(dev.tx_rx_hex___("EF0A07", 100).isEmpty());
        QCOMPARE(meter.sent.size(), 1);
    }

    void answer_only_on_retry() {
        device_calib dev;
        script_meter meter(&dev);
        meter.script = [](int n, const QByteArray&) {
            return n == 2 ? script_meter::answer{QByteArray::fromHex("EF4101"), 10} : script_meter::answer{};
        };
        QCOMPARE(dev.tx_rx_hex("EF41", 150), QByteArray("EF4101"));
        QCOMPARE(meter.sent.size(), 2);
    }

    void late_reply_ends_the_pause() {
        // Every reply comes 100 ms after the time-out: each pause ends early, the reply is dropped.
        const int T = 150;
        device_calib dev;
        script_meter meter(&dev);
        meter.script = [](int n, const QByteArray&) {
            return script_meter::answer{QByteArray(1, static_cast<char>(n)), T + 100};
        };
        QElapsedTimer t;
        t.start();
        QVERIFY(dev.tx_rx_hex("EF09", T).isEmpty());
        QCOMPARE(meter.sent.size(), 3);
        QVERIFY2(t.elapsed() < 3 * T + 2000 - 500, qPrintable(QString::number(t.elapsed())));
        QVERIFY(meter.sent_at[1] - meter.sent_at[0] < T + 1000 - 500);
    }

    void late_reply_taken_by_next_command() {
        device_calib dev;
        script_meter meter(&dev);
        meter.script = [](int n, const QByteArray&) {
            return n == 1 ? script_meter::answer{QByteArray::fromHex("AA01"), 250}
                          : script_meter::answer{QByteArray::fromHex("BB02"), 800};
        };
        QVERIFY(dev.tx_rx_hex___("01", 100).isEmpty());
        // Replies are not matched against commands: the late one ends the next wait.
        QCOMPARE(dev.tx_rx_hex___("02", 2000), QByteArray("AA01"));
        QCOMPARE(meter.sent.size(), 2);
        QTest::qWait(900);
    }

    // A command sent without a wait is answered all the same; that answer, before or during the next
    // wait, is never taken as the reply of the waited command.
    void answer_to_unawaited_command_data() {
        QTest::addColumn<QByteArray>("unawaited");   // sent with tx_hex
        QTest::addColumn<QByteArray>("its_answer");  // empty: the meter does not answer it
        QTest::addColumn<int>("answer_after_ms");
        QTest::addColumn<int>("pause_ms");  // between the two commands
        QTest::addColumn<QByteArray>("waited");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("sends_of_waited");
        const QByteArray values = "4001006B25713BA07800038D38";
        QTest::newRow("correction answered before the read")
            << QByteArray("EF1FA078E5F67C3F") << QByteArray("EF1F00") << 5 << 60 << QByteArray("EF0A07")
            << values << 1;
        QTest::newRow("correction answered during the read")
            << QByteArray("EF1FA078E5F67C3F") << QByteArray("EF1F00") << 30 << 0 << QByteArray("EF0A07")
            << values << 1;
        QTest::newRow("relay switched, its answer before the read")
            << QByteArray("ED4060030A031102") << QByteArray("ED4060030A031101") << 5 << 60
            << QByteArray("ED4060030A03") << QByteArray("ED4060030A031102") << 1;
        QTest::newRow("relay switched, its answer during the read")
            << QByteArray("ED4060030A031102") << QByteArray("ED4060030A031101") << 30 << 0
            << QByteArray("ED4060030A03") << QByteArray("ED4060030A031102") << 1;
        QTest::newRow("identity probe answered during another read")
            << QByteArray("EF06") << QByteArray("EE001340005B0012D687") << 30 << 0 << QByteArray("EF09")
            << QByteArray("EF0900") << 1;
        QTest::newRow("reboot not answered") << QByteArray("EF825AA5") << QByteArray() << 0 << 0
                                             << QByteArray("EF09") << QByteArray("EF0900") << 1;
        // The read's own reply passes for the missing answer: the read is sent again, never misread.
        QTest::newRow("relay switch not answered, read at once")
            << QByteArray("ED4060030A031102") << QByteArray() << 0 << 0 << QByteArray("ED4060030A03")
            << QByteArray("ED4060030A031102") << 2;
        QTest::newRow("relay switch not answered, read once its answer is no longer expected")
            << QByteArray("ED4060030A031102") << QByteArray() << 0 << 3200 << QByteArray("ED4060030A03")
            << QByteArray("ED4060030A031102") << 1;
    }
    void answer_to_unawaited_command() {
        QFETCH(QByteArray, unawaited);
        QFETCH(QByteArray, its_answer);
        QFETCH(int, answer_after_ms);
        QFETCH(int, pause_ms);
        QFETCH(QByteArray, waited);
        QFETCH(QByteArray, reply);
        QFETCH(int, sends_of_waited);
        device_calib dev;
        dev.set_retry_pause_ms(50);
        script_meter meter(&dev);
        const QByteArray unawaited_bytes = QByteArray::fromHex(unawaited);
        meter.script = [&](int, const QByteArray& cmd) {
            if (cmd == unawaited_bytes) {
                return script_meter::answer{QByteArray::fromHex(its_answer), answer_after_ms};
            }
            return script_meter::answer{QByteArray::fromHex(reply), 60};
        };
        QSignalSpy received(&dev, &device_calib::signal_vudodiv5_from_device);
        dev.tx_hex(unawaited);
        if (pause_ms > 0) {
            QTest::qWait(pause_ms);
        }
        QCOMPARE(dev.tx_rx_hex(waited, 300), reply);
        QCOMPARE(meter.sent.count(QByteArray::fromHex(waited)), sends_of_waited);
        // Every answer is still decoded and announced.
        QTRY_COMPARE(received.count(), sends_of_waited + (its_answer.isEmpty() ? 0 : 1));
        if (unawaited == "EF06") {
            QCOMPARE(dev.modem, 1234567u);
        }
    }

    void late_reply_dropped_by_next_command() {
        device_calib dev;
        script_meter meter(&dev);
        meter.script = [](int n, const QByteArray&) {
            return n == 1 ? script_meter::answer{QByteArray::fromHex("AA01"), 150} : script_meter::answer{};
        };
        QVERIFY(dev.tx_rx_hex___("01", 50).isEmpty());
        QTRY_COMPARE(dev.rx_buf, QByteArray::fromHex("AA01"));
        // Sending empties the buffer: the old reply is not the answer to this command.
        QVERIFY(dev.tx_rx_hex___("02", 200).isEmpty());
        // The late reply was still decoded when it came.
        QCOMPARE(dev.parsed.value("payload").toByteArray(), QByteArray("AA01"));
    }

    void direct_answer_needs_no_wait() {
        device_calib dev;
        connect(&dev, &device_calib::signal_vudodiv5_to_device, &dev,
                [&dev](QByteArray) { dev.slot_vudodiv5_from_device(QByteArray::fromHex("EF0600")); });
        QElapsedTimer t;
        t.start();
        QCOMPARE(dev.tx_rx_hex("EF06", 3000), QByteArray("EF0600"));
        QVERIFY(t.elapsed() < 2000);
    }

    void other_meter_does_not_end_the_wait() {
        device_calib a, b;
        script_meter meter_a(&a), meter_b(&b);
        meter_a.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EE001340005B00000001"), 300};
        };
        meter_b.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EE003621006700000002"), 30};
        };
        b.tx_hex("EF06");
        QCOMPARE(a.tx_rx_hex___("EF06", 3000), QByteArray("EE001340005B00000001"));
        // The other meter's reply was handled inside the wait, on its own object.
        QCOMPARE(b.modem, 2u);
        QCOMPARE(a.modem, 1u);
        QCOMPARE(b.hw_code, 0x36);
    }

    void nested_wait_inside_a_wait() {
        device_calib a, b;
        script_meter meter_a(&a), meter_b(&b);
        meter_a.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("A1"), 400};
        };
        meter_b.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("B1"), 50};
        };
        QByteArray inner;
        QTimer::singleShot(20, &b, [&] { inner = b.tx_rx_hex("EF06", 1000); });
        QCOMPARE(a.tx_rx_hex("EF06", 2000), QByteArray("A1"));
        QCOMPARE(inner, QByteArray("B1"));
    }

    void destroyed_during_a_wait() {
        QObject owner;
        auto* dev = new device_calib(&owner);
        QPointer<device_calib> alive(dev);
        QTimer::singleShot(50, &owner, [dev] { delete dev; });
        QElapsedTimer t;
        t.start();
        QVERIFY(dev->tx_rx_hex("EF06", 3000).isEmpty());
        QVERIFY(alive.isNull());
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    }

    void module_settings_traced_short_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("traced");
        QTest::addColumn<QString>("hidden");
        QTest::newRow("2G settings") << QByteArray("EF46022261622 22C2275222C227365637265742200")
                                     << "\"EF4602\""
                                     << "736563726574";
        QTest::newRow("lower case") << QByteArray("ef4605226162220a22706173730a00") << "\"EF4605\""
                                    << "70617373";
        QTest::newRow("type read") << QByteArray("EF46") << "\"EF46\""
                                   << "";
        QTest::newRow("three bytes") << QByteArray("EF4602") << "\"EF4602\""
                                     << "";
        QTest::newRow("other command") << QByteArray("ef0a07") << "\"EF0A07\""
                                       << "";
        QTest::newRow("reboot with its key") << QByteArray("EF825AA5") << "\"EF82\""
                                             << "5AA5";
        QTest::newRow("unlock with its key") << QByteArray("ef85a5c3") << "\"EF85\""
                                             << "A5C3";
    }
    void module_settings_traced_short() {
        QFETCH(QByteArray, command);
        QFETCH(QString, traced);
        QFETCH(QString, hidden);
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        device_calib dev;
        script_meter meter(&dev);
        dev.tx_hex(command);
        qInstallMessageHandler(old);
        debug_level = level;
        QCOMPARE(meter.sent, QList<QByteArray>{QByteArray::fromHex(command)});
        const QStringList tx = captured.filter(" TX ");
        QCOMPARE(tx.size(), 1);
        QVERIFY2(tx[0].endsWith(traced), qPrintable(tx[0]));
        if (!hidden.isEmpty()) {
            QVERIFY(!tx[0].contains(hidden, Qt::CaseInsensitive));
        }
    }

    void rx_traced() {
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        device_calib dev;
        dev.slot_vudodiv5_from_device(QByteArray::fromHex("ef0a"));
        qInstallMessageHandler(old);
        debug_level = level;
        QCOMPARE(captured.filter(" RX ").size(), 1);
        QVERIFY(captured.filter(" RX ")[0].endsWith("\"EF0A\""));
    }

    void rx_echo_of_module_settings_traced_short_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("traced");
        QTest::addColumn<QString>("hidden");
        QTest::newRow("echoed settings")
            << QByteArray("EF460222616222 2C2275222C227365637265742200")
            << QByteArray::fromHex("EF460222616222 2C2275222C227365637265742200") << "\"EF4602\""
            << "736563726574";
        QTest::newRow("late echo after another command")
            << QByteArray("EF06") << QByteArray::fromHex("EF460222616222 2C2275222C227365637265742200")
            << "\"EF4602\""
            << "736563726574";
        QTest::newRow("type read reply kept")
            << QByteArray("EF46") << QByteArray::fromHex("EF4607424336") << "\"EF4607424336\""
            << "";
        QTest::newRow("other reply after settings")
            << QByteArray("EF4605226162220A22700A00") << QByteArray::fromHex("EF4707414243")
            << "\"EF4707414243\""
            << "";
    }
    void rx_echo_of_module_settings_traced_short() {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, reply);
        QFETCH(QString, traced);
        QFETCH(QString, hidden);
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        device_calib dev;
        dev.tx_hex(command);
        dev.slot_vudodiv5_from_device(reply);
        qInstallMessageHandler(old);
        debug_level = level;
        QCOMPARE(dev.rx_buf, reply);
        const QStringList rx = captured.filter(" RX ");
        QCOMPARE(rx.size(), 1);
        QVERIFY2(rx[0].endsWith(traced), qPrintable(rx[0]));
        if (!hidden.isEmpty()) {
            QVERIFY(!rx[0].contains(hidden, Qt::CaseInsensitive));
        }
    }

    void clear_keeps_decoded_reply_and_failure_flag() {
        device_calib dev;
        dev.parse(QByteArray::fromHex("EE001340005B0012D687"));
        dev.parse(QByteArray::fromHex("EF09") + QByteArray(17, '\x01'));
        dev.rx_buf = "x";
        dev.tx_last = "EF09";
        dev.is_reference = dev.is_ready = true;
        dev.identity_pending = false;
        dev.exchange_failed = true;
        dev.d.UA = 5;
        dev.frames_counted = {1};
        const QVariantMap parsed = dev.parsed;
        dev.clear();
        QVERIFY(dev.identity_pending);
        QCOMPARE(dev.modem, 0u);
        QVERIFY(dev.rx_buf.isEmpty() && dev.tx_last.isEmpty());
        QVERIFY(dev.calib_table.isEmpty() && dev.calib_record.isEmpty());
        QVERIFY(dev.hw_version.isNull() && dev.sw_version.isNull());
        QCOMPARE(dev.hw_code, 0);
        QCOMPARE(dev.hw_rev, 0);
        QVERIFY(!dev.is_reference && !dev.is_ready);
        QVERIFY(dev.frames_counted.isEmpty());
        for (int i = 0; i < measure_set::count; ++i) {
            QCOMPARE(dev.d[i], 0.0f);
        }
        QCOMPARE(dev.parsed, parsed);
        QVERIFY(dev.exchange_failed);
    }

    void fresh_object() {
        QObject parent;
        auto* dev = new device_calib(&parent);
        QCOMPARE(dev->parent(), &parent);
        QVERIFY(dev->identity_pending);
        QCOMPARE(dev->modem, 0u);
        QVERIFY(!dev->exchange_failed);
        QVERIFY(dev->parsed.isEmpty());
        QCOMPARE(dev->getSoftwareVersionFloat(), 0.0f);
    }

    void use_count_d_twice() {
        device_calib dev;
        dev.d.UA = 690;
        dev.d.QC = -30;
        dev.frames_counted = {4, 5, 6};
        dev.use_count_d();
        QCOMPARE(dev.d.UA, 230.0f);
        QCOMPARE(dev.d.QC, -10.0f);
        dev.use_count_d();
        QCOMPARE(dev.d.UA, 230.0f);
        QCOMPARE(dev.d.QC, -10.0f);
        dev.clear_d();
        QCOMPARE(dev.d.UA, 0.0f);
        QVERIFY(dev.frames_counted.isEmpty());
    }

    void software_version_number_data() {
        QTest::addColumn<QString>("sw");
        QTest::addColumn<float>("number");
        QTest::newRow("0.0.5.11") << "0.0.5.11" << 5.11f;
        QTest::newRow("0.0.6.7") << "0.0.6.7" << 6.07f;
        QTest::newRow("0.0.6.3") << "0.0.6.3" << 6.03f;
        QTest::newRow("1.2.15.15") << "1.2.15.15" << 15.15f;
        QTest::newRow("three parts") << "0.5.11" << 0.0f;
        QTest::newRow("five parts") << "0.0.5.11.1" << 0.0f;
        QTest::newRow("empty") << "" << 0.0f;
        QTest::newRow("null") << QString() << 0.0f;
        QTest::newRow("empty part kept") << "0.0..7" << 0.07f;
    }
    void software_version_number() {
        QFETCH(QString, sw);
        QFETCH(float, number);
        device_calib dev;
        dev.sw_version = sw;
        QCOMPARE(dev.getSoftwareVersionFloat(), number);
    }

    void attempts_and_pause_settable_data() {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("pause_ms");
        QTest::addColumn<int>("sends");
        QTest::newRow("one attempt") << 1 << 1000 << 1;
        QTest::newRow("five attempts, short pause") << 5 << 50 << 5;
        QTest::newRow("below one counts as one") << 0 << 50 << 1;
    }
    void attempts_and_pause_settable() {
        QFETCH(int, attempts);
        QFETCH(int, pause_ms);
        QFETCH(int, sends);
        device_calib dev;
        QCOMPARE(dev.attempts(), 3);
        QCOMPARE(dev.retry_pause_ms(), 1000);
        dev.set_attempts(attempts);
        dev.set_retry_pause_ms(pause_ms);
        script_meter meter(&dev);
        QVERIFY(dev.tx_rx_hex("EF0A07", 50).isEmpty());
        QCOMPARE(meter.sent.size(), sends);
        for (int i = 1; i < meter.sent_at.size(); ++i) {
            QVERIFY(meter.sent_at[i] - meter.sent_at[i - 1] >= 50 + pause_ms - 20);
        }
    }

    // A session that ends while a call waits ends the wait at once: nothing more is sent, the result
    // is empty, and it is no exchange failure.
    void session_end_ends_the_wait_data() {
        QTest::addColumn<int>("end_after_ms");
        QTest::addColumn<int>("sends_before");
        QTest::newRow("during the first attempt") << 200 << 1;
        QTest::newRow("during the pause") << 1000 << 1;
        QTest::newRow("during the second attempt") << 1750 << 2;
    }
    void session_end_ends_the_wait() {
        QFETCH(int, end_after_ms);
        QFETCH(int, sends_before);
        device_calib dev;
        meter_session session;
        dev.set_session(&session);
        QCOMPARE(dev.session(), &session);
        script_meter meter(&dev);
        QTimer::singleShot(end_after_ms, &session, &meter_session::end);
        QElapsedTimer t;
        t.start();
        QVERIFY(dev.tx_rx_hex("EF0A07", 500).isEmpty());
        QVERIFY2(t.elapsed() < end_after_ms + 400, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(meter.sent.size(), sends_before);
        QVERIFY(!dev.exchange_failed);
        // Nothing goes out once it has ended.
        dev.tx_hex("EF06");
        QVERIFY(dev.tx_rx_hex("EF06", 500).isEmpty());
        QCOMPARE(meter.sent.size(), sends_before);
    }

    void new_session_does_not_revive_an_old_wait() {
        device_calib dev;
        auto* first = new meter_session(&dev);
        meter_session second;
        dev.set_session(first);
        script_meter meter(&dev);
        meter.script = [](int, const QByteArray& cmd) {
            return cmd == QByteArray::fromHex("EF06") ? script_meter::answer{QByteArray::fromHex("EF06"), 10}
                                                      : script_meter::answer{};
        };
        // A new connection: the old session ends and goes, the new one is bound while the old call waits.
        QTimer::singleShot(100, &dev, [&] {
            first->end();
            dev.set_session(&second);
            delete first;
        });
        QVERIFY(dev.tx_rx_hex("EF0A07", 500).isEmpty());
        QCOMPARE(meter.sent.size(), 1);
        // The new session's calls run as usual.
        QCOMPARE(dev.tx_rx_hex("EF06", 500), QByteArray("EF06"));
        QCOMPARE(meter.sent.size(), 2);
    }

    void session_pause() {
        meter_session session;
        QSignalSpy ended(&session, &meter_session::signal_ended);
        QVERIFY(session.pause(20));
        QTimer::singleShot(50, &session, &meter_session::end);
        QElapsedTimer t;
        t.start();
        QVERIFY(!session.pause(5000));
        QVERIFY(t.elapsed() < 2000);
        QVERIFY(session.is_ended());
        session.end();
        QCOMPARE(ended.size(), 1);
        QVERIFY(!session.pause(10));
    }

    void version_from_identity() {
        device_calib dev;
        dev.parse(QByteArray::fromHex("EE0013400063"));
        QCOMPARE(dev.getSoftwareVersionFloat(), 6.03f);
        QVERIFY(dev.getSoftwareVersionFloat() >= 6.03f);
    }
};

QTEST_GUILESS_MAIN(tst_device_calib)
#include "tst_device_calib.moc"
