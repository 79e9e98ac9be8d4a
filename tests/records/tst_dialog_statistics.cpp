#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include "app/dialog_statistics.h"
#include "records/record_report.h"
#include "records/record_store.h"

namespace {

qint64 at(int day, int hour) {
    return QDateTime(QDate(2026, 3, day), QTime(hour, 0)).toMSecsSinceEpoch();
}

// Runs on March 2 (two passed, one failed at the relay) and March 9 (one passed).
bool fill(record_store* store) {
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
        if (!store->begin_run(&r)) {
            return false;
        }
        r.ended = r.started + h.seconds * 1000;
        r.outcome = h.passed ? run_outcome::passed : run_outcome::failed;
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
        QTest::newRow("today") << 0 << 3 << QStringLiteral("66.7 %");
        QTest::newRow("this shift") << 1 << 3 << QStringLiteral("66.7 %");
        QTest::newRow("7 days") << 2 << 1 << QStringLiteral("100.0 %");
        QTest::newRow("30 days") << 3 << 4 << QStringLiteral("75.0 %");
        QTest::newRow("from-to") << 4 << 0 << QStringLiteral("0.0 %");
    }
    void periods() {
        QFETCH(int, choice);
        QFETCH(int, runs);
        QFETCH(QString, yield);
        QTemporaryDir dir;
        record_store store;
        QCOMPARE(store.open(dir.filePath(QStringLiteral("r.sqlite"))), record_store::status::ok);
        QVERIFY(fill(&store));
        dialog_statistics view(&store);
        // "Now" is March 2, 12:00 for today and the shift, March 12 for the 7 and 30 days.
        const QDateTime now = choice <= 1 ? QDateTime(QDate(2026, 3, 2), QTime(12, 0))
                                          : QDateTime(QDate(2026, 3, 12), QTime(12, 0));
        view.set_now([now] { return now; });
        view.findChild<QDateEdit*>(QStringLiteral("dateEdit_from"))->setDate(QDate(2026, 3, 3));
        view.findChild<QDateEdit*>(QStringLiteral("dateEdit_to"))->setDate(QDate(2026, 3, 8));
        view.findChild<QComboBox*>(QStringLiteral("comboBox_period"))->setCurrentIndex(choice);
        view.slot_refresh();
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
        QCOMPARE(lines.size(), runs + 1);
        QCOMPARE(lines.first(), record_report::csv_header());
    }
};

QTEST_MAIN(tst_dialog_statistics)

#include "tst_dialog_statistics.moc"
