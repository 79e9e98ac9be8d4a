// Step 7: the load relay opens and the currents vanish, it closes and the current of phase A returns.

#include <QElapsedTimer>

#include "async/await_blocking.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"
#include "server/web_nam.h"

namespace {

// A current above this flows; below it none does (amperes).
constexpr float current_present = 0.1f;

// Meters whose relay is tested: code 0x13 and every code with bit 1 clear.
bool has_tested_relay(int hw_code) {
    return hw_code == 0x13 || (hw_code & 0x02) == 0;
}

}  // namespace

calib_next calib_sequence::step_relay_test() {
    namespace cmd = meter_commands;
    const QPointer<meter_session> session = current_session;
    device_calib* dev = get_other();
    log(dev, QStringLiteral("Тест реле"));
    if (!get_etalon() || !dev) {
        return calib_next::to(calib_step::search);
    }
    const bool sent =
        !server || await_blocking(server->send_modem_dl_no_ack(dev->modem, cmd::radio_downlink_payload, station));
    if (ended(session)) {
        return calib_next::session_ended();
    }
    if (!sent) {
        return calib_next::quit_with(QStringLiteral("Нет доступа с устройству через zazederidi"));
    }
    if (!has_tested_relay(dev->hw_code)) {
        log(dev, QStringLiteral("Пропущен"));
        return calib_next::to(calib_step::stop);
    }

    // Open: the currents must fall below the threshold.
    relay_result r = switch_relay(dev, false, session);
    if (r != relay_result::done) {
        return r == relay_result::gave_up ? calib_next::to(calib_step::stop) : calib_next::session_ended();
    }
    QElapsedTimer watch;
    watch.start();
    do {
        if (!read_currents(dev, session)) {
            return calib_next::session_ended();
        }
    } while (!(dev->d.IA < current_present && dev->d.IB < current_present && dev->d.IC < current_present) &&
             watch.elapsed() <= p.current_settle_ms);
    const char* phase = dev->d.IA > current_present   ? "A"
                        : dev->d.IB > current_present ? "B"
                        : dev->d.IC > current_present ? "C"
                                                      : nullptr;
    if (phase) {
        log(dev, QStringLiteral("Наличие тока фазы %1 при отключенном реле").arg(QLatin1String(phase)));
        return calib_next::to(calib_step::stop);
    }

    // Close: the current of phase A must come back.
    if (!session || !session->pause(p.relay_pause_ms)) {
        return calib_next::session_ended();
    }
    r = switch_relay(dev, true, session);
    if (r != relay_result::done) {
        return r == relay_result::gave_up ? calib_next::to(calib_step::stop) : calib_next::session_ended();
    }
    const auto confirm_closed = [&] {
        if (dev->tx_rx_hex(cmd::relay_read, p.relay_ms) != cmd::relay_on && !ended(session)) {
            dev->tx_rx_hex(cmd::relay_on, p.relay_ms);
        }
        return !ended(session);
    };
    if (!confirm_closed()) {
        return calib_next::session_ended();
    }
    watch.start();
    // A meter without a third current (IC below the threshold) ends this after one read.
    do {
        if (!read_currents(dev, session)) {
            return calib_next::session_ended();
        }
    } while (!(dev->d.IA > current_present || dev->d.IB > current_present || dev->d.IC < current_present) &&
             watch.elapsed() <= p.current_settle_ms);
    if (dev->d.IA < current_present) {
        if (!confirm_closed()) {
            return calib_next::session_ended();
        }
        watch.start();
        do {
            if (!read_currents(dev, session)) {
                return calib_next::session_ended();
            }
        } while (!(dev->d.IA > current_present) && watch.elapsed() <= p.current_settle_ms);
    }
    if (dev->d.IA < current_present) {
        log(dev, QStringLiteral("Отсутствие тока фазы A при включенном реле"));
        return calib_next::to(calib_step::stop);
    }
    log(dev, QStringLiteral("Реле в норме"));
    return calib_next::to(calib_step::radio_check);
}

bool calib_sequence::read_currents(device_calib* dev, const QPointer<meter_session>& session) {
    dev->clear_d();
    dev->tx_rx_hex(meter_commands::measure, p.command_ms);
    return !ended(session);
}

calib_sequence::relay_result calib_sequence::switch_relay(device_calib* dev, bool on,
                                                          const QPointer<meter_session>& session) {
    namespace cmd = meter_commands;
    for (int pass = 1;; ++pass) {
        const bool closed = dev->tx_rx_hex(cmd::relay_read, p.relay_ms) == cmd::relay_on;
        if (ended(session)) {
            return relay_result::session_over;
        }
        if (closed == on) {
            return relay_result::done;
        }
        dev->tx_hex(on ? cmd::relay_on : cmd::relay_off);
        if (pass >= p.relay_passes) {
            return relay_result::gave_up;
        }
        if (!session || !session->pause(p.relay_pause_ms)) {
            return relay_result::session_over;
        }
    }
}
