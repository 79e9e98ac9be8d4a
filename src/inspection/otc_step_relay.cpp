// The relay test of the inspection: the relay opens and no current flows, then it closes and the load
// draws current on phase A.
#include "async/run_scope.h"
#include "async/station_clock.h"
#include "async/wait_for_event.h"
#include "inspection/otc_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/relay_reply.h"
#include "meter/station_texts.h"

namespace {

namespace cmd = meter_commands;

constexpr float kCurrentLimit = 0.1f;

// Every reply but the closed state counts as open (no reply is a lost meter, not an open relay).
bool closed(const QByteArray& reply) {
    return relay_reply::decode_hex(reply) == relay_reply::state::closed;
}

}  // namespace

bool otc_sequence::currents_are(currents until) const {
    const measure_set& d = dev->d;
    switch (until) {
        case currents::all_off:
            return d.IA < kCurrentLimit && d.IB < kCurrentLimit && d.IC < kCurrentLimit;
        case currents::any_on:
            return d.IA > kCurrentLimit || d.IB > kCurrentLimit || d.IC > kCurrentLimit;
        case currents::phase_a_on:
            return d.IA > kCurrentLimit;
    }
    return false;
}

step_task<bool> otc_sequence::read_currents(currents until) {
    // The run's clock: a virtual one drives the read time in tests.
    station_clock* clock = scope()->clock();
    const qint64 from = clock->now_ms();
    do {
        // Only this read's currents count; a silent meter reads no current, which is not a verdict.
        dev->clear_d();
        const std::optional<QByteArray> values = co_await ask(cmd::measure, p.command_ms);
        if (!values) {
            co_return false;
        }
    } while (clock->now_ms() - from <= p.current_read_ms && !currents_are(until));
    co_return true;
}

step_task<step_exit> otc_sequence::relay_open() {
    if (skip_relay) {
        log(QStringLiteral("Тест реле - пропущен"));
        co_return step_exit::to(step_outputs);
    }
    if (!family().has(meter_family::relay_tested)) {
        co_return step_exit::to(step_outputs);
    }
    log(station_texts::relay_test());
    dev->clear_d();
    const std::optional<QByteArray> prepared = co_await ask(cmd::mode_wanted, p.command_ms);
    if (!prepared) {
        co_return lost();
    }
    co_await pause_for(scope(), p.relay_settle_ms);
    for (int attempt = 1;; ++attempt) {
        const std::optional<QByteArray> state = co_await ask(cmd::relay_read, p.command_ms);
        if (!state) {
            co_return lost();
        }
        if (!closed(*state)) {
            break;
        }
        dev->tx_hex(cmd::relay_off);
        if (attempt >= p.relay_attempts) {
            log(QStringLiteral("Ошибка отключения реле"));
            co_return disconnect_meter();
        }
        co_await pause_for(scope(), p.relay_retry_ms);
    }
    const bool read_off = co_await read_currents(currents::all_off);
    if (!read_off) {
        co_return lost();
    }
    const measure_set& d = dev->d;
    const char phases[] = {'A', 'B', 'C'};
    const float amps[] = {d.IA, d.IB, d.IC};
    record_measures(measure::relay_open(d.IA, d.IB, d.IC, kCurrentLimit));
    for (int i = 0; i < 3; ++i) {
        if (amps[i] > kCurrentLimit) {
            log(station_texts::current_with_relay_open(phases[i]));
            co_return disconnect_meter();
        }
    }
    co_return step_exit::to(step_relay_close);
}

step_task<step_exit> otc_sequence::relay_close() {
    co_await pause_for(scope(), p.relay_settle_ms);
    for (int attempt = 1;; ++attempt) {
        const std::optional<QByteArray> state = co_await ask(cmd::relay_read, p.command_ms);
        if (!state) {
            co_return lost();
        }
        if (closed(*state)) {
            break;
        }
        // The last attempt waits for the meter's answer.
        if (attempt >= p.relay_attempts) {
            const std::optional<QByteArray> closing = co_await ask(cmd::relay_on, p.command_ms);
            if (!closing) {
                co_return lost();
            }
            log(QStringLiteral("Ошибка включения реле"));
            co_return disconnect_meter();
        }
        dev->tx_hex(cmd::relay_on);
        co_await pause_for(scope(), p.relay_retry_ms);
    }
    const bool read_on = co_await read_currents(currents::any_on);
    if (!read_on) {
        co_return lost();
    }
    if (dev->d.IA < kCurrentLimit) {
        // One more closing, then phase A alone decides.
        const std::optional<QByteArray> state = co_await ask(cmd::relay_read, p.command_ms);
        if (!state) {
            co_return lost();
        }
        if (!closed(*state)) {
            const std::optional<QByteArray> closing = co_await ask(cmd::relay_on, p.command_ms);
            if (!closing) {
                co_return lost();
            }
        }
        const bool read_a = co_await read_currents(currents::phase_a_on);
        if (!read_a) {
            co_return lost();
        }
    }
    record_measures(measure::relay_closed(dev->d.IA, kCurrentLimit));
    if (dev->d.IA < kCurrentLimit) {
        log(station_texts::no_current_with_relay_closed());
        co_return disconnect_meter();
    }
    log(station_texts::relay_ok());
    co_return step_exit::to(step_outputs);
}
