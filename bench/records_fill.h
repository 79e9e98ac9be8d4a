/*
 * Fills a records store with made-up runs in two stages: record_store first creates the file, then
 * a plain SQLite connection inserts the rows through two prepared statements. The step table
 * drives both the steps of a run and their measurements, which are turned into text once and
 * shared by the runs. A single ok flag carries the first failure through the loops and keeps
 * COMMIT from running. The random generator has a fixed seed, so the same count and the same time
 * give the same rows.
 */
#pragma once

// A store of generated runs shaped as a whole calibration writes them: the run's fields, eleven steps
// (two measuring and correction passes of twelve quantities, relay, radio, module and serial number) with
// their measurements, the failed ones cut at their step. Written through SQLite's own interface in one
// transaction, so that a million runs take a minute, not an hour.
#include <sqlite3.h>
#include <QRandomGenerator>
#include <QString>
#include <cstdio>

#include "records/record_store.h"

namespace bench {

// One row of the step table: the number and name stored with the step. The number is not unique;
// the position in the table is what fill_store writes as seq.
struct fill_step {
    int number;
    const char* name;
};

// In the order a run goes through them, so 5 and 6 come twice and 10 stands before 9. The 11
// entries are tied to the literals 11 and 10 in fill_store, which have to change with them.
inline const fill_step kFillSteps[] = {{2, "Старт"},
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

// fill_store picks one with bounded(4), so a family added here also needs that bound raised.
inline const char* const kFillFamilies[] = {"0x13 однофазный", "0x34 трёхфазный", "0x32 трёхфазный",
                                            "0x19 однофазный"};

// The measurements a step of the table writes (pass: the correction pass, 1 or 2).
inline QList<measure> fill_measures(int number, int pass, quint32 modem) {
    static const char* const quantities[] = {"UA", "UB", "UC", "IA", "IB", "IC",
                                             "PA", "PB", "PC", "QA", "QB", "QC"};
    QList<measure> out;
    if (number == 6) {
        for (const char* q : quantities) {
            // The pass shifts the numbers a little: pass 1 gives 231.0123 and 0.000123, pass 2
            // gives 232.0123 and 0.000246. The same values serve voltages, currents and powers
            // alike, as only the shape of the text matters.
            out << measure::against(QLatin1String(q), 230.0123 + pass, 230.0, 0.000123 * pass, 0.0025);
        }
    } else if (number == 7) {
        out << measure::relay_open(0.01, 0.0, 0.0, 0.1) << measure::relay_closed(5.01, 0.1);
    } else if (number == 8) {
        out << measure::at_most(QStringLiteral("heartbeat age 7"), 35, 3600)
            << measure::within(QStringLiteral("f offset 7"), 150, -2000, 2000)
            << measure::at_least(QStringLiteral("UL RSSI"), -58, -65)
            << measure::at_least(QStringLiteral("DL RSSI"), -71, -80);
    } else if (number == 10) {
        out << measure::note(QStringLiteral("module type"), QStringLiteral("2G"))
            << measure::equal(QStringLiteral("module state"), QStringLiteral("сконфигурирован"),
                              QStringLiteral("сконфигурирован"));
    } else if (number == 9) {
        out << measure::equal(QStringLiteral("serial number"), QString::number(modem),
                              QString::number(modem));
    }
    // Steps 2 to 5 match no branch and return an empty list, which ends up as NULL in the measures
    // column.
    return out;
}

// `runs` runs spread over the 30 days before now; false when the store cannot be made.
inline bool fill_store(const QString& file, int runs, qint64 now) {
    {
        // The inner block destroys this store before the plain connection below opens the same
        // file.
        record_store store;
        if (store.open(file) != record_store::status::ok) {
            return false;
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK) {
        // SQLite can hand out a connection even when opening fails, and it still has to be closed.
        sqlite3_close(db);
        return false;
    }
    // Skips the waits for the disk, which is acceptable for data that can be generated again. It
    // stands before BEGIN because SQLite refuses to change this setting inside a transaction.
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* run = nullptr;
    sqlite3_stmt* step = nullptr;
    // The bind numbers below count the question marks and not the columns: the fixed role, station
    // and operator make modem number 4 although it is the seventh column.
    sqlite3_prepare_v2(
        db,
        "INSERT INTO runs (id, started, ended, role, station, operator, modem, hardware, software, "
        "family, reference, outcome, step, step_name, reason, server_record) VALUES (?, ?, ?, "
        "'calibration', 7, 'Иванов', ?, 'HW 0x34 rev 0x40', '6.07', ?, 1000004, ?, ?, ?, ?, ?)",
        -1, &run, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO steps (run, seq, number, name, started, ended, result, measures) VALUES (?, "
        "?, ?, ?, ?, ?, ?, ?)",
        -1, &step, nullptr);
    // The measurements of each step, as text once: every run writes the same shapes.
    QList<QByteArray> measures[2][11];
    for (int variant = 0; variant < 2; ++variant) {
        int pass = 0;
        for (int i = 0; i < 11; ++i) {
            const int number = kFillSteps[i].number;
            // Becomes 1 at the first step 6 and 2 at the second, which is how the two correction
            // passes get different numbers.
            pass += number == 6 ? 1 : 0;
            const QList<measure> m = fill_measures(number, pass, quint32(1000000 + variant));
            measures[variant][i] << (m.isEmpty() ? QByteArray() : record_store::measures_json(m).toUtf8());
        }
    }
    QRandomGenerator rnd(17);
    // One hour short of 30 days, so the oldest run stays inside the period. With 1000 runs the
    // starts lie 2588400 ms apart, about 43 minutes.
    const qint64 span = 30LL * 24 * 3600 * 1000 - 3600 * 1000;
    bool ok = run != nullptr && step != nullptr;
    for (int i = 0; ok && i < runs; ++i) {
        const qint64 started = now - span + span * i / runs;
        const bool passed = rnd.bounded(100) < 92;
        // A failed run ends at one of the steps after the start.
        const int last = passed ? 10 : 1 + int(rnd.bounded(10));
        const qint64 cycle = 60000 + rnd.bounded(90000);
        const qint64 id = i + 1;
        const QByteArray family = kFillFamilies[rnd.bounded(4)];
        const QByteArray step_name = passed ? QByteArray() : QByteArray(kFillSteps[last].name);
        const QByteArray reason = passed ? QByteArray() : step_name + ": причина";
        sqlite3_bind_int64(run, 1, id);
        sqlite3_bind_int64(run, 2, started);
        sqlite3_bind_int64(run, 3, started + cycle);
        sqlite3_bind_int64(run, 4, 1000000 + i);
        sqlite3_bind_text(run, 5, family.constData(), family.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(run, 6, passed ? "passed" : "failed", -1, SQLITE_STATIC);
        sqlite3_bind_int(run, 7, passed ? -1 : kFillSteps[last].number);
        if (passed) {
            // Resetting a statement keeps its bound values, so without these NULLs a passed run
            // would carry the step name and reason of an earlier failed one.
            sqlite3_bind_null(run, 8);
            sqlite3_bind_null(run, 9);
        } else {
            sqlite3_bind_text(run, 8, step_name.constData(), step_name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(run, 9, reason.constData(), reason.size(), SQLITE_TRANSIENT);
        }
        sqlite3_bind_int(run, 10, passed ? 1 : 0);
        ok = sqlite3_step(run) == SQLITE_DONE;
        sqlite3_reset(run);
        for (int s = 0; ok && s <= last; ++s) {
            // Splits the cycle evenly over the steps that ran: 60000 ms and last = 2 give 0-20000,
            // 20000-40000 and 40000-60000. Each step starts where the previous one ends, and the
            // last ends with the run.
            const qint64 from = started + cycle * s / (last + 1);
            const qint64 to = started + cycle * (s + 1) / (last + 1);
            const QByteArray& m = measures[i % 2][s].first();
            sqlite3_bind_int64(step, 1, id);
            sqlite3_bind_int(step, 2, s);
            sqlite3_bind_int(step, 3, kFillSteps[s].number);
            sqlite3_bind_text(step, 4, kFillSteps[s].name, -1, SQLITE_STATIC);
            sqlite3_bind_int64(step, 5, from);
            sqlite3_bind_int64(step, 6, to);
            sqlite3_bind_text(step, 7, passed || s < last ? "done" : "failed", -1, SQLITE_STATIC);
            if (m.isEmpty()) {
                sqlite3_bind_null(step, 8);
            } else {
                // SQLite keeps only the pointer here, which spares a copy per step. The text
                // therefore has to stay unchanged in the measures table until the statement is
                // finalized.
                sqlite3_bind_text(step, 8, m.constData(), m.size(), SQLITE_STATIC);
            }
            ok = sqlite3_step(step) == SQLITE_DONE;
            sqlite3_reset(step);
        }
    }
    // After a failure COMMIT is skipped, and closing the connection rolls the open transaction
    // back, so no part of the runs stays in the store.
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Both statements have to go before sqlite3_close, which refuses to close a connection that
    // still has some. Finalizing a null statement does nothing.
    sqlite3_finalize(run);
    sqlite3_finalize(step);
    // In WAL mode this moves the rows into the main file and empties the log. Its result does not
    // change the return value, which depends on COMMIT.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ok;
}

}  // namespace bench
