#pragma once

#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>
#include <utility>

#include "async/step_graph.h"
#include "async/step_task.h"

// How the calibration tests drive what the sequence runs as coroutines: waits that keep the event loop
// running (QTest's own sleep 10 ms between two looks, which a whole run of exchanges would feel at
// every step), a task to its end, and the steps a run was handed on to.
namespace station_test {

// True once done() holds, false when it still does not after timeout_ms.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer look;
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    look.start();
    limit.start(timeout_ms);
    loop.exec();
    return done();
}

// Lets the event loop run for ms.
inline void pass_ms(int ms) {
    wait_until([] { return false; }, ms);
}

// QTRY_VERIFY_WITH_TIMEOUT and QTRY_COMPARE_WITH_TIMEOUT on wait_until.
#define STATION_TRY_VERIFY(expr, timeout)                              \
    do {                                                               \
        station_test::wait_until([&] { return bool(expr); }, timeout); \
        QVERIFY(expr);                                                 \
    } while (false)
#define STATION_TRY_VERIFY2(expr, message, timeout)                    \
    do {                                                               \
        station_test::wait_until([&] { return bool(expr); }, timeout); \
        QVERIFY2(expr, message);                                       \
    } while (false)
#define STATION_TRY_COMPARE(actual, expected, timeout)                             \
    do {                                                                           \
        station_test::wait_until([&] { return (actual) == (expected); }, timeout); \
        QCOMPARE(actual, expected);                                                \
    } while (false)

inline step_task<void> noting_the_end(step_task<void> task, bool* over) {
    co_await task;
    *over = true;
}

// False when it had not ended after ms; it is then abandoned.
inline bool run_to_end(step_task<void> task, int ms = 10000) {
    bool over = false;
    step_task<void> outer = noting_the_end(std::move(task), &over);
    outer.start([](void*) {}, nullptr);
    return wait_until([&over] { return over; }, ms);
}

template <typename T>
inline step_task<void> discarding(step_task<T> task) {
    const T value = co_await task;
    (void)value;
}

// The same for a task with a result, which is not looked at.
template <typename T>
inline bool run_to_end(step_task<T> task, int ms = 10000) {
    return run_to_end(discarding(std::move(task)), ms);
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
