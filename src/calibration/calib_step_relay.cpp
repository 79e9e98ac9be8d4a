// Step 7: the load relay opens and the currents vanish, it closes and the current of phase A returns.

#include "async/wait_for_event.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/station_texts.h"
#include "server/web_nam.h"

namespace {

// A current above this flows; below it none does (amperes).
constexpr float current_present = 0.1f;

bool no_current(const measure_set& d) {
    return d.IA < current_present && d.IB < current_present && d.IC < current_present;
}

// A meter without a third current (IC below the threshold) counts as having its current back.
bool current_back(const measure_set& d) {
    return d.IA > current_present || d.IB > current_present || d.IC < current_present;
}

}  // namespace

step_task<step_exit> calib_sequence::step_relay_test() {
    namespace cmd = meter_commands;
    device_calib* dev = get_other();
    log(dev, station_texts::relay_test());
    if (!get_etalon() || !dev) {
        co_return to(calib_step::search);
    }
    if (server) {
        const downlink sent = co_await radio_downlink(dev, 1);
        if (sent != downlink::sent) {
            co_return quit(downlink_failure(sent));
        }
    }
    if (!meter_family::of(dev->hw_code).has(meter_family::relay_tested)) {
        log(dev, QStringLiteral("Пропущен"));
        co_return to(calib_step::stop);
    }

    // Open: the currents must fall below the threshold.
    const relay_switch opened = co_await switch_relay(dev, false);
    if (opened != relay_switch::done) {
        co_return opened == relay_switch::lost ? lost(dev)
                                               : relay_failed(dev, station_texts::relay_not_opened());
    }
    qint64 began = now_ms();
    do {
        const auto read = co_await read_currents(dev);
        if (!read) {
            co_return lost(dev);
        }
    } while (!no_current(dev->d) && now_ms() - began <= p.current_settle_ms);
    const char phase = dev->d.IA > current_present   ? 'A'
                       : dev->d.IB > current_present ? 'B'
                       : dev->d.IC > current_present ? 'C'
                                                     : '\0';
    record_measures(measure::relay_open(dev->d.IA, dev->d.IB, dev->d.IC, current_present));
    if (phase) {
        log(dev, station_texts::current_with_relay_open(phase));
        co_return to(calib_step::stop);
    }

    // Close: the current of phase A must come back.
    co_await pause_for(scope(), p.relay_pause_ms);
    const relay_switch closed = co_await switch_relay(dev, true);
    if (closed != relay_switch::done) {
        co_return closed == relay_switch::lost ? lost(dev)
                                               : relay_failed(dev, station_texts::relay_not_closed());
    }
    const auto confirmed = co_await ensure(dev, cmd::relay_read, cmd::relay_on, p.relay_ms);
    if (!confirmed) {
        co_return lost(dev);
    }
    began = now_ms();
    do {
        const auto read = co_await read_currents(dev);
        if (!read) {
            co_return lost(dev);
        }
    } while (!current_back(dev->d) && now_ms() - began <= p.current_settle_ms);
    if (dev->d.IA < current_present) {
        const auto closed_again = co_await ensure(dev, cmd::relay_read, cmd::relay_on, p.relay_ms);
        if (!closed_again) {
            co_return lost(dev);
        }
        began = now_ms();
        do {
            const auto read = co_await read_currents(dev);
            if (!read) {
                co_return lost(dev);
            }
        } while (!(dev->d.IA > current_present) && now_ms() - began <= p.current_settle_ms);
    }
    record_measures(measure::relay_closed(dev->d.IA, current_present));
    if (dev->d.IA < current_present) {
        log(dev, station_texts::no_current_with_relay_closed());
        co_return to(calib_step::stop);
    }
    log(dev, station_texts::relay_ok());
    co_return to(calib_step::radio_check);
}

step_exit calib_sequence::relay_failed(device_calib* dev, const QString& why) {
    // The server's log has no line for it; the operator sees why the calibration stopped.
    log(line_for(dev).markup(why).view_only());
    return to(calib_step::stop);
}

step_task<bool> calib_sequence::read_currents(device_calib* dev) {
    dev->clear_d();
    const meter_reply values = co_await dev->require(meter_commands::measure, p.command_ms);
    co_return !values.lost;
}

step_task<calib_sequence::relay_switch> calib_sequence::switch_relay(device_calib* dev, bool on) {
    namespace cmd = meter_commands;
    for (int pass = 1;; ++pass) {
        const meter_reply state = co_await dev->require(cmd::relay_read, p.relay_ms);
        if (state.lost) {
            co_return relay_switch::lost;
        }
        const bool closed = state.hex == cmd::relay_on;
        if (closed == on) {
            co_return relay_switch::done;
        }
        dev->tx_hex(on ? cmd::relay_on : cmd::relay_off);
        if (pass >= p.relay_passes) {
            co_return relay_switch::gave_up;
        }
        co_await pause_for(scope(), p.relay_pause_ms);
    }
}
