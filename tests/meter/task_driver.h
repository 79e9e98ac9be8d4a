#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <functional>
#include <utility>

#include "async/step_task.h"
#include "async/virtual_clock.h"

// Drives one root task from a test: starts it at once and notes when it has finished. A test may wait for
// that in a local event loop; the code under test never does.
template <typename T>
class task_driver {
public:
    explicit task_driver(step_task<T> t) : task(std::move(t)) { task.start(&task_driver::finished, this); }
    task_driver(const task_driver&) = delete;
    task_driver& operator=(const task_driver&) = delete;

    bool is_done() const { return done; }
    // Handles events until the task has finished or ms have passed; true when it has finished. The loop
    // ends with the task, not on the next poll: replies over a pty come at once.
    bool wait(int ms) {
        if (!done) {
            QEventLoop loop;
            waiting = &loop;
            QTimer::singleShot(ms, &loop, &QEventLoop::quit);
            loop.exec();
            waiting = nullptr;
        }
        return done;
    }
    // The result of a finished task (none for step_task<void>).
    decltype(auto) result() { return task.result(); }
    // Destroys the task wherever it waits, as a stop does.
    void stop() { task.reset(); }

private:
    static void finished(void* self) {
        auto* driver = static_cast<task_driver*>(self);
        driver->done = true;
        if (driver->waiting) {
            driver->waiting->quit();
        }
    }

    step_task<T> task;
    bool done = false;
    QEventLoop* waiting = nullptr;
};

// Runs a task to its end and gives its result. One that has not finished within ms is a failure of the
// test; it is stopped and the value-initialised T returned.
template <typename T>
T run_to_end(step_task<T> task, int ms = 60000) {
    task_driver<T> driver(std::move(task));
    if (!driver.wait(ms)) {
        QTest::qFail("the task did not finish in time", __FILE__, __LINE__);
        return T();
    }
    return std::move(driver.result());
}

// Handles what is due at this moment of a clock that moves by hand. A resumed step may arm a timer due at
// once, whose end resumes it again.
inline void settle_events() {
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::processEvents();
    }
}

// Moves a clock that moves by hand a millisecond at a time, handling the events of each moment before the
// next, until `until` holds or ms have passed; false then. With nothing armed it moves straight to the end.
inline bool run_clock_until(virtual_clock& clock, const std::function<bool()>& until, qint64 ms) {
    const qint64 end = clock.now_ms() + ms;
    settle_events();
    for (;;) {
        if (until()) {
            return true;
        }
        if (clock.now_ms() >= end) {
            return false;
        }
        const int armed = clock.armed_count();
        clock.advance(armed == 0 ? end - clock.now_ms() : 1);
        if (armed == 0 || clock.armed_count() != armed) {
            settle_events();
        } else {
            QCoreApplication::processEvents();
        }
    }
}
