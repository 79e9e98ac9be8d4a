// The relay test of the inspection: the relay opens and no current flows, then it closes and the load
// draws current on phase A.
#include "async/run_scope.h"
#include "async/station_clock.h"
#include "async/wait_for_event.h"
#include "inspection/otc_family.h"
#include "inspection/otc_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

namespace {

namespace cmd = meter_commands;

constexpr float kCurrentLimit = 0.1f;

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

step_task<void> otc_sequence::read_currents(currents until) {
    // The run's clock: a virtual one drives the read time in tests.
    station_clock* clock = scope()->clock();
    const qint64 from = clock->now_ms();
    do {
        // Only this read's currents count.
        dev->clear_d();
        co_await dev->request(cmd::measure, p.command_ms);
    } while (clock->now_ms() - from <= p.current_read_ms && !currents_are(until));
}

step_task<step_exit> otc_sequence::relay_open() {
    if (skip_relay) {
        log(QStringLiteral("Тест реле - пропущен"));
        co_return step_exit::to(step_outputs);
    }
    if (!otc_family::has_relay_test(dev->hw_code)) {
        co_return step_exit::to(step_outputs);
    }
    log(QStringLiteral("Тест реле"));
    dev->clear_d();
    co_await dev->request(cmd::mode_wanted, p.command_ms);
    co_await pause_for(scope(), p.relay_settle_ms);
    for (int attempt = 1;; ++attempt) {
        if (co_await dev->request(cmd::relay_read, p.command_ms) != cmd::relay_on) {
            break;  // open (no reply counts as open)
        }
        dev->tx_hex(cmd::relay_off);
        if (attempt >= p.relay_attempts) {
            log(QStringLiteral("Ошибка отключения реле"));
            co_return disconnect_meter();
        }
        co_await pause_for(scope(), p.relay_retry_ms);
    }
    co_await read_currents(currents::all_off);
    const measure_set& d = dev->d;
    const char* const phases[] = {"A", "B", "C"};
    const float amps[] = {d.IA, d.IB, d.IC};
    for (int i = 0; i < 3; ++i) {
        if (amps[i] > kCurrentLimit) {
            log(QStringLiteral("Наличие тока фазы %1 при отключенном реле").arg(QLatin1String(phases[i])));
            co_return disconnect_meter();
        }
    }
    co_return step_exit::to(step_relay_close);
}

step_task<step_exit> otc_sequence::relay_close() {
    co_await pause_for(scope(), p.relay_settle_ms);
    for (int attempt = 1;; ++attempt) {
        if (co_await dev->request(cmd::relay_read, p.command_ms) == cmd::relay_on) {
            break;
        }
        // The last attempt waits for the meter's answer.
        if (attempt >= p.relay_attempts) {
            co_await dev->request(cmd::relay_on, p.command_ms);
            log(QStringLiteral("Ошибка включения реле"));
            co_return disconnect_meter();
        }
        dev->tx_hex(cmd::relay_on);
        co_await pause_for(scope(), p.relay_retry_ms);
    }
    co_await read_currents(currents::any_on);
    if (dev->d.IA < kCurrentLimit) {
        // One more closing, then phase A alone decides.
        if (co_await dev->request(cmd::relay_read, p.command_ms) != cmd::relay_on) {
            co_await dev->request(cmd::relay_on, p.command_ms);
        }
        co_await read_currents(currents::phase_a_on);
    }
    if (dev->d.IA < kCurrentLimit) {
        log(QStringLiteral("Отсутствие тока фазы A при включенном реле"));
        co_return disconnect_meter();
    }
    log(QStringLiteral("Реле в норме"));
    co_return step_exit::to(step_outputs);
}
