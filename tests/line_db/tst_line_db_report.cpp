/*
 * Runs are written into one record store file per station, forwarded into a PostgreSQL cluster
 * under each station's own login, and read back as reports over a separate reader login.
 * initTestCase() does this once and leaves the reader connection open for the report tests, which
 * only read and so do not depend on each other's order. The expected figures follow by hand from
 * the eight runs added there, so changing one run shifts counts, yields and percentiles in several
 * tests. command_line() checks option parsing without the database, and station_executable()
 * starts the built program against the same cluster.
 */
#include <QDateTime>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"
#include "config/station_command_line.h"
#include "line_db/line_db_connection.h"
#include "line_db/line_db_forwarder.h"
#include "line_db/line_db_report.h"
#include "line_db_cluster.h"
#include "records/record_store.h"
#include "records/run_record.h"

namespace {

constexpr qint64 kDay = 86400000;
// Fixed, so that the ages of the runs come out the same on whatever day the test is run;
// trace_gaps() is handed this value as the present time.
const qint64 kNow = QDateTime(QDate(2026, 12, 19), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();

// One run of a meter: its steps each with one measurement, the last failed when the run fails.
bool add_run(record_store& store, const QString& role, quint32 modem, qint64 started, run_outcome outcome,
             int seconds, const QString& family = QStringLiteral("single-phase")) {
    run_record r;
    r.role = role;
    // These numbers come back in the history's headings, as "station st_cal (11)" and "station
    // st_otc (21)".
    r.station = role == QLatin1String(run_texts::calibration) ? 11 : 21;
    r.modem = modem;
    r.family = family;
    r.started = started;
    // The order matters: the run is begun first, then each step is saved against it, and
    // save_run() closes it with its end and outcome.
    if (!store.begin_run(&r)) {
        return false;
    }
    const QStringList names = role == QLatin1String(run_texts::calibration)
                                  ? QStringList{QStringLiteral("Поиск эталона"), QStringLiteral("Коррекция")}
                                  : QStringList{QStringLiteral("Пломба"), QStringLiteral("Реле")};
    for (int i = 0; i < names.size(); ++i) {
        step_record s;
        s.number = i + 1;
        s.name = names.at(i);
        s.started = started + i * 1000;
        s.ended = s.started + 1000;
        // Only the last step can fail, so a failed calibration has "Поиск эталона" done and
        // "Коррекция" failed.
        const bool fails = outcome == run_outcome::failed && i == names.size() - 1;
        s.result = fails ? step_result::failed : step_result::done;
        // The failing value 0.9 lies outside -0.5..0.5. The passing one is judged by its delta:
        // 100.1 against 100.0 gives 0.1, inside the same limits.
        s.measures << (fails ? measure::within(QStringLiteral("dP"), 0.9, -0.5, 0.5)
                             : measure::against(QStringLiteral("P"), 100.1, 100.0, 0.1, 0.5));
        r.steps << s;
        // The step has to be in r.steps before this call, because it is passed as an index into
        // the run.
        if (!store.save_step(r, i)) {
            return false;
        }
    }
    // The duration is set apart from the steps, which always take two seconds together. The
    // reports' cycle times follow this value: 60 gives a run of 60.0 s.
    r.ended = started + seconds * 1000;
    r.outcome = outcome;
    if (outcome == run_outcome::failed) {
        // An index from zero, so 1 here, while the same step carries number 2 because step numbers
        // start at one.
        r.failed_step = names.size() - 1;
        r.failed_step_name = names.last();
        r.reason = QStringLiteral("dP out of limits");
    }
    return store.save_run(r);
}

bool forward(line_db_cluster& pg, const QString& login, const QString& file, QString* error) {
    // The cluster keeps a login's password file in its folder under the login's name, so the login
    // alone is enough to find it.
    const QString password_file = pg.folder() + QLatin1Char('/') + login + QStringLiteral(".password");
    line_db_forwarder::options o;
    o.conninfo = pg.conninfo(login);
    o.password_file = password_file;
    o.records_file = file;
    line_db_forwarder f(o);
    return f.forward_all(error);
}

}  // namespace

// The line's reports over two stations' runs forwarded to a real PostgreSQL: a meter's history, the
// figures by station, role, position and family, and the meters that skipped a station.
class tst_line_db_report : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(pg.start(), qPrintable(pg.error()));
        QVERIFY(!pg.add_station(QStringLiteral("st_cal"), QStringLiteral("pc")).isEmpty());
        QVERIFY(!pg.add_station(QStringLiteral("st_otc"), QStringLiteral("po")).isEmpty());
        // The false leaves the login without the rights of a station; what it may read comes from
        // the role granted next.
        reader_password = pg.add_station(QStringLiteral("reader"), QStringLiteral("pr"), false);
        QVERIFY(pg.sql({QStringLiteral("GRANT tarvel_line_reader TO reader")}));
        const QString cal = dir.filePath(QStringLiteral("cal.sqlite"));
        const QString otc = dir.filePath(QStringLiteral("otc.sqlite"));
        {
            // The block ends the lifetime of both stores before forward() is given their files.
            record_store c;
            record_store o;
            QCOMPARE(c.open(cal), record_store::status::ok);
            QCOMPARE(o.open(otc), record_store::status::ok);
            const QString calibration = QLatin1String(run_texts::calibration);
            const QString inspection = QLatin1String(run_texts::inspection);
            // 100: calibrated (failed once, then passed) and inspected; the meter of the history.
            QVERIFY(add_run(c, calibration, 100, kNow - 3 * kDay, run_outcome::failed, 50));
            QVERIFY(add_run(c, calibration, 100, kNow - 3 * kDay + 3600000, run_outcome::passed, 60));
            QVERIFY(add_run(o, inspection, 100, kNow - 2 * kDay, run_outcome::passed, 30));
            // 101: inspected without a calibration.
            QVERIFY(add_run(o, inspection, 101, kNow - 2 * kDay + 60000, run_outcome::passed, 32));
            // 102: calibrated and passed ten days ago, never inspected.
            QVERIFY(add_run(c, calibration, 102, kNow - 10 * kDay, run_outcome::passed, 70,
                            QStringLiteral("three-phase")));
            // 103: its calibration failed, it was inspected all the same.
            QVERIFY(add_run(c, calibration, 103, kNow - 4 * kDay, run_outcome::failed, 40));
            QVERIFY(add_run(o, inspection, 103, kNow - 1 * kDay, run_outcome::failed, 20));
            // 104: calibrated yesterday, its days to the inspection not over yet.
            QVERIFY(add_run(c, calibration, 104, kNow - 1 * kDay, run_outcome::passed, 80));
        }
        QString error;
        QVERIFY2(forward(pg, QStringLiteral("st_cal"), cal, &error), qPrintable(error));
        QVERIFY2(forward(pg, QStringLiteral("st_otc"), otc, &error), qPrintable(error));
        // Opened after the forwarding and kept for all the report tests; reader_password is the
        // path of a password file, not the password.
        QVERIFY2(reader.open(line_db_login::of(pg.conninfo(QStringLiteral("reader")), reader_password)),
                 qPrintable(reader.error()));
    }

    void history() {
        QSqlDatabase db = reader.db();
        QString out;
        QString error;
        QVERIFY2(line_db_report::history(db, 100, false, &out, &error), qPrintable(error));
        QVERIFY2(out.startsWith(QStringLiteral("meter 100: 3 runs in the line database\n")), qPrintable(out));
        // In the order they started, across both stations, each with its steps and measurements.
        const int failed_cal = out.indexOf(QLatin1String("calibration  station st_cal (11)"));
        // Both calibrations have the same heading, so the second search starts one character past
        // the first match.
        const int passed_cal = out.indexOf(QLatin1String("calibration  station st_cal (11)"), failed_cal + 1);
        const int otc = out.indexOf(QLatin1String("inspection  station st_otc (21)"));
        // indexOf() gives -1 for a heading that is missing, and a -1 in any of the three places
        // breaks this chain.
        QVERIFY2(failed_cal >= 0 && failed_cal < passed_cal && passed_cal < otc, qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("failed at Коррекция: dP out of limits")), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("    P = 100.1 against 100 (delta 0.1) [-0.5..0.5] pass\n")),
                 qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("    dP = 0.9 [-0.5..0.5] fail\n")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("  step 2 Реле: done\n")), qPrintable(out));

        QVERIFY2(line_db_report::history(db, 100, true, &out, &error), qPrintable(error));
        // Three runs of two steps with one measurement each give the 6.
        QCOMPARE(out.count(QLatin1Char('\n')), 1 + 6);  // the header and a line per measurement
        // A meter nobody has seen is no error: the call succeeds and reports zero runs.
        QVERIFY2(line_db_report::history(db, 999, false, &out, &error), qPrintable(error));
        QCOMPARE(out, QStringLiteral("meter 999: 0 runs in the line database\n"));
    }

    void line_report_data() {
        // by,key,runs,passed,yield,median,p90 as the CSV has it; the cycle times are the passed runs'
        // at their nearest rank.
        QTest::addColumn<QString>("row");
        // 5 of 8 runs passed, 62.5 %. The passed times in order are 30, 32, 60, 70 and 80 s: the
        // median is rank 3 (2.5 rounded up), 60, and the 90th percentile rank 5 (4.5 rounded up),
        // 80.
        QTest::newRow("the line") << "line,all,8,5,62.5,60.0,80.0";
        QTest::newRow("calibration station") << "station,st_cal,5,3,60.0,70.0,80.0";
        // With two passed times, 30 and 32, the median is rank 1 and not their mean of 31.
        QTest::newRow("inspection station") << "station,st_otc,3,2,66.7,30.0,32.0";
        QTest::newRow("by role") << "role,inspection,3,2,66.7,30.0,32.0";
        // add_run() sets no position, so all eight runs gather under "-".
        QTest::newRow("without a position") << "position,-,8,5,62.5,60.0,80.0";
        QTest::newRow("by family") << "family,three-phase,1,1,100.0,70.0,70.0";
        // The two failures are the first calibration of meter 100 and that of 103; the columns
        // after the count stay empty for this kind of row.
        QTest::newRow("failures by step") << "failed_step,calibration/Коррекция,2,,,,";
    }
    void line_report() {
        QFETCH(QString, row);
        QSqlDatabase db = reader.db();
        QString out;
        QString error;
        QVERIFY2(line_db_report::line(db, record_period::all(), true, &out, &error), qPrintable(error));
        QVERIFY2(out.split(QLatin1Char('\n')).contains(row), qPrintable(out));
        // A period holds the runs started in it only.
        const QDate day = QDateTime::fromMSecsSinceEpoch(kNow - 10 * kDay).date();
        // Both ends of the period are the same day and still take in the run started on it: only
        // meter 102's calibration is that old.
        QVERIFY2(line_db_report::line(db, record_period::between(day, day), true, &out, &error),
                 qPrintable(error));
        // Matched as the start of a row, since the cycle times follow on the same line.
        QVERIFY2(out.contains(QLatin1String("line,all,1,1,100.0")), qPrintable(out));
    }

    void trace_gaps() {
        QSqlDatabase db = reader.db();
        QString out;
        QString error;
        // Seven days to the inspection: meter 102, calibrated ten days ago, is overdue, while 104,
        // calibrated one day ago, still has time.
        QVERIFY2(line_db_report::trace_gaps(db, record_period::all(), 7, kNow, true, &out, &error),
                 qPrintable(error));
        QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.takeFirst(), QStringLiteral("gap,modem,at,runs"));
        QStringList gaps;
        for (const QString& l : lines) {
            // Keeps the gap and the modem and drops the time and the number of runs.
            gaps << l.section(QLatin1Char(','), 0, 1);
        }
        // Meter 103 is listed because a failed calibration does not count as one. Meter 100 has a
        // passed calibration and a later inspection, so it is in neither group. The order is
        // checked as well.
        QCOMPARE(gaps, QStringList({QStringLiteral("inspected_not_calibrated,101"),
                                    QStringLiteral("inspected_not_calibrated,103"),
                                    QStringLiteral("calibrated_not_inspected,102")}));
        // With a day to the inspection, yesterday's calibration is a gap too.
        QVERIFY2(line_db_report::trace_gaps(db, record_period::all(), 0, kNow, true, &out, &error),
                 qPrintable(error));
        // The limit passed here is 0 days, which a calibration one day old has already exceeded.
        QVERIFY2(out.contains(QLatin1String("calibrated_not_inspected,104")), qPrintable(out));
    }

    void command_line_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("line_command");
        QTest::addColumn<bool>("error");
        QTest::newRow("the line report") << QStringList{"--report", "--line", "--csv"} << true << false;
        QTest::newRow("a station's report") << QStringList{"--report"} << false << false;
        QTest::newRow("history") << QStringList{"--history", "100"} << true << false;
        // The two flags are independent: a bad value still leaves it a line database command, with
        // an error to report.
        QTest::newRow("history of no number") << QStringList{"--history", "x1"} << true << true;
        QTest::newRow("gaps in days") << QStringList{"--trace-gaps", "--days", "3"} << true << false;
        QTest::newRow("gaps in no days") << QStringList{"--trace-gaps", "--days", "-3"} << true << true;
        QTest::newRow("migrate") << QStringList{"--line-db-migrate", "--line-db", "host=db"} << true << false;
        QTest::newRow("forward") << QStringList{"--line-db-forward"} << true << false;
    }
    void command_line() {
        QFETCH(QStringList, args);
        QFETCH(bool, line_command);
        QFETCH(bool, error);
        const station_command_line cl = station_command_line::parse(QStringList{"tarvel_calib"} + args);
        QCOMPARE(cl.line_db_command(), line_command);
        QCOMPARE(!cl.report_error.isEmpty(), error);
        // This holds for the refused rows too: "x1" and "-3" have to be taken as values of their
        // options and not left over as unknown ones.
        QVERIFY2(cl.unknown_options.isEmpty(), qPrintable(cl.unknown_options.join(' ')));
    }

    // The station's own executable, without a display, as a reader.
    void station_executable() {
        child_process station;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Configuration and data go to the temporary folder, so the settings of whoever runs the
        // test play no part.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.remove(QStringLiteral("DISPLAY"));
        station.setProcessEnvironment(env);
        // TARVEL_BIN_DIR has to be set to the folder of the built program; unset, it gives an
        // empty string and the path becomes "/tarvel_calib".
        station.start(qEnvironmentVariable("TARVEL_BIN_DIR") + QStringLiteral("/tarvel_calib"),
                      {QStringLiteral("--history"), QStringLiteral("100"), QStringLiteral("--line-db"),
                       pg.conninfo(QStringLiteral("reader")), QStringLiteral("--line-db-password-file"),
                       reader_password});
        QVERIFY(station.waitForFinished(30000));
        const QString said = QString::fromUtf8(station.readAllStandardError());
        QVERIFY2(station.exitCode() == 0, qPrintable(said));
        QVERIFY(QString::fromUtf8(station.readAllStandardOutput())
                    .startsWith(QLatin1String("meter 100: 3 runs")));
        // A setting with a password in it is refused before anything is sent.
        child_process refused;
        refused.setProcessEnvironment(env);
        refused.start(qEnvironmentVariable("TARVEL_BIN_DIR") + QStringLiteral("/tarvel_calib"),
                      {QStringLiteral("--report"), QStringLiteral("--line"), QStringLiteral("--line-db"),
                       pg.conninfo(QStringLiteral("reader")) + QStringLiteral(" password=pr")});
        QVERIFY(refused.waitForFinished(30000));
        QCOMPARE(refused.exitCode(), 1);
        // The refusal has to name the problem without repeating the password. "=pr" is searched
        // for because a bare "pr" could turn up inside ordinary words.
        const QString refusal = QString::fromUtf8(refused.readAllStandardError());
        QVERIFY2(
            refusal.contains(QLatin1String("holds a password")) && !refusal.contains(QLatin1String("=pr")),
            qPrintable(refusal));
    }

    void cleanupTestCase() {
        // The connection is closed first, so that the server is not stopped under an open session.
        reader.close();
        pg.stop();
    }

private:
    // Members are destroyed in reverse order, so the connection goes before the cluster it talks
    // to.
    line_db_cluster pg;
    QTemporaryDir dir;
    QString reader_password;
    line_db_connection reader;
};

QTEST_GUILESS_MAIN(tst_line_db_report)
#include "tst_line_db_report.moc"
