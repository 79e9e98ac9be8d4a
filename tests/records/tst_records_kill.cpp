#include <QElapsedTimer>
#include <QProcess>

#include <QTemporaryDir>
#include <QTest>
#include "child_process.h"

#include "records/record_period.h"
#include "records/record_store.h"
#include "records/run_recorder.h"
#include "records/station_records.h"

// A station killed (SIGKILL) during a run: at the next start the run shows as interrupted, with every
// step that had ended and the runs before it as they were; only the running step is lost.
class tst_records_kill : public QObject {
    Q_OBJECT

private slots:
    void killed_during_a_run() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("station.records.sqlite"));
        child_process child;
        child.start(QStringLiteral(TARVEL_RECORDS_CHILD), {file});
        QVERIFY(child.waitForStarted(10000));
        QByteArray said;
        QElapsedTimer waited;
        waited.start();
        while (!said.contains("running") && child.state() == QProcess::Running && waited.elapsed() < 20000) {
            child.waitForReadyRead(200);
            said += child.readAllStandardOutput();
        }
        QVERIFY2(said.contains("running"), child.readAllStandardError().constData());
        QCOMPARE(child.state(), QProcess::Running);
        child.kill();
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        QString message;
        std::unique_ptr<run_recorder> rec(
            station_records::open(file, 730, QDateTime::currentMSecsSinceEpoch(), nullptr, &message));
        QVERIFY2(message.isEmpty(), qPrintable(message));
        const record_period all = record_period::all();
        const QList<run_record> runs = rec->store()->runs(all.from, all.to, true);
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(0).modem, 1000001u);
        QCOMPARE(runs.at(0).outcome, run_outcome::passed);
        QVERIFY(runs.at(0).server_record);
        QCOMPARE(runs.at(0).steps.size(), 1);

        const run_record& killed = runs.at(1);
        QCOMPARE(killed.modem, 1000002u);
        QCOMPARE(killed.outcome, run_outcome::interrupted);
        QCOMPARE(killed.failed_step_name, QStringLiteral("Измерение"));
        QCOMPARE(killed.steps.size(), 2);
        QCOMPARE(killed.steps.at(1).number, 5);
        QCOMPARE(killed.steps.at(1).measures.size(), 1);
        QCOMPARE(killed.steps.at(1).measures.first().value, QStringLiteral("230.1"));
        QCOMPARE(killed.ended, killed.steps.at(1).ended);
    }
};

QTEST_GUILESS_MAIN(tst_records_kill)

#include "tst_records_kill.moc"
