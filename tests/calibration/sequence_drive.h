#pragma once

#include <QSignalSpy>
#include <QTest>
#include <utility>

#include "async/step_graph.h"
#include "async/step_task.h"

// How the calibration tests drive what the sequence runs as coroutines: a task to its end from the
// test's event loop, and the steps a run was handed on to.
namespace station_test {

inline step_task<void> noting_the_end(step_task<void> task, bool* over) {
    co_await task;
    *over = true;
}

// False when it had not ended after ms; it is then abandoned.
inline bool run_to_end(step_task<void> task, int ms = 10000) {
    bool over = false;
    step_task<void> outer = noting_the_end(std::move(task), &over);
    outer.start([](void*) {}, nullptr);
    return over || QTest::qWaitFor([&over] { return over; }, ms);
}

// The steps handed on to, in order, from a spy on step_runner::signal_step_finished.
inline QList<int> handed_to(const QSignalSpy& finished) {
    QList<int> out;
    for (const QList<QVariant>& args : finished) {
        if (args.at(1).value<step_outcome>() == step_outcome::done && args.at(2).toInt() >= 0) {
            out << args.at(2).toInt();
        }
    }
    return out;
}

}  // namespace station_test
