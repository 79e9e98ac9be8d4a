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
        const auto sent =
            co_await server->send_modem_dl_no_ack(dev->modem, cmd::radio_downlink_payload, station);
        if (!sent) {
            co_return quit(QStringLiteral("Нет доступа с устройству через zazederidi"));
        }
    }
    if (!meter_family::of(dev->hw_code).has(meter_family::relay_tested)) {
        log(dev, QStringLiteral("Пропущен"));
        co_return to(calib_step::stop);
    }

    // Open: the currents must fall below the threshold.
    const auto opened = co_await switch_relay(dev, false);
    if (!opened) {
        co_return to(calib_step::stop);
    }
    qint64 began = now_ms();
    do {
        co_await read_currents(dev);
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
    const auto closed = co_await switch_relay(dev, true);
    if (!closed) {
        co_return to(calib_step::stop);
    }
    const auto relay = co_await dev->request(cmd::relay_read, p.relay_ms);
    if (relay != cmd::relay_on) {
        co_await dev->request(cmd::relay_on, p.relay_ms);
    }
    began = now_ms();
    do {
        co_await read_currents(dev);
    } while (!current_back(dev->d) && now_ms() - began <= p.current_settle_ms);
    if (dev->d.IA < current_present) {
        const auto relay_now = co_await dev->request(cmd::relay_read, p.relay_ms);
        if (relay_now != cmd::relay_on) {
            co_await dev->request(cmd::relay_on, p.relay_ms);
        }
        began = now_ms();
        do {
            co_await read_currents(dev);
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

step_task<void> calib_sequence::read_currents(device_calib* dev) {
    dev->clear_d();
    co_await dev->request(meter_commands::measure, p.command_ms);
}

step_task<bool> calib_sequence::switch_relay(device_calib* dev, bool on) {
    namespace cmd = meter_commands;
    for (int pass = 1;; ++pass) {
        const bool closed = co_await dev->request(cmd::relay_read, p.relay_ms) == cmd::relay_on;
        if (closed == on) {
            co_return true;
        }
        dev->tx_hex(on ? cmd::relay_on : cmd::relay_off);
        if (pass >= p.relay_passes) {
            co_return false;
        }
        co_await pause_for(scope(), p.relay_pause_ms);
    }
}
