#include <QSignalSpy>
#include <QTest>

#include "calib_steps_fixture.h"
#include "link/meter_link.h"
#include "station/station_core.h"
#include "table_share.h"

using namespace station_test;

namespace {

// A single-phase meter that carries a serial number, so that the calibration also waits for the
// operator, beside its reference meter.
const char kPair[] = R"({"load": {"voltage": 230.0, "current": 5.0, "phi": -60.0}, "meters": [
    {"name": "etalon", "reference": true, "hardware": "0x11", "revision": "0x20", "modem": 1000011,
     "software": "6.07"},
    {"name": "muc", "hardware": "0x19", "revision": "0x40", "modem": 1000002, "software": "6.07",
     "stations": [{"f_offset": 150, "aver_rssi": -58.0, "aver_dl_rssi": -71.0}]}]})";

}  // namespace

// A calibration stopped in each kind of wait (a meter's reply, a pause, a server request, the operator's
// answer) by the operator's cancel or a lost port: every wait ends at once, the stop logs its line, and
// nothing more is sent to a meter, logged, posted to the server or run.
class tst_calib_stop : public QObject {
    Q_OBJECT

private slots:
    void stop_in_each_kind_of_wait_data() {
        QTest::addColumn<QString>("wait");
        QTest::addColumn<bool>("port_lost");  // else the operator cancels
        table_share rows;
        for (const QString wait : {"meter reply", "pause", "server request", "operator dialog"}) {
            if (rows.take()) {
                QTest::newRow(qPrintable(wait + QStringLiteral(", cancel"))) << wait << false;
            }
        }
        for (const QString wait : {"pause", "operator dialog"}) {
            if (rows.take()) {
                QTest::newRow(qPrintable(wait + QStringLiteral(", port lost"))) << wait << true;
            }
        }
    }
    void stop_in_each_kind_of_wait() {
        QFETCH(QString, wait);
        QFETCH(bool, port_lost);
        calib_station st;
        QVERIFY(st.start_bench_object(kPair, kStepsSeed, {}, steps_params()));
        meter_link* port_2 = st.window->findChild<station_core*>()->link(2);
        const auto stop = [&] {
            if (port_lost) {
                // As the serial link reports a port that went away.
                emit port_2->signal_lost(st.bench->pty_path(1));
            } else {
                emit st.link->signal_disconnect();
            }
        };
        bool stopped = false;
        int step_at_stop = -1;
        const auto stop_once = [&] {
            if (!stopped) {
                stopped = true;
                step_at_stop = st.calib->current_step();
                stop();
            }
        };

        // The waits, each seen from the side that makes the station wait.
        QObject::connect(st.bench.get(), &meter_bench::signal_exchange,
                         [&](const QString& name, const QByteArray& command, const QByteArray&) {
                             const QByteArray hex = command.toHex().toUpper();
                             // The reference meter's record read of step 3: its reply is on the way.
                             if (wait == QLatin1String("meter reply") && name == QLatin1String("etalon") &&
                                 hex == "EF09" && st.calib->current_step() == 3) {
                                 stop_once();
                             }
                             // The relay opened in step 7: the station pauses before it reads it again.
                             if (wait == QLatin1String("pause") && hex == "ED4060030A031102") {
                                 stop_once();
                             }
                         });
        // The radio downlink of step 2, while the server waits for the bench to carry it.
        st.bench_seen->on_request = [&] {
            if (wait == QLatin1String("server request")) {
                stop_once();
            }
        };
        // The final step asks the operator to confirm the serial number.
        st.watcher.on_dialog = [&](QDialog*) {
            if (wait == QLatin1String("operator dialog")) {
                stop_once();
            }
        };

        // What happens from the stop on: every command to a meter, every line, every step.
        QByteArrayList sent;
        for (device_calib* dev : {st.calib->device_1(), st.calib->device_2()}) {
            QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, dev,
                             [&sent](const QByteArray& m) { sent << m.toHex().toUpper(); });
        }
        QSignalSpy steps(st.seq->runner(), &step_runner::signal_step_started);
        int sent_at_stop = -1;
        int lines_at_stop = -1;
        int steps_at_stop = -1;
        int requests_at_stop = -1;
        int requests = 0;
        const auto previous_hook = st.bench_seen->on_request;
        st.bench_seen->on_request = [&, previous_hook] {
            ++requests;
            previous_hook();
        };
        QObject::connect(st.seq->runner(), &step_runner::signal_step_finished, st.seq,
                         [&](int, step_outcome outcome, int) {
                             if (outcome == step_outcome::stopped && sent_at_stop < 0) {
                                 sent_at_stop = sent.size();
                                 lines_at_stop = st.view_lines().size();
                                 steps_at_stop = steps.size();
                                 requests_at_stop = requests;
                             }
                         });
        const int actions_before = st.server->store().actions(1000002).size();

        st.link->click_pushButton();
        STATION_TRY_VERIFY2(sent_at_stop >= 0, qPrintable(st.view_lines().join('\n')), 30000);
        STATION_TRY_VERIFY(!st.button->isChecked(), 5000);
        const int expected_step = wait == QLatin1String("meter reply")      ? 3
                                  : wait == QLatin1String("pause")          ? 7
                                  : wait == QLatin1String("server request") ? 2
                                                                            : 9;
        QCOMPARE(step_at_stop, expected_step);

        // Every wait of the run has ended: no timer is left, however far the clock goes on.
        QCOMPARE(st.clock.armed_count(), 0);
        st.clock.advance(600000);
        pass_ms(300);

        QCOMPARE(sent.mid(sent_at_stop), QByteArrayList());
        const QStringList lines = st.view_lines();
        QCOMPARE(lines.mid(lines_at_stop), QStringList{"0 _____!!!_____ Стоп _____!!!_____"});
        // Only the stop step ran.
        QCOMPARE(steps.size(), steps_at_stop + 1);
        QCOMPARE(steps.last().first().toInt(), 0);
        QCOMPARE(st.calib->current_step(), 0);
        // The server got every line shown and nothing else, no request of the station after the stop,
        // and no record of the calibration.
        QString diff;
        QVERIFY2(log_agrees_with_server(st, &diff), qPrintable(diff));
        QCOMPARE(requests, requests_at_stop);
        QCOMPARE(st.server->store().actions(1000002).size(), actions_before);
        QVERIFY(!st.calib->serial_number_dialog());
        QVERIFY(st.watcher.boxes.isEmpty());
    }
};

QTEST_MAIN(tst_calib_stop)

#include "tst_calib_stop.moc"
