/*
 * Puts the forwarding of run records from a station's SQLite store to PostgreSQL through faults
 * and compares both ends afterwards. One test runs a line_db_link inside the process: it sets up a
 * fault, starts the link, records more runs, mends the fault and waits for the link to catch up by
 * itself. The other starts the station program as a child process, kills it part way and starts it
 * again. In both, the expected numbers are counted from the local store and compared with counts
 * the superuser reads from the cluster.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"
#include "line_db/line_db_link.h"
#include "line_db/line_db_schema.h"
#include "line_db_cluster.h"
#include "records/record_store.h"
#include "records/run_record.h"

namespace {

// A fixed start keeps the pairs of meter and start time the same in each test run. At one run a
// minute the 1200-run backlog spans 20 hours, so it ends before the runs added one and two days
// later.
const qint64 kFirstStarted = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch();
const QString kPassword = QStringLiteral("s3cret-pa55");

// Replaces the password in place: the path stays the same, so a link already holding it in its
// options meets the new content. The mode is set to 0600 again after writing. Returns false when
// the file can't be opened or its mode can't be set.
bool write_password(const QString& file, const QString& password) {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    f.write(password.toUtf8() + '\n');
    f.close();
    return f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

struct local_counts {
    qint64 runs = 0;
    qint64 steps = 0;
    qint64 measures = 0;
};

// Counts by walking the stored records, not from the numbers given to add_runs, because a failed
// run may hold fewer steps and measurements than a passed one.
local_counts count_local(const record_store& store) {
    local_counts c;
    for (const run_record& r : store.runs(0, std::numeric_limits<qint64>::max(), true)) {
        ++c.runs;
        c.steps += r.steps.size();
        for (const step_record& s : r.steps) {
            c.measures += s.measures.size();
        }
    }
    return c;
}

}  // namespace

// The forwarder against a real PostgreSQL through each fault: the fault ends in a clear state, the
// station goes on recording runs meanwhile, and once the fault is mended every run is in the line
// database exactly once, with all its steps and measurements.
class tst_line_db_forward : public QObject {
    Q_OBJECT

private slots:
    // A failure here makes Qt Test skip the test functions, so a missing PostgreSQL driver shows
    // as one clear failure and not as a timeout in each row.
    void initTestCase() { QVERIFY(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))); }

    // The fault string selects the branches in faults() that cause and mend it, so a new row needs
    // its string in both places. A string known to neither would run without a fault and time out
    // waiting for the error state.
    void faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("backlog");
        QTest::addColumn<QString>("message");  // in the error state; empty: no error state expected
        QTest::newRow("database down at start") << "down_at_start" << 40 << "connection to server";
        QTest::newRow("database down mid-run") << "down_mid_run" << 40 << "line database";
        QTest::newRow("wrong password") << "wrong_password" << 40 << "password authentication failed";
        QTest::newRow("no rights") << "no_rights" << 40 << "permission denied";
        QTest::newRow("schema newer than the station")
            << "newer_schema" << 40 << "newer than this station knows";
        QTest::newRow("server killed during a transfer") << "server_killed" << 1200 << "";
        QTest::newRow("full disk on the database") << "full_disk" << 1200 << "No space left on device";
        QTest::newRow("duplicate run id from another station") << "duplicate" << 40 << "";
    }
    void faults() {
        QFETCH(QString, fault);
        QFETCH(int, backlog);
        QFETCH(QString, message);
        line_db_cluster pg;
        QVERIFY2(pg.start(), qPrintable(pg.error()));
        const QString password_file = pg.add_station(QStringLiteral("station_a"), kPassword);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("records.sqlite"));
        record_store store;
        QCOMPARE(store.open(file), record_store::status::ok);
        // For full_disk the values come to at most 1200 runs x 9 measurements x 600 characters =
        // 6,480,000 characters, well over the 2 megabytes mounted below.
        QVERIFY(line_db_cluster::add_runs(store, backlog, QLatin1String(run_texts::calibration), 1000,
                                          kFirstStarted, fault == "full_disk" ? 600 : 0));

        QString clash_id;
        if (fault == "down_at_start") {
            QVERIFY2(pg.stop(), qPrintable(pg.error()));
        } else if (fault == "wrong_password") {
            QVERIFY(write_password(password_file, QStringLiteral("not-the-password")));
        } else if (fault == "no_rights") {
            // The login and its password stay valid; only the rights that come through the role
            // go. So the link connects and then fails with "permission denied", not with an
            // authentication error.
            QVERIFY2(pg.sql({QStringLiteral("REVOKE tarvel_line_station FROM station_a")}),
                     qPrintable(pg.error()));
        } else if (fault == "newer_schema") {
            // One above the highest version this build knows is the smallest value that counts as
            // newer.
            QVERIFY2(pg.sql({QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)")
                                 .arg(line_db_schema::known_version() + 1)}),
                     qPrintable(pg.error()));
        } else if (fault == "full_disk") {
            if (!pg.mount_small(2)) {
                // Mounting needs rights the test may not have; the skip covers this row only and
                // the other faults still run.
                QSKIP(qPrintable(pg.error()));
            }
            // This moves the tables' data and leaves their indexes where they are, so it is the
            // growing rows that fill the small file system.
            QVERIFY2(pg.sql({QStringLiteral("ALTER TABLE runs SET TABLESPACE small"),
                             QStringLiteral("ALTER TABLE steps SET TABLESPACE small"),
                             QStringLiteral("ALTER TABLE measurements SET TABLESPACE small")}),
                     qPrintable(pg.error()));
        } else if (fault == "duplicate") {
            // A station made from a copy of this one's disk sent the first run under the id this one
            // has kept for it.
            clash_id = QStringLiteral("7b0e4b52-6f0c-4c1e-9a57-0a1d2c3e4f50");
            // Written by the superuser, so station_b needs no login role. Meter, start and id
            // equal those of this station's first run; only the login and the station number (8
            // against 7) tell them apart.
            QVERIFY2(pg.sql({QStringLiteral("INSERT INTO stations (login, number) VALUES ('station_b', 8)"),
                             QStringLiteral(
                                 "INSERT INTO runs (run_id, login, station, role, modem, started, ended,"
                                 " outcome) VALUES ('%1', 'station_b', 8, 'calibration', 1000, %2, %3,"
                                 " 'passed')")
                                 .arg(clash_id)
                                 .arg(kFirstStarted)
                                 .arg(kFirstStarted + 30000)}),
                     qPrintable(pg.error()));
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("clone"));
            db.setDatabaseName(file);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // Only the record store has opened this file so far, so the table the id is kept in
            // may not exist yet.
            QVERIFY(
                q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS line_forward (run INTEGER PRIMARY KEY,"
                                      " started INTEGER NOT NULL, run_id TEXT NOT NULL,"
                                      " forwarded INTEGER NOT NULL DEFAULT 0)")));
            // Meters count up from 1000, so this picks just the first run. It is entered as not
            // yet forwarded (0) under the id that is already taken in the line database.
            QVERIFY(q.exec(QStringLiteral("INSERT INTO line_forward SELECT id, started, '%1', 0 FROM runs"
                                          " WHERE modem = 1000")
                               .arg(clash_id)));
            // The query and the handle must let go of the connection before removeDatabase, or Qt
            // warns that it is still in use.
            q.clear();
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("clone"));
        }

        line_db_forwarder::options o;
        o.conninfo = pg.conninfo(QStringLiteral("station_a"));
        o.password_file = password_file;
        o.records_file = file;
        o.station = 7;
        // The smaller batch cuts the backlog of 1200 into more pieces, which leaves time to kill
        // the server between the first rows arriving and the last.
        o.batch = fault == "server_killed" ? 20 : 100;
        // Short intervals let many attempts fit into the waits below, both while the fault lasts
        // and after it is mended.
        o.retry_first_ms = 50;
        o.retry_last_ms = 400;
        o.poll_ms = 200;
        line_db_link link(o);
        QList<line_db_state> seen;
        // Connected before start(), so the first states are collected too; the password check at
        // the end goes through them.
        connect(&link, &line_db_link::signal_state, this, [&seen](const line_db_state& s) { seen << s; });
        link.start();

        if (fault == "down_mid_run") {
            // The whole backlog has to be through before the stop. The five runs added next are
            // then the ones that meet the dead server and keep waiting above zero.
            QTRY_VERIFY_WITH_TIMEOUT(link.state().what == line_db_state::kind::forwarded, 30000);
            QVERIFY2(pg.stop(), qPrintable(pg.error()));
        } else if (fault == "server_killed") {
            // Rows visible to the superuser's connection are committed, so at this point a part of
            // the backlog has arrived and survives the immediate stop.
            QTRY_VERIFY_WITH_TIMEOUT(pg.count(QStringLiteral("SELECT count(*) FROM runs")) > 0, 30000);
            QVERIFY2(pg.stop(QStringLiteral("immediate")), qPrintable(pg.error()));
        }
        // The station goes on calibrating meanwhile.
        QVERIFY(line_db_cluster::add_runs(store, 5, QLatin1String(run_texts::calibration), 5000,
                                          kFirstStarted + 86400000));
        link.slot_run_ended();
        // A taken id is no error for the link: it has to resolve the clash itself, so that row
        // goes straight to the final counts.
        if (fault != "duplicate") {
            QTRY_VERIFY_WITH_TIMEOUT(link.state().what == line_db_state::kind::error, 60000);
            // An empty message is contained in any reason, so for server_killed only the error
            // state itself is required, not its wording.
            QVERIFY2(link.state().reason.contains(message), qPrintable(link.state().reason));
            QVERIFY(link.state().text().contains(link.state().reason));
            QVERIFY(link.state().waiting > 0);
            // The station records the next run during the fault, too.
            QVERIFY(line_db_cluster::add_runs(store, 1, QLatin1String(run_texts::calibration), 6000,
                                              kFirstStarted + 2 * 86400000));
            link.slot_run_ended();
        }

        if (fault == "down_at_start" || fault == "down_mid_run" || fault == "server_killed") {
            QVERIFY2(pg.restart(), qPrintable(pg.error()));
        } else if (fault == "wrong_password") {
            // The link isn't restarted or given new options, so it recovers only if it reads the
            // password file again.
            QVERIFY(write_password(password_file, kPassword));
        } else if (fault == "no_rights") {
            QVERIFY2(pg.sql({QStringLiteral("GRANT tarvel_line_station TO station_a")}),
                     qPrintable(pg.error()));
        } else if (fault == "newer_schema") {
            QVERIFY2(pg.sql({QStringLiteral("DELETE FROM schema_version WHERE version > %1")
                                 .arg(line_db_schema::known_version())}),
                     qPrintable(pg.error()));
        } else if (fault == "full_disk") {
            // Moving the tables back to the default tablespace gives them room again without
            // touching the rows already stored.
            QVERIFY2(pg.sql({QStringLiteral("ALTER TABLE runs SET TABLESPACE pg_default"),
                             QStringLiteral("ALTER TABLE steps SET TABLESPACE pg_default"),
                             QStringLiteral("ALTER TABLE measurements SET TABLESPACE pg_default")}),
                     qPrintable(pg.error()));
        }

        // Counted after the last add_runs, so the total is final: 40 + 5 + 1 = 46 runs for the
        // small backlogs, 1206 for the large ones and 45 for duplicate, which skips the single
        // run.
        const local_counts local = count_local(store);
        // Leaves out the run entered for station_b, which would make the count one too high in the
        // duplicate row.
        const QString mine = QStringLiteral(" WHERE login = 'station_a'");
        QTRY_COMPARE_WITH_TIMEOUT(pg.count(QStringLiteral("SELECT count(*) FROM runs") + mine), local.runs,
                                  60000);
        // The rows can be visible in the database before the link has reported them, so its state
        // gets a wait of its own.
        QTRY_VERIFY_WITH_TIMEOUT(
            link.state().what == line_db_state::kind::forwarded && link.state().waiting == 0, 30000);
        // The number of distinct pairs equals the number of rows only if no run was stored twice,
        // even under two different ids.
        QCOMPARE(pg.count(QStringLiteral("SELECT count(DISTINCT (modem, started)) FROM runs") + mine),
                 local.runs);
        QCOMPARE(pg.count(QStringLiteral("SELECT count(*) FROM steps") + mine), local.steps);
        QCOMPARE(pg.count(QStringLiteral("SELECT count(*) FROM measurements") + mine), local.measures);
        if (fault == "duplicate") {
            // The other station's run stays as it was; this one's went under an id of its own.
            QCOMPARE(pg.count(QStringLiteral(
                                  "SELECT count(*) FROM runs WHERE run_id = '%1' AND login = 'station_b'")
                                  .arg(clash_id)),
                     1);
            // Shows that the clashing run was neither dropped nor left under the old id: meter
            // 1000 is there once for this station, with another id.
            QCOMPARE(
                pg.count(QStringLiteral("SELECT count(*) FROM runs WHERE modem = 1000 AND login = 'station_a'"
                                        " AND run_id <> '%1'")
                             .arg(clash_id)),
                1);
        }
        // Nothing the operator or the trace is shown holds the password.
        for (const line_db_state& s : seen) {
            QVERIFY(!s.text().contains(kPassword));
        }
    }

    // The station killed (kill -9) while it sends a backlog: the next start sends the rest, nothing
    // twice, and one more start finds nothing to send.
    void station_killed() {
        line_db_cluster pg;
        QVERIFY2(pg.start(), qPrintable(pg.error()));
        const QString password_file = pg.add_station(QStringLiteral("station_k"), kPassword);
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("data"));
        // Has to be the path the station program derives from XDG_DATA_HOME, set below; otherwise
        // it would not find these runs. The store doesn't get its folder made for it, hence the
        // mkpath.
        const QString file = data + QStringLiteral("/tarvel_calib/tarvel_calib.records.sqlite");
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        local_counts local;
        {
            record_store store;
            QCOMPARE(store.open(file), record_store::status::ok);
            QVERIFY(line_db_cluster::add_runs(store, 1500, QLatin1String(run_texts::inspection), 1,
                                              kFirstStarted));
            // Taken while the store is open; the block then ends, so the test no longer holds the
            // store when the child process works on it.
            local = count_local(store);
        }
        // Starts the station program in its forwarding mode and returns without waiting. Data and
        // settings folders lie in the temporary folder, so the user's own are not used, and
        // without DISPLAY it has to work with no screen. TARVEL_BIN_DIR must name the folder of
        // the program.
        const auto station = [&](child_process& p) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("XDG_DATA_HOME"), data);
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
            env.remove(QStringLiteral("DISPLAY"));
            p.setProcessEnvironment(env);
            p.start(qEnvironmentVariable("TARVEL_BIN_DIR") + QStringLiteral("/tarvel_calib"),
                    {QStringLiteral("--line-db-forward"), QStringLiteral("--line-db"),
                     pg.conninfo(QStringLiteral("station_k")), QStringLiteral("--line-db-password-file"),
                     password_file});
        };
        {
            child_process first;
            station(first);
            // Waits for the first committed runs, so that the kill falls inside the transfer and
            // not before it.
            QTRY_VERIFY_WITH_TIMEOUT(pg.count(QStringLiteral("SELECT count(*) FROM runs")) > 0, 30000);
            first.kill();
            QVERIFY(first.waitForFinished(10000));
        }
        const qint64 after_kill = pg.count(QStringLiteral("SELECT count(*) FROM runs"));
        // Guards the test itself: with all 1500 runs already sent, the restart below would have
        // nothing left to prove.
        QVERIFY2(after_kill < local.runs, "the station was killed after it had sent everything");
        // The first pass sends what the killed process left, a number that depends on the moment
        // of the kill, so its output isn't compared. The second must print exactly that nothing
        // was sent and nothing waits.
        for (int start = 0; start < 2; ++start) {
            child_process again;
            station(again);
            QVERIFY(again.waitForFinished(60000));
            const QString said = QString::fromUtf8(again.readAllStandardError());
            QVERIFY2(again.exitCode() == 0, qPrintable(said));
            QVERIFY(!said.contains(kPassword));
            const QString out = QString::fromUtf8(again.readAllStandardOutput());
            if (start == 1) {
                QCOMPARE(out, QStringLiteral("line database: 0 runs sent, none waiting\n"));
            }
        }
        // No filter by login here, as station_k is the only station in this cluster.
        QCOMPARE(pg.count(QStringLiteral("SELECT count(*) FROM runs")), local.runs);
        QCOMPARE(pg.count(QStringLiteral("SELECT count(DISTINCT (modem, started)) FROM runs")), local.runs);
        QCOMPARE(pg.count(QStringLiteral("SELECT count(*) FROM steps")), local.steps);
        QCOMPARE(pg.count(QStringLiteral("SELECT count(*) FROM measurements")), local.measures);
    }
};

// The link needs an event loop for its signals but no windows, so a core application is enough and
// the test runs without a display.
QTEST_GUILESS_MAIN(tst_line_db_forward)
#include "tst_line_db_forward.moc"
