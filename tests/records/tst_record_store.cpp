/*
 * Writes hand-made runs into SQLite files in temporary directories and checks what comes back as
 * run lists, statistics, CSV lines and report text. A fixed table of runs goes straight into a
 * store through begin_run and save_run, and its figures are worked out by hand beside each period.
 * Other tests drive a run_recorder through begin, steps and finish, and then read its store or a
 * set-aside copy. The rest damage, replace or leave out the file before opening it, and check that
 * the old bytes survive and that messages and exit codes fit. Each test makes its own directory,
 * so no store passes from one test to the next.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <ctime>

#include "config/station_command_line.h"
#include "records/record_period.h"
#include "records/record_report.h"
#include "records/record_store.h"
#include "records/run_recorder.h"
#include "records/run_statistics.h"
#include "records/station_records.h"
#include "records/station_report.h"

namespace {

// 2026-03-02 (a Monday) at the given local time.
qint64 at(int day, int hour, int minute = 0, int second = 0) {
    // The day is a day of March 2026, so at(4, 13) is March 4, 13:00. The value is built from
    // local time like the periods the tests ask for, so the two line up in whatever zone the tests
    // run.
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute, second)).toMSecsSinceEpoch();
}

// One row of the table below. A row holds no end time: fill() derives it from the start and the
// cycle time. The step is empty for a passed run, and for a failed or lost one it is the step
// counted in failures_by_step.
struct hand_run {
    int day;
    int hour;
    int minute;
    int seconds;  // cycle time
    run_outcome outcome;
    const char* step;
    const char* family;
};

// A small line: three days of runs, passed ones of known cycle times and failures at known steps.
const hand_run kRuns[] = {
    // March 2, day shift: four passed (60, 70, 80, 200 s), two failed at the relay, one lost.
    {2, 9, 0, 60, run_outcome::passed, "", "0x13 однофазный"},
    {2, 9, 10, 70, run_outcome::passed, "", "0x13 однофазный"},
    {2, 9, 20, 80, run_outcome::passed, "", "0x34 трёхфазный"},
    {2, 9, 30, 200, run_outcome::passed, "", "0x34 трёхфазный"},
    {2, 9, 40, 30, run_outcome::failed, "Тест реле", "0x34 трёхфазный"},
    {2, 9, 50, 35, run_outcome::failed, "Тест реле", "0x13 однофазный"},
    {2, 10, 0, 20, run_outcome::lost, "Измерение", "0x34 трёхфазный"},
    // March 2, night shift: one passed (90 s), one failed at the radio check.
    {2, 21, 0, 90, run_outcome::passed, "", "0x13 однофазный"},
    {2, 22, 0, 40, run_outcome::failed, "Проверка радио", "0x13 однофазный"},
    // March 4: one passed (100 s).
    {4, 12, 0, 100, run_outcome::passed, "", "0x13 однофазный"},
};

// Writes each row as a station would, first opening the run and then saving it with its end and
// outcome. It stops at the first write that is refused, so true means all ten runs are stored. It
// may be called again on the same store to make it grow, as the damaged-store test does.
bool fill(record_store* store) {
    for (const hand_run& h : kRuns) {
        run_record r;
        r.role = QStringLiteral("calibration");
        r.station = 7;
        r.operator_name = QStringLiteral("Иванов");
        // The number follows the minute of the start: the run at 9:40 gets 1000040, and every run
        // on the full hour gets 1000000, which is what the CSV line of March 4 shows.
        r.modem = 1000000 + h.minute;
        r.family = QString::fromUtf8(h.family);
        r.started = at(h.day, h.hour, h.minute);
        // The record goes in by pointer, and the same object is later given to save_run, so the
        // two calls speak of one run. A fresh record for the second call would break that tie.
        if (!store->begin_run(&r)) {
            return false;
        }
        // Times are in milliseconds: the 200 s run started at 9:30 ends 200000 ms later, at
        // 9:33:20.
        r.ended = r.started + h.seconds * 1000;
        r.outcome = h.outcome;
        r.failed_step_name = QString::fromUtf8(h.step);
        r.server_record = h.outcome == run_outcome::passed;
        if (!store->save_run(r)) {
            return false;
        }
    }
    return true;
}

// A file that cannot be opened reads as empty, so a comparison with non-empty contents fails on a
// missing file too.
QByteArray bytes_of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A short write counts as failure. Any earlier contents are dropped by opening for writing only,
// and the file is closed when f goes out of scope, before the caller opens it again.
bool write_bytes(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

using counts = QList<QPair<QString, int>>;

}  // namespace

Q_DECLARE_METATYPE(run_outcome)

// The store of run records, the figures over it and its report, from hand-made runs.
class tst_record_store : public QObject {
    Q_OBJECT

private slots:
    // The expected figures follow from the table. On March 2 the passed times are 60, 70, 80, 90
    // and 200 s, so the median is 80 and the 90th percentile 200. With an even count the lower
    // middle value is expected: the day shift's 60, 70, 80, 200 give 70, not 75. A lost run counts
    // among the failures, at the step it was lost in.
    void figures_of_periods_data() {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<int>("runs");
        QTest::addColumn<int>("passed");
        QTest::addColumn<double>("median");
        QTest::addColumn<double>("p90");
        QTest::addColumn<counts>("by_step");
        // This moment lies between the runs of the morning, yet the rows expect the later ones
        // too: a period covers its whole day or shift and does not stop at the time given.
        const QDateTime morning(QDate(2026, 3, 2), QTime(9, 45));
        const record_period day = record_period::today(morning);
        const record_period shift = record_period::shift(morning);
        // Two in the morning of March 3 belongs to the shift that began the evening before, so the
        // runs of March 2 at 21:00 and 22:00 fall into it.
        const record_period night = record_period::shift(QDateTime(QDate(2026, 3, 3), QTime(2, 0)));
        const record_period all = record_period::between(QDate(2026, 3, 1), QDate(2026, 3, 31));
        // March 3 has no row in the table, though runs lie on both sides of it, so a bound that is
        // off by a day would show up here.
        const record_period none = record_period::between(QDate(2026, 3, 3), QDate(2026, 3, 3));
        QTest::newRow("today") << day.from << day.to << 9 << 5 << 80.0 << 200.0
                               << counts{{"Тест реле", 2}, {"Измерение", 1}, {"Проверка радио", 1}};
        QTest::newRow("day shift") << shift.from << shift.to << 7 << 4 << 70.0 << 200.0
                                   << counts{{"Тест реле", 2}, {"Измерение", 1}};
        QTest::newRow("night shift, over midnight")
            << night.from << night.to << 2 << 1 << 90.0 << 90.0 << counts{{"Проверка радио", 1}};
        QTest::newRow("from-to, the whole month")
            << all.from << all.to << 10 << 6 << 80.0 << 200.0
            << counts{{"Тест реле", 2}, {"Измерение", 1}, {"Проверка радио", 1}};
        QTest::newRow("a day without runs") << none.from << none.to << 0 << 0 << 0.0 << 0.0 << counts{};
    }
    void figures_of_periods() {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(int, runs);
        QFETCH(int, passed);
        QFETCH(double, median);
        QFETCH(double, p90);
        QFETCH(counts, by_step);
        // The store is filled anew for each row of data, so the counts never add up over rows.
        QTemporaryDir dir;
        record_store store;
        QCOMPARE(store.open(dir.filePath(QStringLiteral("r.sqlite"))), record_store::status::ok);
        QVERIFY(fill(&store));
        const run_statistics s = run_statistics::of(store.rows(from, to));
        QCOMPARE(s.runs, runs);
        QCOMPARE(s.passed, passed);
        // A period without runs has a yield of 0 and not the result of a division by zero. For
        // March 2 it is 5 / 9.
        QCOMPARE(s.yield, runs ? double(passed) / runs : 0.0);
        QCOMPARE(s.median_s, median);
        QCOMPARE(s.p90_s, p90);
        QCOMPARE(s.failures_by_step, by_step);
        // The bins must hold each passed run exactly once, the 200 s outlier included, and no
        // failed or lost run. For the empty period the sum is 0, whether or not there are bins.
        int binned = 0;
        for (const run_statistics::bin& b : s.histogram) {
            binned += b.count;
        }
        QCOMPARE(binned, passed);
    }

    void failures_by_family_and_pace() {
        QTemporaryDir dir;
        record_store store;
        QCOMPARE(store.open(dir.filePath(QStringLiteral("r.sqlite"))), record_store::status::ok);
        QVERIFY(fill(&store));
        // The whole of March 2 has four runs that did not pass: the relay failure and the lost run
        // of the three-phase meters, the relay and radio failures of the single-phase ones. The
        // families are expected without their leading hardware code. The pace is taken from the
        // first start to the last end, 13 h 40 s, which gives about 0.692 runs an hour.
        const record_period day = record_period::today(QDateTime(QDate(2026, 3, 2), QTime(12, 0)));
        const run_statistics s = run_statistics::of(store.rows(day.from, day.to));
        QCOMPARE(s.failures_by_family, (counts{{"однофазный", 2}, {"трёхфазный", 2}}));
        // Nine runs from 09:00 to 22:00:40.
        QCOMPARE(QString::number(s.per_hour, 'f', 3),
                 QString::number(9.0 / ((13 * 3600 + 40) / 3600.0), 'f', 3));
    }

    // A run is kept step by step with its measurements, read back as it was, and shown in CSV.
    void run_with_steps_round_trip() {
        // The run is first gathered in memory by a recorder without a store and then written by
        // hand, so the test sees the recorder's record and the store's copy of it apart.
        QTemporaryDir dir;
        record_store store;
        QCOMPARE(store.open(dir.filePath(QStringLiteral("r.sqlite"))), record_store::status::ok);
        run_recorder rec(nullptr);
        qint64 t = at(2, 9);
        // Each reading of the clock moves it on by 1.5 s. The 4.5 s expected in the CSV line are
        // three such ticks between the start and the end of the run, so a recorder that reads the
        // clock more or less often changes that figure.
        rec.set_now([&t] { return t += 1500; });
        run_record header;
        header.role = QStringLiteral("calibration");
        header.station = 7;
        // The name holds both a comma and quotes: in CSV the field must be quoted as a whole and
        // its inner quotes doubled, or the columns after it would shift.
        header.operator_name = QStringLiteral("Петров, \"старший\"");
        header.modem = 1234567;
        // A spreadsheet would take a leading equals sign for a formula, so the CSV line is
        // expected to put an apostrophe before it. The stored value is not checked for one.
        header.hardware = QStringLiteral("=0x34");
        header.software = QStringLiteral("6.07");
        rec.begin(header);
        rec.step_started(7, QStringLiteral("Тест реле"));
        // One call gives three measurements, one for each phase, against the upper limit 0.1.
        // Phase B with 2.5 is over it and fails, while phase A with 0.0 passes.
        rec.record(measure::relay_open(0.0, 2.5, 0.0, 0.1));
        rec.line(QStringLiteral("Наличие тока фазы B при отключенном реле"));
        rec.step_ended(step_result::failed);
        rec.finish(run_outcome::failed, QStringLiteral("Тест реле: Наличие тока фазы B при отключенном реле"),
                   false, 0);
        // A copy is taken because begin_run needs a record it can change. The run has to be begun
        // before its step, here the one at index 0, and the run itself are saved.
        run_record r = rec.current();
        QVERIFY(store.begin_run(&r));
        QVERIFY(store.save_step(r, 0));
        QVERIFY(store.save_run(r));
        // The last argument asks for the steps with their measurements as well. Without it the
        // checks on b.steps below would have nothing to rely on.
        const QList<run_record> back = store.runs(at(2, 0), at(3, 0), true);
        QCOMPARE(back.size(), 1);
        const run_record& b = back.first();
        QCOMPARE(b.outcome, run_outcome::failed);
        QCOMPARE(b.failed_step, 7);
        QCOMPARE(b.failed_step_name, QStringLiteral("Тест реле"));
        QCOMPARE(b.steps.size(), 1);
        QCOMPARE(b.steps.first().result, step_result::failed);
        const QList<measure> m = b.steps.first().measures;
        QCOMPARE(m.size(), 3);
        QCOMPARE(m.at(1).name, QStringLiteral("IB open"));
        QCOMPARE(m.at(1).value, QStringLiteral("2.5"));
        QCOMPARE(m.at(1).high, QStringLiteral("0.1"));
        QCOMPARE(m.at(1).result, measure::verdict::fail);
        QCOMPARE(m.at(0).result, measure::verdict::pass);
        // Quotes, separators and formula starts are kept as text.
        QCOMPARE(
            record_report::csv_line(b).section(QLatin1Char(','), 1),
            QStringLiteral("calibration,7,\"Петров, \"\"старший\"\"\",1234567,'=0x34,6.07,failed,Тест реле,"
                           "Тест реле: Наличие тока фазы B при отключенном реле,4.5,no"));
    }

    // The report's start times are the local time of the station, across the zone's changes of offset.
    void csv_time_is_local_time_data() {
        // The two instants are 01:00 UTC on the days Central Europe changes its clocks in 2026.
        // UTC and Kolkata keep one offset all year, and St. John's changes on other days, so their
        // rows check plain offsets, among them ones that are not whole hours.
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<qint64>("ms");
        const qint64 spring = QDateTime(QDate(2026, 3, 29), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
        const qint64 autumn = QDateTime(QDate(2026, 10, 25), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
        for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/St_Johns"}) {
            QTest::addRow("%s, a second before the spring change", zone) << QByteArray(zone) << spring - 1000;
            QTest::addRow("%s, at the spring change", zone) << QByteArray(zone) << spring;
            QTest::addRow("%s, a second before the autumn change", zone) << QByteArray(zone) << autumn - 1;
            QTest::addRow("%s, at the autumn change", zone) << QByteArray(zone) << autumn;
            // A negative time with a part of a second must be rounded down. In UTC this is
            // 1968-11-26 23:59:59.999; cutting towards zero would show midnight of November 27
            // instead.
            QTest::addRow("%s, before 1970", zone) << QByteArray(zone) << qint64(-86400000LL * 400 - 1);
            // East of Greenwich this instant is already March 1: in Kolkata it is 05:29:59. The
            // day is thus stepped over the end of a leap February.
            QTest::addRow("%s, leap day", zone)
                << QByteArray(zone)
                << QDateTime(QDate(2028, 2, 29), QTime(23, 59, 59), Qt::UTC).toMSecsSinceEpoch();
        }
    }
    void csv_time_is_local_time() {
        QFETCH(QByteArray, zone);
        QFETCH(qint64, ms);
        // The zone is a setting of the whole process, so the old value is kept to be put back. The
        // C library takes up a changed TZ for certain only after tzset().
        const QByteArray had = qgetenv("TZ");
        qputenv("TZ", zone);
        tzset();
        run_record r;
        r.started = ms;
        // From a time elsewhere first: the line does not keep a stale offset.
        run_record other;
        // Half a year on, a zone with summer time is often at its other offset. In Berlin the row
        // just before the spring change is at +1 hour, while this time, in September, is at +2.
        other.started = ms + 180LL * 86400000;
        record_report::csv_line(other);
        const QString shown = record_report::csv_line(r).section(QLatin1Char(','), 0, 0);
        const QString expected =
            QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        // The zone is restored before the comparison, as QCOMPARE leaves the function when it
        // fails and the later tests would then run in the wrong zone. The expected text has to be
        // made above this point, while the tested zone still holds.
        if (had.isEmpty()) {
            qunsetenv("TZ");
        } else {
            qputenv("TZ", had);
        }
        tzset();
        QCOMPARE(shown, expected);
    }

    // A file that is not this store is renamed aside whole and a new store begun; read only, it is
    // left as it is and the report says why with exit code 1.
    void unreadable_store_set_aside_data() {
        QTest::addColumn<bool>("sqlite");
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("garbage") << false
                                 << QByteArray("not a database at all, not even close\n").repeated(200);
        // The length is given because the array would otherwise end at the first zero byte.
        // Nineteen bytes begin like an SQLite file but fall short of the 100 bytes of its header.
        QTest::newRow("truncated header") << false << QByteArray("SQLite format 3\0\x10\0", 19);
        // The contents are left empty here, since the test makes this file itself and then reads
        // its bytes.
        QTest::newRow("another program's SQLite file") << true << QByteArray();
    }
    void unreadable_store_set_aside() {
        QFETCH(bool, sqlite);
        QFETCH(QByteArray, contents);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("station.records.sqlite"));
        if (sqlite) {
            {
                // The database and query objects live in a block of their own: removeDatabase()
                // must find the connection no longer in use.
                QSqlDatabase db =
                    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
                db.setDatabaseName(file);
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("CREATE TABLE notes (t TEXT)")));
                QVERIFY(q.exec(QStringLiteral("INSERT INTO notes VALUES ('keep me')")));
                db.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("other"));
            contents = bytes_of(file);
        } else {
            QVERIFY(write_bytes(file, contents));
        }

        // The report comes first, while the file is still in its place: opening the station's
        // records afterwards moves it away.
        station_command_line report;
        report.report = true;
        QString out_text;
        QString err_text;
        QTextStream out(&out_text);
        QTextStream err(&err_text);
        QCOMPARE(station_report::run_on(file, report, out, err), 1);
        QVERIFY2(err_text.contains(QStringLiteral("cannot read the run records")) && err_text.contains(file),
                 qPrintable(err_text));
        QVERIFY(out_text.isEmpty());
        QCOMPARE(bytes_of(file), contents);

        QString message;
        // The recorder is deleted by hand below, so that the bytes set aside are compared once
        // more after its store is gone and the new run is written.
        run_recorder* rec = station_records::open(file, 730, at(2, 9), nullptr, &message);
        QVERIFY(rec->store());
        QVERIFY2(message.contains(QStringLiteral("не читается")), qPrintable(message));
        const QString aside = rec->store()->set_aside_path();
        QVERIFY(message.contains(aside));
        QCOMPARE(bytes_of(aside), contents);
        // The new store takes runs.
        run_record r;
        r.role = QStringLiteral("inspection");
        rec->begin(r);
        rec->finish(run_outcome::passed, QString(), true);
        const record_period all = record_period::all();
        QCOMPARE(rec->store()->runs(all.from, all.to, false).size(), 1);
        delete rec;
        QCOMPARE(bytes_of(aside), contents);
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files).size(), 1);
    }

    // At start the store is opened and checked on the disk thread: the call returns before the check, a
    // run may begin at once, the operator hears of a set-aside file once the check has ended, and the run
    // lands in the new store.
    void background_open_takes_runs_at_once() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("station.records.sqlite"));
        const QByteArray contents = QByteArray("not a database at all\n").repeated(500);
        QVERIFY(write_bytes(file, contents));
        std::unique_ptr<run_recorder> rec(station_records::open_in_background(file, 730, at(2, 9), nullptr));
        // No event loop runs between the open and opened.wait(), so what is posted to this thread
        // meanwhile stays undelivered until the spies are in place and the run has ended.
        QSignalSpy warned(rec.get(), &run_recorder::signal_warning);
        QSignalSpy opened(rec.get(), &run_recorder::signal_store_opened);
        // Nothing is known yet: the check runs on.
        QVERIFY(opened.isEmpty());
        QVERIFY(!rec->store()->is_open());
        run_record r;
        r.role = QStringLiteral("calibration");
        r.modem = 1000001;
        // The whole run, from begin to finish, takes place before the wait for the store, so its
        // data has to be held until there is a file to put it in. Its only step is never ended
        // explicitly, and it must still be stored.
        rec->begin(r);
        rec->step_started(2, QStringLiteral("Старт"));
        rec->finish(run_outcome::passed, QString(), true);
        QVERIFY(opened.wait(10000));
        QCOMPARE(opened.first().first().toBool(), true);
        // The warning must have come by the time the store is reported open, and just once.
        QCOMPARE(warned.size(), 1);
        QVERIFY2(warned.first().first().toString().contains(QStringLiteral("не читается")),
                 qPrintable(warned.first().first().toString()));
        QCOMPARE(bytes_of(rec->store()->set_aside_path()), contents);
        const record_period all = record_period::all();
        const QList<run_record> runs = rec->store()->runs(all.from, all.to, true);
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.first().modem, 1000001u);
        QCOMPARE(runs.first().outcome, run_outcome::passed);
        QCOMPARE(runs.first().steps.size(), 1);
    }

    // A store whose index pages are damaged passes the check at open; the first write that meets them
    // sets the file aside with its journal, as at open, the operator is told, and the run goes into a new
    // store.
    void damage_met_by_a_write_sets_the_file_aside() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("station.records.sqlite"));
        QVERIFY(QFile::copy(QStringLiteral(TARVEL_RECORDS_FIXTURES "/damaged_index.sqlite"), file));
        // QFile::copy takes over the permissions of its source, and a fixture that is read only
        // would make the copy unwritable and hide the damage behind another error.
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QString message;
        // A retention of 36500 days, about a century, keeps the pruning at start from deleting the
        // fixture's runs, which are counted further down. The empty message shows that the open
        // met no trouble.
        std::unique_ptr<run_recorder> rec(station_records::open(file, 36500, at(2, 9), nullptr, &message));
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QSignalSpy warned(rec.get(), &run_recorder::signal_warning);
        run_record r;
        r.role = QStringLiteral("calibration");
        r.modem = 1000009;
        rec->begin(r);
        rec->step_started(2, QStringLiteral("Старт"));
        rec->step_ended(step_result::done);
        rec->finish(run_outcome::passed, QString(), true);
        // The writes may still be under way when finish() returns. The warnings, the renamed files
        // and the new store can be looked at only after this wait.
        rec->wait_for_store();
        QCOMPARE(warned.size(), 1);
        QVERIFY2(warned.first().first().toString().contains(QStringLiteral("не читается")),
                 qPrintable(warned.first().first().toString()));
        // The pattern also matches companion files of the database. The expression below keeps
        // only names that end in digits and dashes after the mark, which leaves the database
        // itself.
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files);
        // Aside with its journal: the two runs it held read as before, and the begin of the run that met
        // the damage.
        const QStringList kept = aside.filter(QRegularExpression(QStringLiteral("unreadable-[0-9-]+$")));
        QCOMPARE(kept.size(), 1);
        {
            record_store earlier;
            QCOMPARE(earlier.open_read_only(dir.filePath(kept.first())), record_store::status::ok);
            const record_period all = record_period::all();
            QCOMPARE(earlier.runs(all.from, all.to, false).size(), 3);
        }
        // The new file must hold the run in full, its step included, although the begin of that
        // run had gone into the file now set aside.
        record_store check;
        QCOMPARE(check.open_read_only(file), record_store::status::ok);
        const record_period all = record_period::all();
        const QList<run_record> runs = check.runs(all.from, all.to, true);
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.first().modem, 1000009u);
        QCOMPARE(runs.first().outcome, run_outcome::passed);
        QCOMPARE(runs.first().steps.size(), 1);
    }

    // Runs a killed station left open become interrupted at the next start; runs older than the
    // retention go.
    void interrupted_and_pruned_at_start() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("r.sqlite"));
        {
            record_store store;
            QCOMPARE(store.open(file), record_store::status::ok);
            QVERIFY(fill(&store));
            // This run gets a begin and one step but no save_run, as when the station dies in the
            // middle. Closing the block closes the store before the file is opened again.
            run_record open_run;
            open_run.role = QStringLiteral("calibration");
            open_run.started = at(4, 13);
            QVERIFY(store.begin_run(&open_run));
            open_run.steps << step_record{
                5, QStringLiteral("Измерение"), at(4, 13), at(4, 13, 1), step_result::done, {}};
            QVERIFY(store.save_step(open_run, 0));
        }
        QString message;
        // Keep one day back from March 4, 18:00: only March 4 stays.
        std::unique_ptr<run_recorder> rec(station_records::open(file, 1, at(4, 18), nullptr, &message));
        QVERIFY(message.isEmpty());
        // Of the ten table runs only the one of March 4, 12:00 is within a day of the start, and
        // the open run joins it. The open run takes its end, 13:01, and its step name from the
        // last step saved, as nothing else tells how far it got.
        const QList<run_record> left = rec->store()->runs(0, at(31, 0), false);
        QCOMPARE(left.size(), 2);
        QCOMPARE(left.at(0).outcome, run_outcome::passed);
        QCOMPARE(left.at(1).outcome, run_outcome::interrupted);
        QCOMPARE(left.at(1).ended, at(4, 13, 1));
        QCOMPARE(left.at(1).failed_step_name, QStringLiteral("Измерение"));
    }

    // A store that stops taking writes (a full disk) leaves the run going in memory and warns once.
    void full_disk_warns_once_and_runs_on() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("r.sqlite"));
        auto* store = new record_store;
        QCOMPARE(store->open(file), record_store::status::ok);
        run_recorder rec(store);
        QSignalSpy warned(&rec, &run_recorder::signal_warning);
        QSignalSpy ended(&rec, &run_recorder::signal_run_ended);
        run_record r;
        r.role = QStringLiteral("calibration");
        rec.begin(r);
        qRegisterMetaType<run_record>();
        // The cap comes after the begin, so the run is under way when the store stops taking data.
        rec.limit_store_for_test();
        // Ten steps, numbered 2 to 11, with 200 notes of 200 characters each make about 400000
        // characters, so that many writes are tried against the cap. Only one warning may come of
        // them, and the record in memory must still have all ten steps.
        for (int step = 2; step < 12; ++step) {
            rec.step_started(step, QStringLiteral("шаг %1").arg(step));
            QList<measure> many;
            for (int i = 0; i < 200; ++i) {
                many << measure::note(QStringLiteral("value %1").arg(i), QString(200, QLatin1Char('x')));
            }
            rec.record(many);
            rec.step_ended(step_result::done);
        }
        rec.finish(run_outcome::passed, QString(), true);
        rec.wait_for_store();
        QCOMPARE(warned.size(), 1);
        QVERIFY(warned.first().first().toString().contains(QStringLiteral("Нет места на диске")));
        QCOMPARE(ended.size(), 1);
        QCOMPARE(rec.current().steps.size(), 10);
        QCOMPARE(rec.current().outcome, run_outcome::passed);
    }

    void report_of_a_store() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("r.sqlite"));
        {
            record_store store;
            QCOMPARE(store.open(file), record_store::status::ok);
            QVERIFY(fill(&store));
        }
        station_command_line cl;
        cl.report = true;
        cl.csv = true;
        // With no end date the period is open to the later side, so only the run of March 4 is
        // left. Its empty columns are the hardware, the software, the failed step and the reason.
        cl.since = QDate(2026, 3, 4);
        QString out_text;
        QString err_text;
        QTextStream out(&out_text);
        QTextStream err(&err_text);
        QCOMPARE(station_report::run_on(file, cl, out, err), 0);
        QCOMPARE(out_text.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 (QStringList{record_report::csv_header(),
                              "2026-03-04 12:00:00,calibration,7,Иванов,1000000,,,passed,,,100.0,yes"}));
        cl.csv = false;
        // Now the start is open and the end is March 2, a day that counts in full: the nine runs
        // include those of 21:00 and 22:00.
        cl.since = QDate();
        cl.until = QDate(2026, 3, 2);
        // The stream goes on writing into this same string, so the CSV text has to go before the
        // summary is checked.
        out_text.clear();
        QCOMPARE(station_report::run_on(file, cl, out, err), 0);
        QVERIFY2(out_text.contains(QStringLiteral("runs: 9\n")) &&
                     out_text.contains(QStringLiteral("passed: 5\n")) &&
                     out_text.contains(QStringLiteral("  Тест реле: 2\n")),
                 qPrintable(out_text));
        QVERIFY(err_text.isEmpty());
    }

    // A store whose pages were damaged after it was written: the report, which does not walk every page
    // before it reads, says it cannot read the records instead of reporting part of them.
    void report_of_a_damaged_store_data() {
        QTest::addColumn<bool>("csv");
        QTest::newRow("summary") << false;
        QTest::newRow("csv") << true;
    }
    void report_of_a_damaged_store() {
        QFETCH(bool, csv);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("r.sqlite"));
        {
            record_store store;
            QCOMPARE(store.open(file), record_store::status::ok);
            // Sixty fills give 600 runs, enough to spread the data over more than the eight pages
            // asked for below.
            for (int i = 0; i < 60; ++i) {
                QVERIFY(fill(&store));
            }
        }
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        const qint64 pages = f.size() / 4096;
        QVERIFY(pages > 8);
        // Every second page of the middle half is hit: with 40 pages these are 10, 12 and so on up
        // to 28. The first pages stay whole, so the file still looks like a database when it is
        // opened and the damage is met only in reading.
        for (qint64 page = pages / 4; page < pages * 3 / 4; page += 2) {
            // The write starts 8 bytes into the page and ends at byte 4008, so it stays within its
            // own 4096 bytes and the neighbouring pages keep their contents.
            QVERIFY(f.seek(page * 4096 + 8));
            f.write(QByteArray(4000, '\xA5'));
        }
        // Closing writes out what is still buffered; the report opens the file by its name and
        // must see the damage.
        f.close();
        station_command_line cl;
        cl.report = true;
        cl.csv = csv;
        QString out_text;
        QString err_text;
        QTextStream out(&out_text);
        QTextStream err(&err_text);
        QCOMPARE(station_report::run_on(file, cl, out, err), 1);
        QVERIFY2(err_text.contains(QStringLiteral("cannot read the run records")), qPrintable(err_text));
    }

    // A station that has not run a meter yet: no runs, not an unreadable store.
    void report_before_the_first_run() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("r.sqlite"));
        station_command_line cl;
        cl.report = true;
        // Both forms must succeed with nothing to show: the CSV has its header alone, and the
        // summary counts 0 runs.
        for (const bool csv : {true, false}) {
            cl.csv = csv;
            QString out_text;
            QString err_text;
            QTextStream out(&out_text);
            QTextStream err(&err_text);
            QCOMPARE(station_report::run_on(file, cl, out, err), 0);
            QVERIFY2(csv ? out_text.trimmed() == record_report::csv_header()
                         : out_text.contains(QStringLiteral("runs: 0\n")),
                     qPrintable(out_text));
            QVERIFY(err_text.isEmpty());
        }
        // Reading must not leave a new, empty store behind where there was none.
        QVERIFY(!QFileInfo::exists(file));
    }
};

QTEST_GUILESS_MAIN(tst_record_store)

#include "tst_record_store.moc"
