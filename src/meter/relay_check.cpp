/*
 * Runs the relay test as two coroutines, open() and then close(), on the same pattern: read the
 * relay state, send a switching command while it is wrong, and once it is right watch the currents
 * and judge them. read_currents() leaves its newest values in the member last, from which both the
 * end of the waiting and the verdict are worked out, so the two coroutines must not overlap on one
 * object. A lost meter ends either of them at once, with a result that carries no currents.
 */
#include "meter/relay_check.h"

#include <utility>

#include "async/real_clock.h"
#include "async/run_scope.h"
#include "async/wait_for_event.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/relay_reply.h"
#include "meter/station_texts.h"

namespace {

namespace cmd = meter_commands;

constexpr float flowing = meter_family::current_present_amps;

// A missing measurement counts as failed instead of being read past the end of the list.
bool passes(const QList<measure>& m, int index) {
    return index < m.size() && m.at(index).result == measure::verdict::pass;
}

bool all_pass(const QList<measure>& m) {
    for (const measure& one : m) {
        if (one.result != measure::verdict::pass) {
            return false;
        }
    }
    return true;
}

// Every reply but the closed state counts as open (no reply is a lost meter, not an open relay).
bool closed(const QByteArray& reply) {
    return relay_reply::decode_hex(reply) == relay_reply::state::closed;
}

// A verdict reached before the currents were read.
relay_check::result ended(relay_check::verdict v) {
    relay_check::result r;
    r.what = v;
    return r;
}

}  // namespace

relay_check::relay_check(device_calib* dev, run_scope* scope, profile p)
    : dev(dev), scope(scope), p(std::move(p)) {}

qint64 relay_check::now_ms() const {
    return (scope ? scope->clock() : real_clock::instance())->now_ms();
}

QList<measure> relay_check::open_measures(const measure_set& d) {
    return measure::relay_open(d.IA, d.IB, d.IC, flowing);
}

// Phase A alone is measured: current on B or C does not make a closed relay pass.
QList<measure> relay_check::closed_measures(const measure_set& d) {
    return measure::relay_closed(d.IA, flowing);
}

bool relay_check::currents_are(currents until) const {
    const measure_set& d = last;
    switch (until) {
        case currents::all_off:
            return all_pass(open_measures(d));
        // This only ends the waiting early. It is wider than the verdict, which close() takes from
        // phase A, so a true here can still be followed by a second closing.
        case currents::back:
            return all_pass(closed_measures(d)) || d.IB > flowing ||
                   (p.third_current_optional ? d.IC < flowing : d.IC > flowing);
        case currents::phase_a_on:
            return all_pass(closed_measures(d));
    }
    return false;
}

// True means that the meter answered, not that the awaited currents came: when the window runs out
// the result is also true, and the caller judges the values in last.
step_task<bool> relay_check::read_currents(currents until) {
    const qint64 from = now_ms();
    do {
        // Only this read's currents count; a silent meter reads no current, which is not a verdict.
        dev->clear_d();
        const typed_reply<measure_reply> values = co_await dev->read_measurement(p.measure_ms);
        if (values.lost) {
            co_return false;
        }
        // A reply without a frame of values reads as no current.
        last = values.value ? values.value->values : measure_set{};
    } while (now_ms() - from <= p.window_ms && !currents_are(until));
    co_return true;
}

// True means that the relay was read as closed or that the closing command was answered; the state
// is not read again after that command.
step_task<bool> relay_check::close_if_open(bool quiet_read) {
    bool is_closed = false;
    if (quiet_read) {
        const QByteArray state = co_await dev->request(cmd::relay_read, p.state_ms);
        // On this path an empty reply is the only sign of a lost meter, so it is sorted out before
        // closed(), which would take it for an open relay.
        if (state.isEmpty()) {
            co_return false;
        }
        is_closed = closed(state);
    } else {
        const typed_reply<relay_reply::state> state = co_await dev->read_relay(p.state_ms);
        if (state.lost) {
            co_return false;
        }
        is_closed = *state.value == relay_reply::state::closed;
    }
    if (!is_closed) {
        const meter_reply closing = co_await dev->require(cmd::relay_on, p.state_ms);
        if (closing.lost) {
            co_return false;
        }
    }
    co_return true;
}

