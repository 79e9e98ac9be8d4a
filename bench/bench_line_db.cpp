// What the line database costs: forwarding a backlog of runs after an outage (runs per second, the
// longest the station's event loop waited meanwhile, bytes per run on the wire and in the database),
// the line report over a million runs of fifty stations, and one meter's history among them. Against a
// throwaway PostgreSQL cluster started here (as the tests start theirs).
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "line_db/line_db_connection.h"
#include "line_db/line_db_link.h"
#include "line_db/line_db_report.h"
#include "line_db_cluster.h"
#include "records/record_store.h"
#include "records/sql_run.h"

namespace {

// Fills an SQLite store with synthetic finished runs, lets a link drain it into the new cluster
// while a timer watches the event loop, then loads the server's runs table with bulk SQL and times
// two queries on it. The stages lean on each other: the forwarded runs have meters from 2000000
// up, and these are the ones the history query later looks for among the bulk rows, whose meters
// start above 3000000. The idle floor and the forwarding share one timer, clock and set of gap
// variables, which are reset in between.
const char* const kQuantities[] = {"UA", "UB", "UC", "IA", "IB", "IC", "PA", "PB", "PC", "QA", "QB", "QC"};

// A backlog of finished calibrations, written straight into a new store in one transaction: six
// steps, two correction passes of twelve quantities and a few notes each.
bool backlog(const QString& file, int runs, qint64 first) {
    {
        // Going through record_store first gives the file the tables that the raw SQL below needs.
        // The scope ends this object before a second connection opens the same file.
        record_store store;
        if (store.open(file) != record_store::status::ok) {
            return false;
        }
        run_record r;
        r.role = QStringLiteral("calibration");
        r.started = first;
        if (!store.begin_run(&r)) {
            return false;
        }
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("backlog"));
    db.setDatabaseName(file);
    if (!db.open()) {
        return false;
    }
    {
        // The queries live in an inner scope because Qt wants every query on a connection
        // destroyed before removeDatabase is called for it.
        QSqlQuery q(db);
        db.transaction();
        // Clears the run begun above, so the table holds just the generated rows and their ids can
        // count from 1.
        run_sql(q, QStringLiteral("DELETE FROM runs"));
        QList<measure> pass;
        for (const char* name : kQuantities) {
            pass << measure::against(QLatin1String(name), 230.0123, 230.0, 0.000123, 0.0025);
        }
        // The JSON is built once and bound to every run, so the loop below spends its time on
        // inserts alone.
        const QString pass_json = record_store::measures_json(pass);
        const QString notes_json = record_store::measures_json(
            {measure::note(QStringLiteral("serial"), QStringLiteral("0012345678")),
             measure::within(QStringLiteral("RSSI"), -58.0, -65.0, 0.0)});
        QSqlQuery run(db);
        // Four values are bound, in the order of the question marks: id, started, ended, modem.
        // The other columns are literals, the same in every run.
        run.prepare(
            QStringLiteral("INSERT INTO runs (id, started, ended, role, station, operator, modem, hardware,"
                           " software, family, reference, outcome, step, step_name, reason, server_record)"
                           " VALUES (?, ?, ?, 'calibration', 7, 'Иванова', ?, '0x34', '6.07',"
                           " 'three-phase', 1000004, 'passed', -1, '', '', 1)"));
        QSqlQuery step(db);
        step.prepare(
            QStringLiteral("INSERT INTO steps (run, seq, number, name, started, ended, result, measures)"
                           " VALUES (?, ?, ?, ?, ?, ?, 'done', ?)"));
        for (int i = 0; i < runs; ++i) {
            // Runs start 90 s apart and last 85 s, so they never overlap: run 0 ends at first +
            // 85000 and run 1 starts at first + 90000.
            const qint64 started = first + qint64(i) * 90000;
            run.addBindValue(i + 1);
            run.addBindValue(started);
            run.addBindValue(started + 85000);
            run.addBindValue(2000000 + i);
            if (!run_prepared(run)) {
                return false;
            }
            // Steps start 14 s apart and last 13 s, so the last ends at 5 * 14000 + 13000 = 83000
            // ms, inside the run's 85000. They are numbered 2 to 7 while seq counts from 0.
            for (int s = 0; s < 6; ++s) {
                step.addBindValue(i + 1);
                step.addBindValue(s);
                step.addBindValue(s + 2);
                step.addBindValue(QStringLiteral("Шаг %1").arg(s + 2));
                step.addBindValue(started + s * 14000);
                step.addBindValue(started + s * 14000 + 13000);
                // Steps 3 and 4 carry the twelve quantities each and step 5 the two notes, 26
                // measures a run; the first three have none.
                step.addBindValue(s == 3 || s == 4 ? pass_json : s == 5 ? notes_json : QString());
                if (!run_prepared(step)) {
                    return false;
                }
            }
        }
        db.commit();
    }
    db.close();
    // This handle also refers to the connection, so it is dropped before the name is removed.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("backlog"));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    const int report_runs = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 1000000;
    // Declared before the link and the reader, so on every return it is destroyed after them.
    line_db_cluster pg;
    if (!pg.start()) {
        std::fprintf(stderr, "bench_line_db: %s\n", qUtf8Printable(pg.error()));
        return 1;
    }
    const QString password_file =
        pg.add_station(QStringLiteral("bench_station"), QStringLiteral("bench-pass"));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("records.sqlite"));
    // A fixed UTC start gives the same timestamps on every run of the benchmark, whatever the
    // local time zone.
    const qint64 first = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    if (!backlog(file, runs, first)) {
        std::fprintf(stderr, "bench_line_db: cannot write the backlog\n");
        return 1;
    }

