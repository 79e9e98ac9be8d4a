#pragma once

#include <QDebug>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "async/step_task.h"

// A coroutine of the station started by a test as a root task: the event loop drives it while the test
// waits with QTest::qWaitFor. Destroying it before the end destroys the task where it waits.
template <typename T>
class started_task {
public:
    // on_done runs once the task has given its result.
    explicit started_task(step_task<T> task, std::function<void()> on_done = {})
        : st(std::make_shared<state>()) {
        st->on_done = std::move(on_done);
        outer = drive(std::move(task), st);
        outer.start([](void*) {}, nullptr);
    }

    bool done() const { return st->value.has_value(); }
    // False when the task had not ended after timeout_ms.
    bool wait(int timeout_ms = 30000) const {
        return QTest::qWaitFor([this] { return done(); }, timeout_ms);
    }
    // The result of a finished task; a default value while it runs.
    T result() const { return done() ? *st->value : T(); }

private:
    struct state {
        std::optional<T> value;
        std::function<void()> on_done;
    };

    // The frame holds the state by value: it outlives nothing it points to.
    static step_task<void> drive(step_task<T> task, std::shared_ptr<state> s) {
        s->value.emplace(co_await task);
        if (s->on_done) {
            s->on_done();
        }
    }

    std::shared_ptr<state> st;
    step_task<void> outer;
};

// Runs a task to its end while the event loop runs; its result, or a default value (with a warning)
// when it had not ended after timeout_ms.
template <typename T>
T drive_to_end(step_task<T> task, int timeout_ms = 60000) {
    started_task<T> started(std::move(task));
    if (!started.wait(timeout_ms)) {
        qWarning() << "the task did not end within" << timeout_ms << "ms";
    }
    return started.result();
}
