#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>

#include "records/measure_sink.h"
#include "records/run_record.h"

class record_store;

// Builds the record of the run now from what a station reports (the run's begin, each step's start and
// end, its log lines and measurements, the run's end) and stores each step as it ends. A store that
// fails (a full disk) leaves the station running: the run goes on in memory and one warning is raised.
class run_recorder : public QObject, public measure_sink {
    Q_OBJECT

public:
    // Takes the store over; null: nothing is kept, the views still follow the runs.
    explicit run_recorder(record_store* store, QObject* parent = nullptr);
    ~run_recorder() override;

    record_store* store() const { return kept.get(); }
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

private:
    void stored(bool ok);

    std::unique_ptr<record_store> kept;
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