    // The backlog after an outage: the event loop ticks every millisecond meanwhile.
    line_db_forwarder::options o;
    o.conninfo = pg.conninfo(QStringLiteral("bench_station"));
    o.password_file = password_file;
    o.records_file = file;
    // The same number as the station literal in the backlog's rows.
    o.station = 7;
    // Built here but started only after the floor is measured, so the link has not yet been told
    // to forward during the idle five seconds.
    line_db_link link(o);
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    std::vector<double> gaps;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    // Each gap is the time since the previous tick, so it includes the timer's own 1 ms. If the
    // loop is busy from 5 ms to 17 ms after a tick at 5 ms, the next tick records one gap of about
    // 12 ms, which counts as over 10.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        gaps.push_back(double(now - last) / 1e6);
        last = now;
    });
    const auto over_10ms = [&gaps] {
        return std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 10.0; });
    };
    // The floor: the same loop for five seconds with nothing else to do, on this machine as loaded now.
    {
        QTimer end;
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, &app, &QCoreApplication::quit);
        clock.start();
        tick.start(1);
        end.start(5000);
        app.exec();
        tick.stop();
        std::printf("line_db floor  idle event loop: longest wait %.2f ms, %lld waits over 10 ms in %zu\n",
                    double(longest) / 1e6, static_cast<long long>(over_10ms()), gaps.size());
        // The clock restarts for the forwarding, so last must go back to zero: left at about 5000
        // ms, it would make the first new gap about -5 s. Old gaps would also be counted in the
        // forwarding figures.
        longest = 0;
        last = 0;
        gaps.clear();
    }
    // Both outcomes leave the loop, or a failed link would keep the program waiting; the state is
    // checked after exec returns to tell them apart.
    QObject::connect(&link, &line_db_link::signal_state, [&](const line_db_state& s) {
        if (s.what == line_db_state::kind::forwarded || s.what == line_db_state::kind::error) {
            app.quit();
        }
    });
    clock.start();
    tick.start(1);
    link.start();
    app.exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    tick.stop();
    if (link.state().what != line_db_state::kind::forwarded) {
        std::fprintf(stderr, "bench_line_db: %s\n", qUtf8Printable(link.state().text()));
        return 1;
    }
    // Taken before the bulk insert, while the table holds only forwarded runs. The sizes below
    // include indexes and TOAST data, not just the rows.
    const qint64 sent = pg.count(QStringLiteral("SELECT count(*) FROM runs"));
    const qint64 stored =
        pg.count(QStringLiteral("SELECT pg_total_relation_size('runs') + pg_total_relation_size('steps') +"
                                " pg_total_relation_size('measurements')"));
    std::printf("line_db forward  %lld runs in %.1f s  %.0f runs/s\n", static_cast<long long>(sent), seconds,
                double(sent) / seconds);
    std::printf("line_db forward  longest event-loop wait %.2f ms, %lld waits over 10 ms in %zu\n",
                double(longest) / 1e6, static_cast<long long>(over_10ms()), gaps.size());
    std::printf("line_db forward  %.0f bytes per run sent, %.0f bytes per run stored\n",
                double(link.state().bytes) / double(sent), double(stored) / double(sent));

    // A million runs of fifty stations (runs only: the report reads no steps).
    QStringList setup;
    // Creates line_0 to line_49, the logins that i % 50 yields in the bulk insert.
    for (int s = 0; s < 50; ++s) {
        setup << QStringLiteral("INSERT INTO stations (login, number) VALUES ('line_%1', %1)").arg(s);
    }
    // Row i = 66 gives line_16, calibration, position 3, modem 3000066, three-phase, 62654 ms
    // long, failed at 'Шаг 1'. The bigint casts are needed because i * 3000 passes the 32-bit
    // limit from i = 715828. The space in "i % 50" matters too: without it, arg() would take %50
    // for a place marker. VACUUM is a statement of its own since PostgreSQL refuses it inside a
    // transaction block.
    setup << QStringLiteral(
                 "INSERT INTO runs (run_id, login, station, role, position, modem, family, started, ended, "
                 "outcome,"
                 " failed_step_name)"
                 " SELECT gen_random_uuid(), 'line_' || (i % 50), i % 50,"
                 " CASE WHEN i % 50 < 30 THEN 'calibration' ELSE 'inspection' END, 1 + i % 4,"
                 " 3000000 + i % 333333, CASE WHEN i % 3 = 0 THEN 'three-phase' ELSE 'single-phase' END,"
                 " %1 + i::bigint * 3000, %1 + i::bigint * 3000 + 60000 + (i::bigint * 7919) % 40000,"
                 " CASE WHEN i % 11 = 0 THEN 'failed' ELSE 'passed' END,"
                 " CASE WHEN i % 11 = 0 THEN 'Шаг ' || (i % 5) ELSE '' END"
                 " FROM generate_series(1, %2) AS i")
                 .arg(first)
                 .arg(report_runs)
          << QStringLiteral("VACUUM ANALYZE runs");
    if (!pg.sql(setup)) {
        std::fprintf(stderr, "bench_line_db: %s\n", qUtf8Printable(pg.error()));
        return 1;
    }
    line_db_connection reader;
    // The queries run under the station's login, the same one the link used.
    reader.open(line_db_login::of(pg.conninfo(QStringLiteral("bench_station")), password_file));
    QSqlDatabase db = reader.db();
    std::vector<double> report_ms;
    std::vector<double> history_ms;
    QString out;
    QString error;
    // Five rounds with the median reported, so one slow round, such as a first one on cold caches,
    // does not set the figure.
    for (int r = 0; r < 5; ++r) {
        QElapsedTimer t;
        t.start();
        if (!line_db_report::line(db, record_period::all(), false, &out, &error)) {
            std::fprintf(stderr, "bench_line_db: %s\n", qUtf8Printable(error));
            return 1;
        }
        report_ms.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        // Steps through different meters of the backlog: with 100000 runs, 2000000, 2007777,
        // 2015554 and so on. The modulo keeps each within the forwarded range, where a meter has
        // exactly one run.
        if (!line_db_report::history(db, quint32(2000000 + (r * 7777) % runs), false, &out, &error)) {
            std::fprintf(stderr, "bench_line_db: %s\n", qUtf8Printable(error));
            return 1;
        }
        history_ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    // Forwarded and bulk runs together, 1100000 with the default arguments.
    const qint64 total = pg.count(QStringLiteral("SELECT count(*) FROM runs"));
    std::printf("line_db report  %lld runs of %lld stations  %.0f ms\n", static_cast<long long>(total),
                static_cast<long long>(pg.count(QStringLiteral("SELECT count(*) FROM stations"))),
                bench::median(report_ms));
    std::printf("line_db history  one meter among %lld runs  %.1f ms\n", static_cast<long long>(total),
                bench::median(history_ms));
    return 0;
}
