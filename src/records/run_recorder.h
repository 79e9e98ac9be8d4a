#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>

#include "records/measure_sink.h"
#include "records/run_record.h"

class QTimer;
class disk_worker;
class record_store;

// Builds the record of the run now from what a station reports (the run's begin, each step's start and
// end, its log lines and measurements, the run's end) and stores each step as it starts and as it ends.
// The store is written from a thread of its own, every commit synced, so the event loop never waits on the
// disk; signal_kept says what is on the disk for good. A store that fails (a full disk) leaves the station
// running: the run goes on in memory, one warning is raised, and the whole run is written once the store
// takes writes again.
class run_recorder : public QObject, public measure_sink {
    Q_OBJECT

public:
    // Takes the store over; null: nothing is kept, the views still follow the runs. An open store (or one
    // to open later) is written through a connection of the disk thread; this one is for reading.
    explicit run_recorder(record_store* store, QObject* parent = nullptr);
    ~run_recorder() override;

    // For reading; a read first waits for the writes handed over before it.
    record_store* store() const { return kept.get(); }
    // The store (not yet open) is opened and checked on the disk thread: an unreadable file is set
    // aside, runs a killed station left become interrupted, runs older than keep_days go. Runs may begin
    // at once; signal_store_opened follows, with signal_warning before it when the operator must know.
    void open_in_background(const QString& file, int keep_days, qint64 now_ms);
    // Blocks until everything handed to the disk thread is written and its outcome taken in: for tests
    // and the end of the program, never in a step. False when the store is not open.
    bool wait_for_store();
    // The message of the background open for the operator, empty when there is none.
    QString open_message() const { return opened_message; }
    // How soon a write that failed is tried again without a new one.
    void set_retry_ms(int ms) { retry_ms = ms; }
    // The store's file may grow no further, as on a full disk: for tests of that.
    void limit_store_for_test();
    void set_operator(const QString& name) { operator_name = name; }
    QString operator_of_runs() const { return operator_name; }
    // The station number of runs whose header has none.
    void set_station(quint32 number) { station_number = number; }
    // Milliseconds since 1970 (UTC); the wall clock unless set.
    void set_now(std::function<qint64()> now);
    qint64 now() const { return clock(); }

    // The steps a run of this role goes through, in order, for the view: number and name.
    void set_plan(const QList<QPair<int, QString>>& steps) { planned = steps; }
    const QList<QPair<int, QString>>& plan() const { return planned; }

    bool is_running() const { return active; }
    const run_record& current() const { return run; }
    // The last line the running step logged, without mark-up.
    QString last_line() const { return step_line; }

    // A new run with the given header (role, station, meter, ...); a run still open ends interrupted.
    void begin(const run_record& header);
    void step_started(int number, const QString& name);
    // The running step ends; it is stored with the run's fields.
    void step_ended(step_result result);
    // A line the running step logged (plain text).
    void line(const QString& text);
    // Measurements of the running step.
    void record(const QList<measure>& measures) override;
    // The run ends. A failed run names the step of index failed_index (-1: the last one) and the reason.
    void finish(run_outcome outcome, const QString& reason, bool server_record, int failed_index = -1);

signals:
    void signal_run_started(const run_record& run);
    void signal_step_started(int number, const QString& name, qint64 started);
    void signal_step_ended(int number, step_result result);
    void signal_run_ended(const run_record& run);
    // The store cannot be written: the operator is told once per run.
    void signal_warning(const QString& message);
    // The background open has ended (ok: the store takes runs).
    void signal_store_opened(bool ok);
    // The run's first `steps` steps and its fields as of then are on the disk (synced).
    void signal_kept(qint64 run_id, int steps);

private:
    struct writer;
    struct report;
    void post_write(const QVector<int>& indexes, bool ended, bool retrying = false);
    void take_reports();
    void take_report(const report& r);
    void stored(bool ok, bool full, const QString& error);

    std::unique_ptr<record_store> kept;
    std::unique_ptr<writer> disk;
    std::unique_ptr<disk_worker> worker;
    QTimer* retry = nullptr;
    int retry_ms = 5000;
    int serial = 0;
    QString opened_message;
    std::function<qint64()> clock;
    QString operator_name;
    quint32 station_number = 0;
    QList<QPair<int, QString>> planned;
    run_record run;
    QString step_line;
    bool active = false;
    bool step_open = false;
    bool warned = false;
};
