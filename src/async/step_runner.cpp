#include "async/step_runner.h"

#include "async/station_clock.h"

#include <QTimer>
#include <utility>

#include "async/run_scope.h"
#include "async/wait_for_event.h"
#include "logging/trace.h"

step_runner::step_runner(QList<step_def> graph, QObject* parent) : QObject(parent), steps(std::move(graph)) {
    qRegisterMetaType<step_outcome>();
    qRegisterMetaType<run_end>();
}

step_runner::~step_runner() {
    // Waits of the run hold connections to objects that may already be going.
    root.reset();
    bury();
}

void step_runner::set_clock(station_clock* clock) {
    time = clock;
}

station_clock* step_runner::clock() const {
    return time;
}

const step_def* step_runner::find(int number) const {
    for (const step_def& s : steps) {
        if (s.number == number) {
            return &s;
        }
    }
    return nullptr;
}

void step_runner::start(int first, step_fn body) {
    stop();
    retire_root();
    if (run) {
        run->deleteLater();
    }
    run = new run_scope(time, this);
    running = true;
    ended = false;
    root = drive(first, std::move(body));
    ++entered;
    root.start(&step_runner::root_done, this);
    --entered;
}

void step_runner::stop(const run_end& why) {
    if (!running) {
        return;
    }
    running = false;
    if (!std::exchange(ended, true) && why.what != run_end::none) {
        emit signal_run_end(current, why.cut_short());
    }
    if (run) {
        run->end();
    }
    const int step = current;
    retire_root();
    emit signal_step_finished(step, step_outcome::stopped, -1);
    emit signal_run_finished(step_outcome::stopped);
}

void step_runner::retire_root() {
    if (!root.valid()) {
        return;
    }
    if (entered > 0 || wait_for_event::resuming()) {
        // Called from inside a step (or from a signal the run emits): its frame is on the stack. It runs
        // on only to its next wait, which its ended scope no longer starts, and goes on the next turn of
        // the event loop.
        retired.append(new step_task<void>(std::move(root)));
        QTimer::singleShot(0, this, [this] { bury(); });
    } else {
        root.reset();
    }
}

void step_runner::bury() {
    qDeleteAll(retired);
    retired.clear();
}

void step_runner::root_done(void* self) {
    // The frame is at its final suspension: destroy it once the stack has left it.
    auto* r = static_cast<step_runner*>(self);
    QTimer::singleShot(0, r, [r] { r->end_root(); });
}

void step_runner::end_root() {
    if (root.done()) {
        root.reset();
    }
}

step_task<void> step_runner::drive(int first, step_fn body) {
    int step = first;
    for (;;) {
        current = step;
        emit signal_step_started(step);
        const step_def* row = find(step);
        if (!row) {
            TRACE_EXC << "step" << step << "is not in the step table";
            running = false;
            emit signal_step_finished(step, step_outcome::refused, -1);
            emit signal_run_finished(step_outcome::refused);
            co_return;
        }
        const step_exit exit = co_await body(step);
        if (exit.outcome.what != run_end::none && !std::exchange(ended, true)) {
            emit signal_run_end(step, exit.outcome);
        }
        if (exit.what == step_exit::end) {
            running = false;
            emit signal_step_finished(step, step_outcome::done, -1);
            emit signal_run_finished(step_outcome::done);
            co_return;
        }
        if (!row->next.contains(exit.step)) {
            TRACE_EXC << "step" << step << "may not go to step" << exit.step;
            running = false;
            emit signal_step_finished(step, step_outcome::refused, exit.step);
            emit signal_run_finished(step_outcome::refused);
            co_return;
        }
        emit signal_step_finished(step, step_outcome::done, exit.step);
        step = exit.step;
    }
}
