#pragma once

#include <QList>
#include <QString>
#include <QVector>
#include <functional>

#include "records/run_record.h"

// The fields the statistics read of a run.
struct run_row {
    qint64 started = 0;
    qint64 ended = 0;
    run_outcome outcome = run_outcome::running;
    QString step_name;  // the failed step's
    QString family;
};

// The station's run records in one SQLite file. Each write is one transaction, so a station killed
// during a run keeps every step that had begun, and names the one that was running. A file that cannot be
// opened or read as this store is renamed aside on open (never written over) and a new one begun. All SQL
// takes bound parameters.
class record_store {
public:
    enum class status {
        ok,
        set_aside,   // the file was unreadable and is renamed aside; a new store is open
        unreadable,  // read only: the file cannot be read as a store
        failed,      // no store is open
    };

    record_store();
    ~record_store();
    record_store(const record_store&) = delete;
    record_store& operator=(const record_store&) = delete;

    // Opens the store at path for the station, creating it (and its folder) when missing.
    status open(const QString& path);
    // The store at path, made (with its folder) when the first run begins: a station that records
    // nothing leaves no file.
    void open_later(const QString& path);
    // Opens an existing store for reading only: nothing is created, renamed or written.
    status open_read_only(const QString& path);
    bool is_open() const { return opened; }
    QString path() const { return file; }
    // What went wrong last, for the trace and the operator.
    QString error() const { return last_error; }
    // Where an unreadable file went.
    QString set_aside_path() const { return aside; }
    // A reader's note of what the writer's open set aside.
    void remember_set_aside(const QString& path);
    // The last write failed for lack of space.
    bool disk_full() const { return full; }
    // A write met a damaged page that the check at open does not read (an index's contents).
    bool damaged() const { return damage; }
    // The damaged file is renamed aside whole, as at open, and a new store begun in its place.
    bool begin_again();

    // Runs a station left running when it ended become interrupted at the step that was running (the
    // last one stored), ended at that step's last time.
    int mark_interrupted();
    // Removes the runs that started before the time (ms since 1970); how many went.
    int prune(qint64 before_ms);

    // Stores a new run; sets run->id. Its steps are stored as they start and as they end.
    bool begin_run(run_record* run);
    // Stores step `index` of the run and the run's own fields in one transaction.
    bool save_step(const run_record& run, int index);
    // The same for several steps.
    bool save_steps(const run_record& run, const QVector<int>& indexes);
    // Folds the journal back into the file as far as no reader holds it.
    void checkpoint();
    // Stores the run's own fields (its end).
    bool save_run(const run_record& run);
    // Stores the run with every step in one transaction, adding it when it has no id yet (sets run->id):
    // what a write that failed (a full disk) left out goes in once the store takes writes again.
    bool save_whole(run_record* run);
    // Connects to the store at path for reading what another connection writes: no check, nothing made.
    status open_reader(const QString& path);
    // Called before every read, so that a reader sees what was handed to the writer before it.
    void set_before_read(std::function<void()> hook);

    // Runs started in [from, to) in the order they started, with their steps when asked.
    QList<run_record> runs(qint64 from, qint64 to, bool with_steps) const;
    // The same without their steps, one at a time and none kept: for a report of any size. False (and
    // read_failure() says why) when the walk stopped short.
    bool each_run(qint64 from, qint64 to, const std::function<void(const run_record&)>& take) const;
    // The same, only the fields the statistics read.
    QVector<run_row> rows(qint64 from, qint64 to) const;
    // Why the last each_run or rows stopped short of the end (a damaged file), empty when it did not.
    QString read_failure() const { return read_error; }
    // The time the first run started, 0 when there is none.
    qint64 first_started() const;

    // The file may grow no further, as on a full disk: for tests of that.
    bool limit_pages_for_test();

    static QString measures_json(const QList<measure>& measures);
    static QList<measure> measures_of(const QString& json);

private:
    bool connect_to(const QString& path, bool read_only);
    bool readable(bool every_page);
    bool create_schema();
    bool set_aside_file();
    void close();
    bool write_run(const run_record& run);
    bool write_step(const run_record& run, int index);
    bool fail(const QString& what, const QString& why, const QString& code = QString());

    QString connection;
    QString file;
    QString last_error;
    QString aside;
    bool opened = false;
    bool full = false;
    bool damage = false;
    QString later;
    std::function<void()> before_read;
    mutable QString read_error;
};
