/*
 * Grants the circuit to positions by the rule in may(). enter() waits until that rule allows the
 * use and then records the holder; leave() removes it and, after a relay test, starts the settling
 * time. signal_changed, sent by leave() and by the settling timer, makes the waiting positions
 * test the rule again. Relay tests also leave time spans behind, which interrupted() compares with
 * a measurement's.
 */
#include "station/bench_hold.h"

#include <limits>

#include "async/station_clock.h"
#include "async/wait_for_event.h"

bench_hold::bench_hold(bool series_, station_clock* clock_, int settle, QObject* parent)
    : QObject(parent), series(series_), clock(clock_), settle_ms(settle), settled(clock_->make_timer(this)) {
    connect(settled, &clock_timer::signal_due, this, &bench_hold::signal_changed);
}

bool bench_hold::may(int position, use u) const {
    if (!series) {
        return true;
    }
    if (clock->now_ms() < settle_until) {
        return false;
    }
    for (auto it = holders.constBegin(); it != holders.constEnd(); ++it) {
        // Measuring positions can share the circuit; a relay use on either side excludes the
        // other. The position's own entry does not count.
        if (it.key() != position && (u == use::relay || it.value() == use::relay)) {
            return false;
        }
    }
    if (u == use::relay) {
        return !relay_queue.isEmpty() && relay_queue.first() == position;
    }
    return relay_queue.isEmpty();
}

step_task<void> bench_hold::enter(int position, use u, run_scope* scope) {
    // Queued before the wait, since a queue that is not empty already keeps new measurements out.
    if (u == use::relay && series && !relay_queue.contains(position)) {
        relay_queue.append(position);
    }
    // A signal wakes every waiting position, and one of them may take the circuit first, so each
    // must test again.
    while (!may(position, u)) {
        co_await wait_for_event(scope, -1, [this](QObject* context, const wait_for_event::wake_fn& wake) {
            connect(this, &bench_hold::signal_changed, context, wake);
        });
    }
    if (u == use::relay && series) {
        relay_queue.removeOne(position);
        // The largest number marks a span whose end is not known yet; leave() replaces it.
        spans.append({clock->now_ms(), std::numeric_limits<qint64>::max()});
        open_span = true;
    }
    holders.insert(position, u);
}

void bench_hold::leave(int position) {
    // A relay test stopped while it waited must leave the queue, or it would block measurements
    // for good.
    const bool waited = relay_queue.removeOne(position);
    const auto found = holders.constFind(position);
    if (found == holders.constEnd()) {
        if (waited) {
            emit signal_changed();
        }
        return;
    }
    const use u = found.value();
    holders.remove(position);
    if (u == use::relay && series) {
        settle_until = clock->now_ms() + settle_ms;
        if (open_span) {
            spans.last().second = settle_until;
            open_span = false;
        }
        settled->start(settle_ms);
    }
    emit signal_changed();
}

bool bench_hold::holds(int position, use u) const {
    const auto found = holders.constFind(position);
    return found != holders.constEnd() && found.value() == u;
}

bool bench_hold::interrupted(qint64 from, qint64 to) const {
    for (const auto& span : spans) {
        const qint64 end = span.second == std::numeric_limits<qint64>::max() ? clock->now_ms() : span.second;
        // Touching ends do not overlap: for a span from 1000 to 1800, [800, 1000) is clear and
        // [900, 1100) is interrupted.
        if (from < end && to > span.first) {
            return true;
        }
    }
    return false;
}