step_task<relay_check::result> relay_check::open() {
    for (int pass = 1;; ++pass) {
        const typed_reply<relay_reply::state> state = co_await dev->read_relay(p.state_ms);
        if (state.lost) {
            co_return ended(relay_check::verdict::lost);
        }
        // Any state other than closed goes on to the currents, which then decide whether the relay
        // really opened.
        if (*state.value != relay_reply::state::closed) {
            break;
        }
        dev->tx_hex(cmd::relay_off);
        // With 4 passes a relay that stays closed is read four times and gets four commands, with
        // three pauses between them; no read follows the fourth command.
        if (pass >= p.passes) {
            co_return ended(relay_check::verdict::not_opened);
        }
        co_await pause_for(scope, p.retry_pause_ms);
    }
    const bool read = co_await read_currents(currents::all_off);
    if (!read) {
        co_return ended(relay_check::verdict::lost);
    }
    const QList<measure> opened = open_measures(last);
    // The first failing phase in the order A, B, C is named: with IA 0.0, IB 0.5 and IC 0.7 it is
    // B. The zero character stands for no failing phase and so selects the passed verdict.
    const char phase = !passes(opened, 0) ? 'A' : !passes(opened, 1) ? 'B' : !passes(opened, 2) ? 'C' : '\0';
    co_return result{phase ? verdict::current_open : verdict::passed, phase, last, opened};
}

step_task<relay_check::result> relay_check::close() {
    // Comes before the first state read, so the relay stays as open() left it for the whole settle
    // time.
    co_await pause_for(scope, p.settle_ms);
    for (int pass = 1;; ++pass) {
        const typed_reply<relay_reply::state> state = co_await dev->read_relay(p.state_ms);
        if (state.lost) {
            co_return ended(relay_check::verdict::lost);
        }
        if (*state.value == relay_reply::state::closed) {
            break;
        }
        const bool last = pass >= p.passes;
        // Waiting for the answer here lets a meter that has gone silent end as lost rather than as
        // not_closed.
        if (last && p.last_close_awaited) {
            const meter_reply closing = co_await dev->require(cmd::relay_on, p.state_ms);
            if (closing.lost) {
                co_return ended(relay_check::verdict::lost);
            }
        } else {
            dev->tx_hex(cmd::relay_on);
        }
        if (last) {
            co_return ended(relay_check::verdict::not_closed);
        }
        co_await pause_for(scope, p.retry_pause_ms);
    }
    // The loop ended on a single closed reading; this second look catches a relay that has opened
    // again since.
    if (p.confirm_closed) {
        const bool confirmed = co_await close_if_open(p.quiet_reclose_read);
        if (!confirmed) {
            co_return ended(relay_check::verdict::lost);
        }
    }
    const bool read_back = co_await read_currents(currents::back);
    if (!read_back) {
        co_return ended(relay_check::verdict::lost);
    }
    // The first wait may have ended on another phase: IB 0.4 with IA 0.0 stops the reading but
    // fails here, and so does a window that ran out.
    if (!all_pass(closed_measures(last))) {
        // One more closing, then phase A alone decides.
        const bool closed_again = co_await close_if_open(p.quiet_reclose_read);
        if (!closed_again) {
            co_return ended(relay_check::verdict::lost);
        }
        const bool read_a = co_await read_currents(currents::phase_a_on);
        if (!read_a) {
            co_return ended(relay_check::verdict::lost);
        }
    }
    // Taken from the newest read, which is the second one if the relay had to be closed again, so
    // the verdict and the stored currents belong together.
    const QList<measure> closed_now = closed_measures(last);
    co_return result{all_pass(closed_now) ? verdict::passed : verdict::no_current_closed, '\0', last,
                     closed_now};
}

QString relay_check::message(const result& r) const {
    switch (r.what) {
        case verdict::passed:
            return station_texts::relay_ok();
        case verdict::lost:
            return device_calib::lost_text();
        case verdict::not_opened:
            return p.not_opened;
        case verdict::current_open:
            return station_texts::current_with_relay_open(r.phase);
        case verdict::not_closed:
            return p.not_closed;
        case verdict::no_current_closed:
            return station_texts::no_current_with_relay_closed();
    }
    return QString();
}
