/*
 * Runs whole calibrations on a simulated bench and compares the records they leave in the
 * station's store with what each bench setup should give. A setup is JSON text with a reference
 * meter and a meter under calibration, whose faults or radio levels decide the outcome. Each test
 * starts the station on it, clicks the start button, waits for the recorder's signal that the run
 * has ended and only then reads the store. The first test also compares the strip in the window
 * with the record, and the second stops the run with another click.
 */
#include <QInputDialog>
#include <QPointer>
#include <QSpinBox>
#include <QTest>

#include "../calibration/calib_steps_fixture.h"
#include "app/run_strip.h"
#include "records/record_period.h"
#include "records/record_store.h"
#include "records/run_recorder.h"
#include "station/station_core.h"

using namespace station_test;

namespace {

using verdicts = QMap<QString, QString>;

// A meter under calibration with more keys, beside a three-phase reference meter, under the load of
// every phase.
QByteArray bench_with(const QString& muc_keys) {
    // This meter serves as the reference, and its modem number, 1000004, is the one expected in
    // the record's reference field.
    const QString ref = QStringLiteral(R"({"name": "etalon", "reference": true, "hardware": "0x31",
                                           "revision": "0x40", "modem": 1000004, "software": "6.07"})");
    // The extra keys go in just before the closing brace, so they must begin with a comma. An
    // empty text is valid too and adds nothing.
    const QString muc = QStringLiteral(R"({"name": "muc", "hardware": "0x34", "revision": "0x40",
                                           "modem": 1000002, "software": "6.07",
                                           "module": {"type": "2G", "configure_ms": 300}%1})")
                            .arg(muc_keys);
    return QStringLiteral(R"({"load": {"voltage": 230.0, "current": 5.0, "phi": -60.0}, "meters": [%1, %2]})")
        .arg(ref, muc)
        .toUtf8();
}

// Radio levels good enough to pass: the uplink of -58 is above the limit of -65 named in the
// failure text. The row with a weak uplink does without these keys and gives its own, at -90.
const QString kHeard =
    QStringLiteral(R"(, "stations": [{"f_offset": 150, "aver_rssi": -58.0, "aver_dl_rssi": -71.0}])");

// Every measurement of the run, by name, with its verdict ("pass", "fail" or "" for none).
verdicts measures_of(const run_record& run) {
    // The map keeps one verdict for a name: if a measurement is repeated in a later step or within
    // one, the last one replaces those before it.
    verdicts out;
    for (const step_record& s : run.steps) {
        for (const measure& m : s.measures) {
            out.insert(m.name, m.result == measure::verdict::pass   ? QStringLiteral("pass")
                               : m.result == measure::verdict::fail ? QStringLiteral("fail")
                                                                    : QString());
        }
    }
    return out;
}

}  // namespace

// QTest keeps the columns of a data row as variants, so the enum has to be declared as a metatype
// before addColumn can use it.
Q_DECLARE_METATYPE(run_outcome)

