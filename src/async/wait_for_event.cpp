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
};

namespace {

// Resumes from the event loop; the clock object lives longer than any wait on it.
void settle(const std::shared_ptr<wait_for_event::state>& s, bool woken);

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
            if (s->alive) {
                ++resume_depth;
                s->waiting.resume();
                --resume_depth;
            }
        },
        Qt::QueuedConnection);
}

}  // namespace
