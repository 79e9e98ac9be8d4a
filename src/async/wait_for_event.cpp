#include "async/wait_for_event.h"

#include <QMetaObject>
#include <QObject>

#include "async/real_clock.h"
#include "async/run_scope.h"
#include "async/station_clock.h"

namespace {
int resume_depth = 0;
}

struct wait_for_event::state {
    std::coroutine_handle<> waiting;
    clock_timer* timer = nullptr;
    QPointer<station_clock> clock;
    bool alive = true;
    bool settled = false;
    bool woken = false;
    // The scope ended or went: the coroutine is not resumed any more, not even for an event that came.
    bool dropped = false;
};

namespace {

// Resumes from the event loop; the clock object lives longer than any wait on it.
void settle(const std::shared_ptr<wait_for_event::state>& s, bool woken);
// Ends the wait for good without resuming: the coroutine stays where it is until its owner destroys it.
void drop(const std::shared_ptr<wait_for_event::state>& s);

}  // namespace

wait_for_event::wait_for_event(run_scope* scope_, int timeout, arm_fn arm_)
    : scope(scope_),
      clock(scope_ ? scope_->clock() : real_clock::instance()),
      timeout_ms(timeout),
      arm(std::move(arm_)),
      s(std::make_shared<state>()) {}

wait_for_event::wait_for_event(station_clock* clock_, int timeout, arm_fn arm_)
    : clock(clock_ ? clock_ : real_clock::instance()),
      timeout_ms(timeout),
      arm(std::move(arm_)),
      s(std::make_shared<state>()) {}

wait_for_event::~wait_for_event() {
    s->alive = false;
    delete context;
}

bool wait_for_event::resuming() {
    return resume_depth > 0;
}

void wait_for_event::await_suspend(std::coroutine_handle<> waiting) {
    s->waiting = waiting;
    s->clock = clock;
    if (scope && scope->is_ended()) {
        return;
    }
    context = new QObject;
    const std::shared_ptr<state> st = s;
    if (timeout_ms >= 0) {
        s->timer = clock->make_timer(context);
        QObject::connect(s->timer, &clock_timer::signal_due, context, [st] { settle(st, false); });
        s->timer->start(timeout_ms);
    }
    if (arm) {
        arm(context, [st] { settle(st, true); });
    }
    if (scope) {
        // The run is over: nothing of it goes on, and nothing of it stays armed.
        QObject::connect(scope.data(), &run_scope::signal_ended, context, [st] { drop(st); });
        QObject::connect(scope.data(), &QObject::destroyed, context, [st] { drop(st); });
    }
}

bool wait_for_event::await_resume() const noexcept {
    return s->woken;
}

namespace {

void settle(const std::shared_ptr<wait_for_event::state>& s, bool woken) {
    if (!s->alive || s->settled || !s->clock) {
        return;
    }
    s->settled = true;
    s->woken = woken;
    if (s->timer) {
        s->timer->stop();
    }
    QMetaObject::invokeMethod(
        s->clock.data(),
        [s] {
            if (s->alive && !s->dropped) {
                ++resume_depth;
                s->waiting.resume();
                --resume_depth;
            }
        },
        Qt::QueuedConnection);
}

void drop(const std::shared_ptr<wait_for_event::state>& s) {
    s->dropped = true;
    s->settled = true;
    if (s->timer) {
        s->timer->stop();
    }
}

}  // namespace
