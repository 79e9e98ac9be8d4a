#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "../app/standin_fixture.h"
#include "../server/standin_sign_in.h"
#include "async/run_scope.h"
#include "async/step_runner.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "sequence_drive.h"
#include "sequence_rig.h"
#include "server/web_nam.h"

using namespace station_test;

// The calibration sequence without any window: step driver, search, preparation, the module
// settings, and the run that a stop or a new connection ends. The server is the stand-in.
class tst_calib_sequence : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<standin_server> server_;
    std::unique_ptr<web_nam> client_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        server_ = start_standin(dir_.filePath(QStringLiteral("standin")),
                                QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json"));
        QVERIFY(server_);
        client_ = std::make_unique<web_nam>();
        QString error;
        QVERIFY2(client_->configure(sign_in_settings(*server_, QStringLiteral("cal")), &error),
                 qPrintable(error));
        QVERIFY(sign_in_without_window(*client_, QStringLiteral("cal"), QStringLiteral("pw-test")));
    }
    void cleanupTestCase() {
        client_.reset();
        server_.reset();
    }

    void construction() {
        rig r(client_.get());
        QVERIFY(r.seq.device_1() && r.seq.device_2() && r.seq.device_1() != r.seq.device_2());
        QCOMPARE(r.seq.device_1()->parent(), &r.seq);
        QCOMPARE(r.seq.current_step(), 0);
        QCOMPARE(r.seq.station_id(), 0u);
        QVERIFY(!r.seq.scope());
        // The meter objects take the attempts and pauses of the parameters.
        QCOMPARE(r.seq.device_1()->attempts(), 3);
        QCOMPARE(r.seq.device_2()->retry_pause_ms(), 1000);
        r.seq.set_params(short_params());
        QCOMPARE(r.seq.device_2()->retry_pause_ms(), 50);
        // Nothing is asked of the server until the start-up asks for the reference list.
        QVERIFY(r.seq.etalons().isEmpty());
        QSignalSpy loaded(&r.seq, &calib_sequence::signal_etalons_loaded);
        r.seq.load_etalons();
        QVERIFY(loaded.wait(10000));
        QCOMPARE(r.seq.etalons().keys(), (QStringList{"1000001", "1000004"}));
    }

    void etalon_and_other_data() {
        QTest::addColumn<bool>("ref_1");
        QTest::addColumn<bool>("ref_2");
        QTest::addColumn<int>("etalon");  // 1, 2, or 0 for none
        QTest::addColumn<int>("other");
        QTest::newRow("no reference") << false << false << 0 << 1;
        QTest::newRow("reference on port 1") << true << false << 1 << 2;
        QTest::newRow("reference on port 2") << false << true << 2 << 1;
        QTest::newRow("two references") << true << true << 1 << 0;
    }
    void etalon_and_other() {
        QFETCH(bool, ref_1);
        QFETCH(bool, ref_2);
        QFETCH(int, etalon);
        QFETCH(int, other);
        calib_sequence seq(nullptr);
        seq.device_1()->is_reference = ref_1;
        seq.device_2()->is_reference = ref_2;
        const auto pick = [&](int n) { return n == 1 ? seq.device_1() : n == 2 ? seq.device_2() : nullptr; };
        QCOMPARE(seq.get_etalon(), pick(etalon));
        QCOMPARE(seq.get_other(), pick(other));
    }

    void set_module_data() {
        QTest::addColumn<int>("sim");
        QTest::addColumn<int>("ant");
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("apn");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<QByteArrayList>("commands");
        QTest::addColumn<QString>("logged");
        const auto hex = [](const QByteArray& b) { return b.toHex().toUpper(); };
        const auto quoted = [](const QByteArray& t) { return '"' + t + '"'; };
        QTest::newRow("2G: SIM 1, antenna 0, CHAP")
            << 1 << 0 << 1 << "2G"
            << "internet"
            << "gdata"
            << "secret"
            << QByteArrayList{"EF4800000005",
                              hex("\xEF\x46\x02" + quoted("internet") + "," + quoted("gdata") + "," +
                                  quoted("secret") + QByteArray(1, '\0'))}
            << "Настройки модуля <b><font color='red'>2G применены</font></b>";
        QTest::newRow("4G: password before login")
            << 1 << 1 << 1 << "4G"
            << "iot.apn"
            << "user"
            << "pw"
            << QByteArrayList{"EF4800000007", hex("\xEF\x46\x05" + quoted("iot.apn") + "\n" + quoted("pw") +
                                                  "," + quoted("user") + "\n" + QByteArray(1, '\0'))}
            << "Настройки модуля <b><font color='red'>4G применены</font></b>";
        QTest::newRow("4G: texts as Latin-1")
            << 0 << 1 << 0 << "4G" << QString::fromUtf8("café") << ""
            << ""
            << QByteArrayList{"EF4800000002", hex("\xEF\x46\x05" + quoted("caf\xE9") + "\n" + quoted("") +
                                                  "," + quoted("") + "\n" + QByteArray(1, '\0'))}
            << "Настройки модуля <b><font color='red'>4G применены</font></b>";
        QTest::newRow("NB-IOT: mode bits only") << 0 << 1 << 0 << "NB-IOT"
                                                << "apn"
                                                << "l"
                                                << "p" << QByteArrayList{"EF4800000002"} << "";
        QTest::newRow("antenna 1 alone: 2") << 0 << 1 << 0 << ""
                                            << ""
                                            << ""
                                            << "" << QByteArrayList{"EF4800000002"} << "";
        QTest::newRow("auth 1 alone: 4") << 0 << 0 << 1 << "NB-IOT"
                                         << ""
                                         << ""
                                         << "" << QByteArrayList{"EF4800000004"} << "";
    }
    void set_module() {
        QFETCH(int, sim);
        QFETCH(int, ant);
        QFETCH(int, auth);
        QFETCH(QString, type);
        QFETCH(QString, apn);
        QFETCH(QString, login);
        QFETCH(QString, pass);
        QFETCH(QByteArrayList, commands);
        QFETCH(QString, logged);
        rig r(nullptr);
        device_calib* dev = r.seq.device_1();
        identity who = dev->id();
        who.modem = 4321;
        dev->set_id(who);
        script_meter meter(dev, [](const QByteArray& hex) { return QByteArray::fromHex(hex); });
        module_settings m;
        m.enabled = true;
        m.sim = sim;
        m.ant = ant;
        m.auth = auth;
        m.type = type;
        m.apn = apn;
        m.login = login;
        m.pass = pass;
        QVERIFY(run_to_end(r.seq.set_module(dev, m)));
        QCOMPARE(meter.sent, commands);
        if (logged.isEmpty()) {
            QVERIFY(r.lines.isEmpty());
        } else {
            QCOMPARE(r.lines.size(), 1);
            QCOMPARE(r.lines[0].modem(), 4321u);
            QCOMPARE(r.lines[0].text(), logged);
            // These lines are for the operator only.
            QVERIFY(!r.lines[0].to_server());
        }
    }

    void step_driver_and_probe() {
        rig r(client_.get());
        r.seq.setStationId(7);
        QCOMPARE(r.seq.station_id(), 7u);
        QSignalSpy sent_1(r.seq.device_1(), &device_calib::signal_vudodiv5_to_device);
        QSignalSpy sent_2(r.seq.device_2(), &device_calib::signal_vudodiv5_to_device);
        QSignalSpy disconnected(&r.seq, &calib_sequence::signal_disconnect);

        // The step already current is not run again: no stop line at start.
        r.seq.go_to(0);
        r.seq.cancel();
        pass_ms(20);
        QVERIFY(r.lines.isEmpty());
        QCOMPARE(disconnected.size(), 0);

        // An identity reply outside the search is decoded but starts nothing.
        r.seq.device_1()->slot_vudodiv5_from_device(kIdentity77);
        QCOMPARE(r.seq.device_1()->id().modem, 77u);
        pass_ms(20);
        QVERIFY(r.lines.isEmpty());

        r.seq.start();
        QCOMPARE(r.seq.device_1()->id().modem, 0u);  // cleared for a new search
        QCOMPARE(r.seq.current_step(), 0);           // the step runs on a later turn
        STATION_TRY_COMPARE(r.seq.current_step(), 1, 5000);
        QVERIFY(r.seq.scope() && !r.seq.scope()->is_ended());
        QCOMPARE(r.seq.device_1()->scope(), r.seq.scope());
        QCOMPARE(r.texts(), QStringList{"0 Поиск устройств начат"});
        QCOMPARE(sent_1.size(), 1);
        QCOMPARE(sent_1.at(0).at(0).toByteArray(), QByteArray::fromHex("EF06"));
        QCOMPARE(sent_2.size(), 1);
        r.seq.go_to(1);
        QCOMPARE(r.lines.size(), 1);

        // Unidentified meters are probed again every second.
        STATION_TRY_VERIFY(sent_1.size() >= 2 && sent_2.size() >= 2, 3000);

        // Steps beyond the search do nothing yet, and a number outside the table is only recorded.
        r.seq.go_to(11);
        QCOMPARE(r.seq.current_step(), 11);
        r.seq.go_to(1);

        // The stop ends the run.
        QSignalSpy run_ended(r.seq.scope(), &run_scope::signal_ended);
        r.seq.cancel();
        STATION_TRY_COMPARE(r.seq.current_step(), 0, 5000);
        QCOMPARE(disconnected.size(), 1);
        QCOMPARE(run_ended.size(), 1);
        QCOMPARE(r.texts().last(), QStringLiteral("0 _____!!!_____ Стоп _____!!!_____"));
        const int probes = sent_1.size();
        pass_ms(1300);
        QCOMPARE(sent_1.size(), probes);  // the connect timer is stopped
    }

    void search_without_station_id_quits() {
        rig r(client_.get());
        QSignalSpy quit(&r.seq, &calib_sequence::signal_quit);
        QSignalSpy sent(r.seq.device_1(), &device_calib::signal_vudodiv5_to_device);
        r.seq.start();
        STATION_TRY_COMPARE(quit.size(), 1, 5000);
        QCOMPARE(quit.at(0).at(0).toString(), QStringLiteral("Необходимо указать номер базовой станции"));
        QCOMPARE(r.seq.current_step(), 1);
        QVERIFY(r.lines.isEmpty());
        pass_ms(50);
        QCOMPARE(sent.size(), 0);
    }

    void only_an_identity_starts_the_preparation() {
        rig r(client_.get());
        r.seq.setStationId(7);
        r.seq.start();
        STATION_TRY_COMPARE(r.seq.current_step(), 1, 5000);
        device_calib* dev = r.seq.device_1();

        // A stray reply during the search leaves the meter to the next probe.
        dev->slot_vudodiv5_from_device(QByteArray::fromHex("ED4060030A041107"));
        pass_ms(20);
        QCOMPARE(r.lines.size(), 1);
        QVERIFY(dev->identity_pending);
        QCOMPARE(r.seq.current_step(), 1);

        // The identity of a meter the server does not know: found, refused, stopped.
        dev->slot_vudodiv5_from_device(kIdentity77);
        STATION_TRY_COMPARE(r.seq.current_step(), 0, 10000);
        QCOMPARE(r.texts(),
                 (QStringList{"0 Поиск устройств начат", "77 Счетчик найден HW:1.3.4.0 SW:0.0.6.7 ID:77",
                              "77 Нет разрешения на калибровку модема, см 77",
                              "0 _____!!!_____ Стоп _____!!!_____"}));
        QVERIFY(r.lines[2].html().contains(
            QStringLiteral("<a href='%1/device?modem_id=77'>77</a>").arg(server_->base_url())));
    }

    // A stop or a new connection while the preparation waits for the meter ends that wait at once: the
    // preparation sends nothing more, logs nothing more and requests no step.
    void end_of_session_during_a_wait_data() {
        QTest::addColumn<QByteArray>("waiting_on");  // the command whose wait is cut short
        QTest::addColumn<bool>("reconnect");         // a new connection instead of a stop
        QTest::newRow("stop during the mode reads") << QByteArray("ED4060030A04") << false;
        QTest::newRow("stop during the relay read") << QByteArray("ED4060030A03") << false;
        QTest::newRow("new connection during the mode reads") << QByteArray("ED4060030A04") << true;
        QTest::newRow("new connection during the last read") << QByteArray("EF09") << true;
    }
    void end_of_session_during_a_wait() {
        QFETCH(QByteArray, waiting_on);
        QFETCH(bool, reconnect);
        rig r(client_.get());
        r.seq.set_params(short_params());
        r.seq.setStationId(7);
        device_calib* dev = r.seq.device_1();
        bool cut = false;
        int sent_at_cut = -1;
        int lines_at_cut = -1;
        script_meter* meter_ptr = nullptr;
        // Answers everything up to the command it falls silent on; then the operator acts.
        script_meter meter(dev, [&](const QByteArray& hex) {
            if (hex == waiting_on && !cut) {
                cut = true;
                QTimer::singleShot(30, &r.seq, [&] {
                    sent_at_cut = meter_ptr->sent.size();
                    // The stop runs inside the call.
                    lines_at_cut = r.lines.size();
                    if (reconnect) {
                        r.seq.start();
                    } else {
                        r.seq.cancel();
                    }
                });
            }
            if (cut) {
                return QByteArray();
            }
            return echo_with_identity(hex, kIdentity1000002);
        });
        meter_ptr = &meter;
        QSignalSpy to_state(r.seq.runner(), &step_runner::signal_step_finished);
        r.seq.start();
        STATION_TRY_VERIFY(sent_at_cut >= 0, 10000);
        // Long enough for many more reads of the preparation had it gone on.
        pass_ms(1500);
        QByteArrayList after = meter.sent.mid(sent_at_cut);
        if (reconnect) {
            // Only the new search's identity probes.
            after.removeAll("EF06");
            QCOMPARE(r.seq.current_step(), 1);
        } else {
            QCOMPARE(r.seq.current_step(), 0);
        }
        QVERIFY2(after.isEmpty(), after.join(' ').constData());
        QVERIFY(!dev->is_ready);
        // The stop logs its line; the new connection finds the search already current and logs nothing.
        const QStringList later = r.texts().mid(lines_at_cut);
        QCOMPARE(later, reconnect ? QStringList() : QStringList{"0 _____!!!_____ Стоп _____!!!_____"});
        QVERIFY(!r.texts().join('\n').contains(QStringLiteral("Связь со счетчиком потеряна")));
        // No step 2 was requested by the preparation that was cut short.
        QVERIFY(!handed_to(to_state).contains(2));
    }
};

QTEST_GUILESS_MAIN(tst_calib_sequence)

#include "tst_calib_sequence.moc"
