#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <functional>

#include "async/step_graph.h"
#include "records/run_record.h"

class run_recorder;
class step_runner;

// Turns the runs of one sequence into run records: a meter's run begins at the role's first recorded
// step and ends with the end the sequence reports (run_end), which says how it ended and why. The watch
// only names the step: it never reads the lines the sequence logs.
class run_watch : public QObject {
    Q_OBJECT

public:
    // plan: the recorded steps of the role with the operator's names; `first` begins a run, `header`
    // gives the record's header then (role, station, meter). recorder outlives the watch.
    run_watch(step_runner* runner, run_recorder* recorder, QList<QPair<int, QString>> plan, int first,
              std::function<run_record()> header, QObject* parent = nullptr);

    // The reason a record keeps for an end reported by a step of that name.
    static QString reason_for(const run_end& end, const QString& step_name);
    static run_outcome outcome_of(run_end::kind k);

private:
    void on_step_started(int step);
    void on_step_finished(int step, step_outcome outcome, int next);
    void on_run_end(int step, const run_end& end);
    void on_run_finished();

    run_recorder* rec;
    QList<QPair<int, QString>> labels;
    int first_step;
    std::function<run_record()> make_header;
};
