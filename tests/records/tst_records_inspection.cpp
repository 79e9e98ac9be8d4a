/*
 * Drives complete inspections of a simulated meter and compares what the recorder stored with the
 * result expected. run_records_data() gives the meter, the serial number typed and the expected
 * record; run_records() builds a fresh otc_station for the row, sets the inputs, lets inspect()
 * run, then reads the store and the strip of the same window. The order matters: inputs go in
 * between start() and inspect(), and the store is read after inspect() has returned. The cancel
 * test takes the same path, with a press arranged beforehand.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "../inspection/otc_station.h"
#include "app/run_strip.h"
#include "records/record_period.h"
#include "records/record_store.h"
#include "records/run_recorder.h"

using namespace station_test;

namespace {

using verdicts = QMap<QString, QString>;

// Flattens the steps into one map by measure name, so a name that occurs in two steps keeps the
// verdict of the later one. A verdict that is neither pass nor fail becomes a null string, which
// Qt compares equal to the "" expected for "module state".
verdicts measures_of(const run_record& run) {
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

// QTest::addColumn and QFETCH carry values through the meta-type system, so the enum has to be
// declared here before the test class uses it as a column.
Q_DECLARE_METATYPE(run_outcome)

// Whole inspections on the virtual bench, each leaving the record expected in the station's store.
class tst_records_inspection : public QObject {
    Q_OBJECT

private slots:
    void run_records_data() {
        QTest::addColumn<QByteArray>("meter");
        QTest::addColumn<qint64>("typed");  // the serial number the operator types
        QTest::addColumn<run_outcome>("outcome");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("server_record");
        QTest::addColumn<verdicts>("measures");
        QTest::addColumn<bool>("module");  // the module check on: 2G
        // The measures column names the measures that must be present; others in the record are
        // not looked at. An empty step and reason belong to a passed run.
        QTest::newRow("passed") << meter_json("0x13") << qint64(3456789) << run_outcome::passed << QString()
                                << QString() << true
                                << verdicts{{"IA open", "pass"},
                                            {"IA closed", "pass"},
                                            {"serial number", "pass"}}
                                << false;
        QTest::newRow("current with the relay open")
            << meter_json("0x13", "0.0.6.7", 3456789, R"("faults": ["current_relay_open"])")
            << qint64(3456789) << run_outcome::failed << QStringLiteral("Тест реле: отключение")
            << QStringLiteral("Тест реле: отключение: Наличие тока фазы A при отключенном реле") << false
            << verdicts{{"IA open", "fail"}} << false;
        // The typed number is one below the meter's own 3456789. "IA closed" is still expected to
        // pass, which shows that the relay test had been recorded before the serial number stopped
        // the run.
        QTest::newRow("serial number typed wrong")
            << meter_json("0x13") << qint64(3456788) << run_outcome::failed
            << QStringLiteral("Серийный номер")
            << QStringLiteral("Серийный номер: Номер модема 3456789 не соответсвует серийному номеру 3456788")
            << false << verdicts{{"IA closed", "pass"}, {"serial number", "fail"}} << false;
        // The module's own text reads like the pass line: the record follows how the run ended, never
        // what its lines say.
        QTest::newRow("module text reads as the pass, serial number typed wrong")
            << meter_json("0x13", "0.0.6.7", 3456789,
                          QStringLiteral(R"("module": {"type": "2G", "text": "ОТК пройдено"})"))
            << qint64(3456788) << run_outcome::failed << QStringLiteral("Серийный номер")
            << QStringLiteral("Серийный номер: Номер модема 3456789 не соответсвует серийному номеру 3456788")
            << false << verdicts{{"module state", ""}, {"serial number", "fail"}} << true;
        // The typed number matches the meter, so the failure comes from the server check alone.
        // The empty map means that no measure is compared, not that the record must have none.
        QTest::newRow("meter the server does not know")
            << meter_json("0x13", "0.0.6.7", 777) << qint64(777) << run_outcome::failed
            << QStringLiteral("Проверка на сервере")
            << QStringLiteral("Проверка на сервере: Нет информации по модему") << false << verdicts{}
            << false;
    }
    void run_records() {
        QFETCH(QByteArray, meter);
        QFETCH(qint64, typed);
        QFETCH(run_outcome, outcome);
        QFETCH(QString, step);
        QFETCH(QString, reason);
        QFETCH(bool, server_record);
        QFETCH(verdicts, measures);
        QFETCH(bool, module);
        otc_station st;
        QVERIFY(st.start(meter));
        // The widgets must be set before inspect() for the module check to belong to this run;
        // without this block the "module state" measure of the fourth row would not be asked for.
        if (module) {
            st.find<QCheckBox>("checkBox_module")->setChecked(true);
            st.find<QComboBox>("comboBox_module")->setCurrentIndex(0);
            st.find<QLineEdit>("lineEdit_apn")->setText(QStringLiteral("internet"));
        }
        st.typed_serial = typed;
        run_recorder* rec = st.window->station()->recorder();
        QVERIFY(rec && rec->store());
        auto* strip = st.window->findChild<run_strip*>();
        QVERIFY(strip);
        // Taken before the run begins, so the run falls inside the period queried below.
        const qint64 since = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(st.inspect());

        const QList<run_record> stored = rec->store()->runs(since, record_period::all().to, true);
        // One inspection must leave exactly one record. QCOMPARE leaves the function on a
        // mismatch, so first() is not reached with an empty list.
        QCOMPARE(stored.size(), 1);
        const run_record& r = stored.first();
        QCOMPARE(r.role, QStringLiteral("inspection"));
        QCOMPARE(r.station, 7u);  // the base-station number of the settings file
        QVERIFY(!r.operator_name.isEmpty());
        QCOMPARE(r.modem, st.modem());
        QCOMPARE(r.family, QStringLiteral("0x13 однофазный"));
        QCOMPARE(r.outcome, outcome);
        // For a passed run the left side is an empty string whatever the record holds; the stored
        // step name is compared for the failing rows.
        QCOMPARE(r.outcome == run_outcome::passed ? QString() : r.failed_step_name, step);
        QCOMPARE(r.reason, reason);
        QCOMPARE(r.server_record, server_record);
        QCOMPARE(r.steps.first().name, QStringLiteral("Проверка на сервере"));
        const verdicts found = measures_of(r);
        for (auto it = measures.begin(); it != measures.end(); ++it) {
            // The presence check has to come first: value() gives an empty string for a missing
            // name, which would equal the "" expected for "module state" and hide the gap.
            QVERIFY2(found.contains(it.key()),
                     qPrintable(it.key() + " in " + QStringList(found.keys()).join(", ")));
            QCOMPARE(found.value(it.key()), it.value());
        }
        // The strip must tell the operator the same as the record. For meter 777 that is "Брак", a
        // line break, then "Проверка на сервере: Нет информации по модему".
        QCOMPARE(strip->verdict(), outcome == run_outcome::passed ? QStringLiteral("Годен")
                                                                  : QStringLiteral("Брак\n") + reason);
        // A passed run left no step "not yet reached": each one ran, or is marked as skipped.
        if (outcome == run_outcome::passed) {
            for (const QString& text : strip->step_texts()) {
                QVERIFY2(
                    text.startsWith(QStringLiteral("✔ ")) || (text.startsWith(QStringLiteral("– ")) &&
                                                              text.endsWith(QStringLiteral(" (пропущен)"))),
                    qPrintable(strip->step_texts().join('|')));
            }
        }
    }

    // The operator's cancel while the station waits for the terminal-cover seal.
    void cancelled_by_the_operator() {
        otc_station st;
        QVERIFY(st.start(meter_json("0x39")));
        run_recorder* rec = st.window->station()->recorder();
        const qint64 since = QDateTime::currentMSecsSinceEpoch();
        st.typed_serial = st.modem();
        // The press depends on the second EF0F04 in commands(), not on a delay, so the speed of
        // the machine does not move the cancel to another step. It is set up before inspect(),
        // since the checks that follow expect the run to be over.
        st.when([&] { return st.commands().count("EF0F04") >= 2; }, [&] { st.press(); });
        QVERIFY(st.inspect());
        const QList<run_record> stored = rec->store()->runs(since, record_period::all().to, true);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().outcome, run_outcome::cancelled);
        // A cancelled run uses failed_step_name too, for the step at which it was stopped.
        QCOMPARE(stored.first().failed_step_name, QStringLiteral("Пломба"));
        QCOMPARE(stored.first().steps.last().result, step_result::stopped);
    }
};

// The tests work with a window and its widgets, which need a GUI application object; the guiless
// main used by tests without widgets would not provide one.
QTEST_MAIN(tst_records_inspection)

#include "tst_records_inspection.moc"
