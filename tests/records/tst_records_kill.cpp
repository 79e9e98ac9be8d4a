/*
 * Kills a real child process in the middle of a run and examines the store file it leaves. The
 * data function makes a row for each step of both plans; the test starts the child with the file,
 * the role and the step index, waits until it prints "running", kills it and opens the same file
 * in this process. The opening must come after the child's death, because the checks expect the
 * unfinished run to be closed as interrupted by then.
 */
#include <QElapsedTimer>
#include <QProcess>

#include <QTemporaryDir>
#include <QTest>
#include "child_process.h"

#include "records/record_period.h"
#include "records/record_store.h"
#include "records/run_recorder.h"
#include "records/station_records.h"
#include "station/step_labels.h"

// A station killed (SIGKILL) during a run, in each step of both roles: at the next start the run shows
// as interrupted at the step that was running, with every step before it as it ended, and the run before
// it as it was.
class tst_records_kill : public QObject {
    Q_OBJECT

private slots:
    void killed_during_a_step_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("cut");
        for (const char* role : {"calibration", "inspection"}) {
            const auto plan = QLatin1String(role) == QLatin1String("inspection") ? step_labels::inspection()
                                                                                 : step_labels::calibration();
            // The row carries the index in the plan, not the step number; the number is the first
            // member of the pair and the name is the second.
            for (int i = 0; i < plan.size(); ++i) {
                QTest::addRow("%s: %s", role, plan.at(i).second.toUtf8().constData())
                    << QString::fromLatin1(role) << i;
            }
        }
    }

    void killed_during_a_step() {
        QFETCH(QString, role);
        QFETCH(int, cut);
        const auto plan =
            role == QLatin1String("inspection") ? step_labels::inspection() : step_labels::calibration();
        // Declared before the child and the recorder, so the folder is removed after both objects
        // have been destroyed.
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("station.records.sqlite"));
        child_process child;
        child.start(QStringLiteral(TARVEL_RECORDS_CHILD), {file, role, QString::number(cut)});
        QVERIFY(child.waitForStarted(10000));
        QByteArray said;
        QElapsedTimer waited;
        waited.start();
        // Output is gathered across reads because the word may arrive in pieces. The loop also
        // ends when the child exits or after 20 seconds, and the checks below tell these cases
        // apart.
        while (!said.contains("running") && child.state() == QProcess::Running && waited.elapsed() < 20000) {
            child.waitForReadyRead(200);
            said += child.readAllStandardOutput();
        }
        QVERIFY2(said.contains("running"), child.readAllStandardError().constData());
        QCOMPARE(child.state(), QProcess::Running);
        // On Unix this is SIGKILL: no destructor or handler of the child runs, so the file holds
        // just what had been written by then.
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
        QCOMPARE(killed.failed_step_name, plan.at(cut).second);
        QCOMPARE(killed.failed_step, plan.at(cut).first);
        // Steps after the cut are absent. With cut = 2 the record has three steps: indexes 0 and 1
        // done, with one measure each, and index 2 stopped.
        QCOMPARE(killed.steps.size(), cut + 1);
        for (int i = 0; i < cut; ++i) {
            QCOMPARE(killed.steps.at(i).number, plan.at(i).first);
            QCOMPARE(killed.steps.at(i).result, step_result::done);
            QCOMPARE(killed.steps.at(i).measures.size(), 1);
            QCOMPARE(killed.steps.at(i).measures.first().value, QStringLiteral("230.1"));
        }
        QCOMPARE(killed.steps.at(cut).result, step_result::stopped);
        // The run is expected to end when the cut step started, not at the later time when the
        // store was opened again.
        QCOMPARE(killed.ended, killed.steps.at(cut).started);
    }
};

QTEST_GUILESS_MAIN(tst_records_kill)

#include "tst_records_kill.moc"
