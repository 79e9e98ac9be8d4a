/*
 * Drives the statistics dialog over a temporary record store filled with a few runs on fixed
 * dates. The clock given to the dialog is fixed too, so periods counted back from today select the
 * same runs on whatever day the test is run. One test goes through the period choices, comparing
 * date fields, labels, figures and the exported file; the other follows a failed run from its list
 * row to its detail text. Widgets are found by object name, so renaming one in the dialog breaks
 * these tests.
 */
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include "app/run_list_panel.h"

#include "app/dialog_statistics.h"
#include "records/record_report.h"
#include "records/record_store.h"

namespace {

// Milliseconds since the epoch for a full hour of a March 2026 day, in local time like the
// dialog's date fields and the times expected in the list.
qint64 at(int day, int hour) {
    return QDateTime(QDate(2026, 3, day), QTime(hour, 0)).toMSecsSinceEpoch();
}

// Runs on March 2 (two passed, one failed at the relay) and March 9 (one passed).
bool fill(record_store* store) {
    // March 2 gives a yield of 2 out of 3, or 66.7 %; with March 9 it is 3 out of 4, or 75.0 %.
    // The differing durations let the median show which runs were taken.
    const struct {
        int day;
        int hour;
        int seconds;
        bool passed;
    } runs[] = {{2, 9, 60, true}, {2, 10, 80, true}, {2, 11, 30, false}, {9, 9, 70, true}};
    for (const auto& h : runs) {
        run_record r;
        r.role = QStringLiteral("calibration");
        r.started = at(h.day, h.hour);
        // Takes a pointer because the store may fill in the record; the same record is then
        // completed and passed to save_run().
        if (!store->begin_run(&r)) {
            return false;
        }
        // Times are in milliseconds: 80 seconds adds 80000.
        r.ended = r.started + h.seconds * 1000;
        r.outcome = h.passed ? run_outcome::passed : run_outcome::failed;
        // Failed runs get a step name but no reason, which run_list_and_detail() relies on for a
        // row showing the step alone.
        r.failed_step_name = h.passed ? QString() : QStringLiteral("Тест реле");
        if (!store->save_run(r)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The statistics view shows the figures of the period chosen and exports that period's runs.
class tst_dialog_statistics : public QObject {
    Q_OBJECT

private slots:
    void periods_data() {
        QTest::addColumn<int>("choice");  // the period box's index
        QTest::addColumn<int>("runs");
        QTest::addColumn<QString>("yield");
        QTest::addColumn<QString>("median");
        // The days the date fields show: those of the period chosen.
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        // The date fields take whole days, so a period within one day has the same date in both.
        QTest::newRow("today") << 0 << 3 << QStringLiteral("66.7 %") << QStringLiteral("60.0 с")
                               << QDate(2026, 3, 2) << QDate(2026, 3, 2);
        QTest::newRow("this shift") << 1 << 3 << QStringLiteral("66.7 %") << QStringLiteral("60.0 с")
                                    << QDate(2026, 3, 2) << QDate(2026, 3, 2);
        // Seven days back from March 12 is March 5, which leaves out the March 2 runs and keeps
        // the one of March 9.
        QTest::newRow("7 days") << 2 << 1 << QStringLiteral("100.0 %") << QStringLiteral("70.0 с")
                                << QDate(2026, 3, 5) << QDate(2026, 3, 12);
        // February 2026 has 28 days, so 30 days back from March 12 is February 10.
        QTest::newRow("30 days") << 3 << 4 << QStringLiteral("75.0 %") << QStringLiteral("70.0 с")
                                 << QDate(2026, 2, 10) << QDate(2026, 3, 12);
        // An empty period has no yield and no cycle time, not zero ones.
        QTest::newRow("from-to, empty")
            << 4 << 0 << QStringLiteral("нет данных") << QStringLiteral("нет данных") << QDate(2026, 3, 3)
            << QDate(2026, 3, 8);
    }
    void periods() {
        QFETCH(int, choice);
        QFETCH(int, runs);
        QFETCH(QString, yield);
        QFETCH(QString, median);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QTemporaryDir dir;
        // Declared after the folder and before the view, so destruction runs in reverse: the view
        // goes first, then the store it points to, then the folder with the database file.
        record_store store;
        QCOMPARE(store.open(dir.filePath(QStringLiteral("r.sqlite"))), record_store::status::ok);
        QVERIFY(fill(&store));
        dialog_statistics view(&store);
        // "Now" is March 2, 12:00 for today and the shift, March 12 for the 7 and 30 days.
        const QDateTime now = choice <= 1 ? QDateTime(QDate(2026, 3, 2), QTime(12, 0))
                                          : QDateTime(QDate(2026, 3, 12), QTime(12, 0));
        // Set before a period is chosen, so the dates are worked out from the fixed time and not
        // from the real one.
        view.set_now([now] { return now; });
        auto* from_field = view.findChild<QDateEdit*>(QStringLiteral("dateEdit_from"));
        auto* to_field = view.findChild<QDateEdit*>(QStringLiteral("dateEdit_to"));
        view.findChild<QComboBox*>(QStringLiteral("comboBox_period"))->setCurrentIndex(choice);
        // March 3 to 8 lies directly between the days that have runs, so a bound one day too wide
        // would bring in a run and fail the row.
        if (choice == 4) {
            from_field->setDate(QDate(2026, 3, 3));
            to_field->setDate(QDate(2026, 3, 8));
        }
        // Choosing the index a combo box already has emits no change signal, so the refresh is
        // asked for explicitly.
        view.slot_refresh();
        QCOMPARE(from_field->date(), from);
        QCOMPARE(to_field->date(), to);
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("label_median"))->text(), median);
        view.show();
        QCOMPARE(view.figures().runs, runs);
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("label_runs"))->text(), QString::number(runs));
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("label_yield"))->text(), yield);

        const QString csv = dir.filePath(QStringLiteral("out.csv"));
        QString error;
        QVERIFY2(view.export_csv(csv, &error), qPrintable(error));
        QFile f(csv);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // One line per run plus the header; an empty period still exports the header. The empty
        // part after a final line break is skipped.
        QCOMPARE(lines.size(), runs + 1);
        QCOMPARE(lines.first(), record_report::csv_header());
    }

    // The period's runs, newest first, and the detail of the one the engineer picks: its steps, their
    // times, the measurements against reference and limits with their verdicts, and the reason.
    void run_list_and_detail() {
        QTemporaryDir dir;
        record_store store;
        QCOMPARE(store.open(dir.filePath(QStringLiteral("r.sqlite"))), record_store::status::ok);
        QVERIFY(fill(&store));
        run_record r;
        r.role = QStringLiteral("calibration");
        r.modem = 1234567;
        r.family = QStringLiteral("0x39 трёхфазный");
        // 11:01 is one minute after the last run of fill() on that day, which puts this run in row
        // 0 of the newest-first list.
        r.started = at(2, 11) + 60000;
        QVERIFY(store.begin_run(&r));
        step_record st;
        st.number = 7;
        st.name = QStringLiteral("Тест реле");
        // From 1 s to 9 s after the run's start, shown in the detail as "11:01:01, 8.0 с".
        st.started = r.started + 1000;
        st.ended = r.started + 9000;
        st.result = step_result::failed;
        // The last argument is the limit: 0.3 is above 0.1 and gets "брак", while 0.01 and 0.02
        // are within it and get "годен". One step thus shows both verdicts.
        st.measures = measure::relay_open(0.3, 0.01, 0.02, 0.1);
        r.steps << st;
        // The index is the step's place in r.steps, so the step has to be appended first.
        QVERIFY(store.save_step(r, 0));
        r.ended = st.ended;
        r.outcome = run_outcome::failed;
        r.failed_step = 7;
        r.failed_step_name = st.name;
        // The station's reasons often name the step already: it is shown once.
        r.reason = QStringLiteral("Тест реле: Ошибка отключения реле");
        QVERIFY(store.save_run(r));

        dialog_statistics view(&store);
        view.set_now([] { return QDateTime(QDate(2026, 3, 2), QTime(12, 0)); });
        view.show();
        QTableWidget* list = view.runs()->list();
        // Three runs from fill() and the one added here; the March 9 run lies after the fixed
        // "now" and is not listed.
        QCOMPARE(list->rowCount(), 4);
        QCOMPARE(list->item(0, 1)->text(), QStringLiteral("1234567"));
        // The family is shown without its leading code; the detail page is checked for the same
        // below.
        QCOMPARE(list->item(0, 2)->text(), QStringLiteral("трёхфазный"));
        QCOMPARE(list->item(0, 4)->text(), QStringLiteral("Тест реле: Ошибка отключения реле"));
        // The 11:00 run has no stored reason, so its row falls back to the failed step's name.
        QCOMPARE(list->item(1, 4)->text(), QStringLiteral("Тест реле"));
        QCOMPARE(list->item(3, 0)->text(), QStringLiteral("2026-03-02 09:00:00"));

        // Making a cell current is what fills the detail pane read on the next line.
        list->setCurrentCell(0, 0);
        const QString page = view.runs()->detail()->toPlainText();
        for (const char* part :
             {"1234567", "трёхфазный", "Тест реле", "11:01:01, 8.0 с", "отказ", "IA open", "0.3", "<= 0.1",
              "IB open", "0.01", "брак", "годен", "Ошибка отключения реле"}) {
            QVERIFY2(page.contains(QString::fromUtf8(part)), part);
        }
        QVERIFY2(!page.contains(QStringLiteral("0x39")), qPrintable(page));
        // Together with the check below, this catches both a reason printed twice and a step name
        // put before a reason that already starts with it.
        QCOMPARE(page.count(QStringLiteral("Ошибка отключения реле")), 1);
        QVERIFY2(!page.contains(QStringLiteral("Тест реле: Тест реле")), qPrintable(page));

        // A period without runs says so.
        view.findChild<QComboBox*>(QStringLiteral("comboBox_period"))->setCurrentIndex(4);
        // No refresh is called here: changing the fields must by itself empty the list and replace
        // the detail of the run picked before.
        view.findChild<QDateEdit*>(QStringLiteral("dateEdit_from"))->setDate(QDate(2026, 3, 3));
        view.findChild<QDateEdit*>(QStringLiteral("dateEdit_to"))->setDate(QDate(2026, 3, 8));
        QCOMPARE(list->rowCount(), 0);
        QVERIFY(view.runs()->detail()->toPlainText().contains(QStringLiteral("нет данных")));
    }
};

// The dialog is made of widgets, which need a full QApplication; the GUI-less main would not do.
QTEST_MAIN(tst_dialog_statistics)

#include "tst_dialog_statistics.moc"
