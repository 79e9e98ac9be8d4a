#pragma once

#include <QPointer>
#include <coroutine>
#include <functional>
#include <memory>

class QObject;
class clock_timer;
class run_scope;
class station_clock;

// The one kind of wait of the station's coroutines: until an event that `arm` wires up (it connects
// what it waits for with `context` as the receiver and calls `wake` when it comes) or until the time-out
// of the clock, whichever is first. `co_await` gives true for the event, false for the time-out.
//
// The waiting coroutine goes on from the event loop after the handler that woke it has returned, as a
// nested loop would have gone on, never inside another object's signal. Destroying the waiting frame (a
// stop) ends the wait for good: its timer and connections go with it.
class wait_for_event {
public:
    using wake_fn = std::function<void()>;
    using arm_fn = std::function<void(QObject* context, const wake_fn& wake)>;

    // timeout_ms below 0: no time-out. A scope that has ended starts no wait, and one that ends or goes
    // during the wait ends it with nothing left armed: the coroutine then stays where it is until its
    // owner destroys it.
    wait_for_event(run_scope* scope, int timeout_ms, arm_fn arm = {});
    wait_for_event(station_clock* clock, int timeout_ms, arm_fn arm = {});
    ~wait_for_event();
    wait_for_event(const wait_for_event&) = delete;
    wait_for_event& operator=(const wait_for_event&) = delete;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting);
    bool await_resume() const noexcept;

    // True while a waiting coroutine is being resumed: code it runs is inside a step.
    static bool resuming();

    struct state;

private:
    QPointer<run_scope> scope;
    station_clock* clock = nullptr;
    int timeout_ms = -1;
    arm_fn arm;
    std::shared_ptr<state> s;
    QObject* context = nullptr;
};

// A pause of at least ms on the scope's clock.
inline wait_for_event pause_for(run_scope* scope, int ms) {
    return wait_for_event(scope, ms);
}
