// Arbitrary bytes as the run-records file: read by `--report` (read only: the summary's rows, the CSV's
// runs one by one, the runs with their steps and measurements), then opened by the station at start (the
// check, a file that is not a store set aside, runs left running marked interrupted, old ones pruned) and
// written to. The reads agree with each other wherever both got to the end, and the station's store takes
// a run whatever the file held (a damaged page the check at open does not read sets the file aside then).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "records/record_period.h"
#include "records/record_store.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

QTemporaryDir* folder = nullptr;

void write_file(const QString& path, const uint8_t* data, size_t size) {
    QFile f(path);
    check(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    check(f.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
}

void clear_folder() {
    QDir dir(folder->path());
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        dir.remove(name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    // In memory where the machine has it: the target is the reading, not the disk.
    folder = new QTemporaryDir(QDir("/dev/shm").exists()
                                   ? QStringLiteral("/dev/shm/fuzz_records_XXXXXX")
                                   : QDir::tempPath() + QStringLiteral("/fuzz_records_XXXXXX"));
    return folder->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    clear_folder();
    const QString file = folder->filePath(QStringLiteral("station.records.sqlite"));
    write_file(file, data, size);
    const record_period all = record_period::all();
    {
        record_store report;
        if (report.open_read_only(file) == record_store::status::ok) {
            const QVector<run_row> rows = report.rows(all.from, all.to);
            const bool rows_whole = report.read_failure().isEmpty();
            QList<run_record> each;
            const bool each_whole =
                report.each_run(all.from, all.to, [&each](const run_record& r) { each << r; });
            check(each_whole == report.read_failure().isEmpty());
            if (rows_whole && each_whole) {
                check(rows.size() == each.size());
                for (int i = 0; i < rows.size(); ++i) {
                    check(rows[i].started == each[i].started && rows[i].outcome == each[i].outcome);
                }
            }
            const QList<run_record> with_steps = report.runs(all.from, all.to, true);
            for (const run_record& r : with_steps) {
                for (const step_record& s : r.steps) {
                    // What the measurements say reads back the same once written again.
                    const QString again = record_store::measures_json(s.measures);
                    check(record_store::measures_of(again).size() == s.measures.size());
                }
            }
            report.first_started();
        }
    }
    // Read only: nothing was written.
    {
        QFile f(file);
        check(f.open(QIODevice::ReadOnly));
        check(f.readAll() == QByteArray(reinterpret_cast<const char*>(data), int(size)));
    }
    record_store station;
    const record_store::status opened = station.open(file);
    if (opened == record_store::status::set_aside) {
        // Set aside whole, never written over.
        QFile aside(station.set_aside_path());
        check(aside.open(QIODevice::ReadOnly));
        check(aside.readAll() == QByteArray(reinterpret_cast<const char*>(data), int(size)));
    }
    if (opened != record_store::status::failed) {
        station.mark_interrupted();
        station.prune(1000);
        run_record r;
        r.role = QStringLiteral("calibration");
        r.started = 2000;
        r.steps << step_record{2, QStringLiteral("Старт"), 2000, 0, step_result::running, {}};
        if (!station.save_whole(&r)) {
            // A damaged page the check at open did not read: set aside, as the station's writer does.
            check(station.damaged());
            check(station.begin_again());
            check(station.save_whole(&r));
        }
        check(r.id != 0);
        r.steps[0].ended = 3000;
        r.steps[0].result = step_result::done;
        check(station.save_step(r, 0));
    }
    return 0;
}
