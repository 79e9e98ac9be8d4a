#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>

#include "async/step_graph.h"
#include "async/step_task.h"

class run_scope;
class station_clock;

// Runs a station sequence from its step table and owns its stop. Each step is a coroutine that returns
// where the run goes next; a stop (or a new start) destroys the step wherever it waits, so every pending
// wait ends at once and nothing of the step runs afterwards: a step never checks whether it was stopped.
class step_runner : public QObject {
    Q_OBJECT

public:
    using step_fn = std::function<step_task<step_exit>(int step)>;

    explicit step_runner(QList<step_def> graph, QObject* parent = nullptr);
    ~step_runner() override;

    // The clock of every run from the next start on; null: the real clock.
    void set_clock(station_clock* clock);
    station_clock* clock() const;

    const QList<step_def>& graph() const { return steps; }
    // The row of a step; null when the table has none.
    const step_def* find(int number) const;

    // Ends any run (as cancelled), then runs `first` and the steps it leads to, each in a new scope().
    void start(int first, step_fn body);
    // Ends the run: the scope ends, the running step is destroyed where it waits. A meter's run not
    // ended yet ends with `why`.
    void stop(const run_end& why = run_end::cancel());
    bool is_running() const { return running; }
    // The step running now, or the last one run; -1 before the first.
    int current_step() const { return current; }
    // The scope of the run now (or the last one); null before the first start.
    run_scope* scope() const { return run; }

signals:
    void signal_step_started(int step);
    void signal_step_finished(int step, step_outcome outcome, int next);
    // The run has ended: by its last step, by a refused hand-over, or by a stop.
    void signal_run_finished(step_outcome last);
    // How the meter's run ended, said by `step` (before its signal_step_finished) or by the stop cutting
    // it short; once per run at most.
    void signal_run_end(int step, const run_end& end);

private:
    step_task<void> drive(int first, step_fn body);
    static void root_done(void* self);
    void end_root();
    // Destroys the run's root task now, or on the next turn of the event loop when its frame may be on
    // the stack.
    void retire_root();
    void bury();

    QList<step_def> steps;
    QPointer<station_clock> time;
    step_task<void> root;
    QList<step_task<void>*> retired;
    QPointer<run_scope> run;
    bool running = false;
    // The run's end has been reported.
    bool ended = false;
    int current = -1;
    // Inside start(): the first step runs on its stack.
    int entered = 0;
};