// Whole calibrations on the virtual bench, each leaving the record expected in the station's store:
// its outcome, the step it failed at and why, and the measurements with their verdicts.
class tst_records_calibration : public QObject {
    Q_OBJECT

private slots:
    void run_records_data() {
        QTest::addColumn<QByteArray>("bench");
        QTest::addColumn<run_outcome>("outcome");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("server_record");
        // name -> verdict, each present in the record
        QTest::addColumn<verdicts>("measures");
        // These are the measurements that must be there, not the whole list: the run may hold
        // more, and a row with an empty map checks none.
        const verdicts passed_measures{
            {"UA", "pass"},      {"IA open", "pass"},         {"IA closed", "pass"}, {"UL RSSI", "pass"},
            {"DL RSSI", "pass"}, {"heartbeat age 7", "pass"}, {"f offset 7", "pass"}};
        QTest::newRow("passed") << bench_with(kHeard) << run_outcome::passed << QString() << QString() << true
                                << passed_measures;
        // The fault is added after the good radio keys, so nothing else is wrong with this meter.
        // The voltage passes first, then current flows with the relay open and the run ends in
        // that step, with no record on the server.
        QTest::newRow("current with the relay open")
            << bench_with(kHeard + R"(, "faults": ["current_relay_open"])") << run_outcome::failed
            << QStringLiteral("Тест реле")
            << QStringLiteral("Тест реле: Наличие тока фазы A при отключенном реле") << false
            << verdicts{{"UA", "pass"}, {"IA open", "fail"}};
        // No current through the meter: the plausibility check gives up in the analysis.
        QTest::newRow("no current through the meter")
            << bench_with(kHeard + R"(, "faults": ["no_current"])") << run_outcome::failed
            << QStringLiteral("Анализ и коррекция")
            << QStringLiteral("Анализ и коррекция: нет тока фазы А счетчика") << false << verdicts{};
        // Only the uplink differs from the passing setup. The downlink stays at -71 and must pass,
        // which shows that the two levels are judged apart. The reason is compared letter for
        // letter.
        QTest::newRow("weak uplink")
            << bench_with(R"(, "stations": [{"f_offset": 150, "aver_rssi": -90.0, "aver_dl_rssi": -71.0}])")
            << run_outcome::failed << QStringLiteral("Проверка радио")
            << QStringLiteral(
                   "Проверка радио: Низкий уровень UL_RSSI(менее -65). Возможно проблема с выходным "
                   "радиосигналом "
                   "счетчика либо с приемом базовой станции")
            << false << verdicts{{"UL RSSI", "fail"}, {"DL RSSI", "pass"}};
    }
    void run_records() {
        QFETCH(QByteArray, bench);
        QFETCH(run_outcome, outcome);
        QFETCH(QString, step);
        QFETCH(QString, reason);
        QFETCH(bool, server_record);
        QFETCH(verdicts, measures);
        calib_station st;
        QVERIFY(st.start_bench_object(bench, kStepsSeed, {}, steps_params()));
        run_recorder* rec = st.window->station()->recorder();
        QVERIFY(rec && rec->store());
        auto* strip = st.window->findChild<run_strip*>();
        QVERIFY(strip);
        qRegisterMetaType<run_record>();
        QSignalSpy ended(rec, &run_recorder::signal_run_ended);
        // Taken before the click, so the query below finds only the run this test started, even if
        // the store has older ones.
        const qint64 since = QDateTime::currentMSecsSinceEpoch();
        // The panels keep their places whatever the strip comes to say (at the size of a station's screen).
        st.window->resize(1280, 800);
        // The resize reaches the layout through events. Widths read before these are handled could
        // be the old ones, and the comparison at the end would mean nothing.
        QCoreApplication::processEvents();
        const int log_width = st.log->width();
        const int strip_width = strip->width();
        st.link->click_pushButton();
        // A whole calibration may take up to two minutes here. If it does not end, the lines of
        // the view are printed to show where it stopped.
        STATION_TRY_VERIFY2(!ended.isEmpty(), qPrintable(st.view_lines().join('\n')), 120000);
        // The record may be finished before the calibration itself is back at rest, so the test
        // waits for step 0 as well before it looks at the results.
        STATION_TRY_COMPARE(st.calib->current_step(), 0, 10000);

        const QList<run_record> stored = rec->store()->runs(since, record_period::all().to, true);
        QCOMPARE(stored.size(), 1);
        const run_record& r = stored.first();
        QCOMPARE(r.role, QStringLiteral("calibration"));
        QCOMPARE(r.station, 7u);
        QCOMPARE(r.modem, 1000002u);
        QCOMPARE(r.reference, 1000004u);
        QCOMPARE(r.family, QStringLiteral("0x34 трёхфазный"));
        QVERIFY(!r.operator_name.isEmpty());
        QVERIFY2(r.outcome == outcome, qPrintable(run_texts::outcome_name(r.outcome) + " at " +
                                                  r.failed_step_name + ": " + r.reason));
        // For a passed run the step name is left out of the comparison, whatever the record holds
        // there.
        QCOMPARE(r.outcome == run_outcome::passed ? QString() : r.failed_step_name, step);
        QCOMPARE(r.reason, reason);
        QCOMPARE(r.server_record, server_record);
        QVERIFY(r.ended >= r.started);
        QCOMPARE(r.steps.first().name, QStringLiteral("Старт"));
        // Each expected name is looked up first, so that a missing measurement is reported with
        // the names that were found and not as an empty verdict.
        const verdicts found = measures_of(r);
        for (auto it = measures.begin(); it != measures.end(); ++it) {
            QVERIFY2(found.contains(it.key()),
                     qPrintable(it.key() + " in " + QStringList(found.keys()).join(", ")));
            QCOMPARE(found.value(it.key()), it.value());
        }
        // Lets the window take in the final text before the widths are compared: a long failure
        // reason must not push the log or the strip to another size.
        QCoreApplication::processEvents();
        QCOMPARE(strip->width(), strip_width);
        QCOMPARE(st.log->width(), log_width);
        // The strip shows the end: a failure with its step and reason in words, the step marked.
        if (outcome == run_outcome::passed) {
            QCOMPARE(strip->verdict(), QStringLiteral("Годен"));
        } else {
            QCOMPARE(strip->verdict(), QStringLiteral("Брак\n") + reason);
            QVERIFY2(strip->step_texts().contains(QStringLiteral("✘ ") + step),
                     qPrintable(strip->step_texts().join('|')));
        }
        // The run must get through to its end, failed or not, without a message box.
        QVERIFY(st.watcher.boxes.isEmpty());
    }

    // The operator's cancel during the run: the record says so at the step it was in.
    void cancelled_by_the_operator() {
        calib_station st;
        QVERIFY(st.start_bench_object(bench_with(kHeard), kStepsSeed, {}, steps_params()));
        run_recorder* rec = st.window->station()->recorder();
        qRegisterMetaType<run_record>();
        QSignalSpy ended(rec, &run_recorder::signal_run_ended);
        const qint64 since = QDateTime::currentMSecsSinceEpoch();
        st.link->click_pushButton();
        // The cancel has to fall in a known step, as the record is expected to name it. The run is
        // therefore let on until the relay test has begun.
        STATION_TRY_COMPARE(st.calib->current_step(), int(calib_step::relay_test), 120000);
        // The button is locked for a while after a click. Restarting its timers with 0 ms makes
        // them fire at the next turn of the event loop, so the test need not sit out the lock.
        for (QTimer* lock : st.link->findChildren<QTimer*>(QStringLiteral("button_lock"))) {
            lock->start(0);
        }
        STATION_TRY_VERIFY(st.button->isEnabled(), 15000);
        // The same button that started the run now cancels it, so the click counts only once the
        // button is enabled again.
        st.link->click_pushButton();
        STATION_TRY_VERIFY(!ended.isEmpty(), 30000);
        const QList<run_record> stored = rec->store()->runs(since, record_period::all().to, true);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().outcome, run_outcome::cancelled);
        // A cancelled run names the step it was in, as a failed one does, but that step is marked
        // as stopped and not as failed.
        QCOMPARE(stored.first().failed_step_name, QStringLiteral("Тест реле"));
        QCOMPARE(stored.first().steps.last().result, step_result::stopped);
    }
};

// The station has a window with real widgets, so this test needs a full application object and not
// only a core one.
QTEST_MAIN(tst_records_calibration)

#include "tst_records_calibration.moc"
