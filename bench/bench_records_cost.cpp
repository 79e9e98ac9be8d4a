// What the run records cost: the time a step's end takes on the event loop (handing it to the disk
// thread, which commits and syncs it), and the store's bytes per run, over runs shaped like a real
// calibration (eleven steps, two correction passes of sixteen quantities, relay, radio, module and
// serial-number measurements).
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "records/record_store.h"
#include "records/run_recorder.h"

namespace {

const char* const kQuantities[] = {"UA", "UB", "UC", "IA", "IB", "IC", "PA", "PB", "PC", "QA", "QB", "QC"};

QList<measure> pass_measures(int pass) {
    QList<measure> out;
    for (const char* q : kQuantities) {
        out << measure::against(QLatin1String(q), 230.0123 + pass, 230.0, 0.000123 * pass, 0.0025);
    }
    return out;
}

// The number picks which measurements one_run records for the step; the name is kept as UTF-8
// bytes and converted when the step starts.
struct step_shape {
    int number;
    const char* name;
};

// Played from top to bottom. Steps 5 and 6 stand here twice to give the two correction passes, and
// 10 comes before 9. Steps 2 to 5 record no measurements, only the log line every step writes.
const step_shape kSteps[] = {{2, "Старт"},
                             {3, "Проверка эталона"},
                             {4, "Начальная калибровка"},
                             {5, "Измерение"},
                             {6, "Анализ и коррекция"},
                             {5, "Измерение"},
                             {6, "Анализ и коррекция"},
                             {7, "Тест реле"},
                             {8, "Проверка радио"},
                             {10, "Тест модуля"},
                             {9, "Завершающие установки"}};

// One run; each step's end timed (ms) into ends.
void one_run(run_recorder* rec, int n, std::vector<double>* ends, std::vector<double>* finishes) {
    run_record header;
    header.role = QStringLiteral("calibration");
    header.station = 7;
    // Each run gets a modem number of its own: run 0 is 1000000, run 499 is 1000499.
    header.modem = quint32(1000000 + n);
    header.hardware = QStringLiteral("HW 0x34 rev 0x40");
    header.software = QStringLiteral("6.07");
    header.family = QStringLiteral("0x34 трёхфазный");
    header.reference = 1000004;
    rec->begin(header);
    int pass = 0;
    for (const step_shape& s : kSteps) {
        rec->step_started(s.number, QString::fromUtf8(s.name));
        if (s.number == 6) {
            // Incremented before use, so the first step 6 records pass 1 and the second pass 2.
            rec->record(pass_measures(++pass));
        } else if (s.number == 7) {
            rec->record(measure::relay_open(0.01, 0.0, 0.0, 0.1));
            rec->record(measure::relay_closed(5.01, 0.1));
        } else if (s.number == 8) {
            rec->record({measure::at_most(QStringLiteral("heartbeat age 7"), 35, 3600),
                         measure::within(QStringLiteral("f offset 7"), 150, -2000, 2000),
                         measure::at_least(QStringLiteral("UL RSSI"), -58, -65),
                         measure::at_least(QStringLiteral("DL RSSI"), -71, -80)});
        } else if (s.number == 10) {
            rec->record({measure::note(QStringLiteral("module type"), QStringLiteral("2G")),
                         measure::equal(QStringLiteral("module state"), QStringLiteral("сконфигурирован"),
                                        QStringLiteral("сконфигурирован"))});
        } else if (s.number == 9) {
            rec->record({measure::equal(QStringLiteral("serial number"), QString::number(header.modem),
                                        QString::number(header.modem))});
        }
        rec->line(QStringLiteral("строка журнала шага"));
        // Started after the measurements and the log line have been handed over, so the figure
        // holds the cost of step_ended alone. 250,000 ns goes into the list as 0.25 ms.
        QElapsedTimer t;
        t.start();
        rec->step_ended(step_result::done);
        ends->push_back(double(t.nsecsElapsed()) / 1e6);
    }
    QElapsedTimer t;
    t.start();
    rec->finish(run_outcome::passed, QString(), true);
    finishes->push_back(double(t.nsecsElapsed()) / 1e6);
}

// QFileInfo gives size 0 for a file that does not exist, so a missing -wal or -shm adds nothing
// and needs no check.
qint64 store_bytes(const QString& file) {
    qint64 n = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        n += QFileInfo(file + QLatin1String(suffix)).size();
    }
    return n;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 500;
    // Declared before the recorder, so it is destroyed after it: the folder is removed only once
    // the recorder is gone.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bench.records.sqlite"));
    auto* store = new record_store;
    if (store->open(file) != record_store::status::ok) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
        return 1;
    }
    run_recorder rec(store);
    std::vector<double> ends;
    // A run's end also folds the journal back into the file: timed apart from the steps' ends.
    std::vector<double> finishes;
    for (int n = 0; n < runs; ++n) {
        // Adds eleven entries to ends and one to finishes: 500 runs give 5500 and 500.
        one_run(&rec, n, &ends, &finishes);
    }
    // The disk thread's share: every run written and synced.
    QElapsedTimer drain;
    // The watch starts when the last run has been handed over, so it shows only the backlog left
    // by then, not the whole writing time.
    drain.start();
    rec.wait_for_store();
    const double drain_ms = double(drain.nsecsElapsed()) / 1e6;
    std::vector<double> sorted = ends;
    std::sort(sorted.begin(), sorted.end());
    // The index is cut down to a whole number and cannot pass the last entry: with 5500 values,
    // 5499 * 0.99 = 5444.01 picks entry 5444, counted from 0.
    const double p99 = sorted[size_t(double(sorted.size() - 1) * 0.99)];
    // The WAL folded into the file, as SQLite does by itself from time to time.
    {
        // The block ends the life of db before removeDatabase, which Qt requires: a connection
        // still held by a handle would bring a warning and broken queries. The name keeps it apart
        // from the default connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench_size"));
        db.setDatabaseName(file);
        db.open();
        // When it succeeds, TRUNCATE also cuts the WAL to zero bytes, so pages already copied into
        // the file are not counted twice by store_bytes.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench_size"));
    const double per_run = double(store_bytes(file)) / runs;
    std::printf("records: %d runs of %zu steps\n", runs, std::size(kSteps));
    std::printf("step end on the event loop: median %.3f ms, p99 %.3f ms, max %.3f ms (target <= 1 ms)\n",
                bench::median(ends), p99, sorted.back());
    std::printf("run end on the event loop: median %.3f ms, max %.3f ms\n", bench::median(finishes),
                *std::max_element(finishes.begin(), finishes.end()));
    std::printf("disk thread behind the loop at the end: %.0f ms\n", drain_ms);
    std::printf("store bytes per run: %.0f (target <= 8192)\n", per_run);
    // Only the median step end and the bytes per run decide the exit code; p99, the maxima, the
    // run ends and the backlog are just printed.
    return bench::median(ends) <= 1.0 && per_run <= 8192 ? 0 : 1;
}
