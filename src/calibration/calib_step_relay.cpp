// Step 7: the load relay opens and the currents vanish, it closes and the current of phase A returns.

#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_family.h"
#include "meter/relay_check.h"
#include "meter/station_texts.h"
#include "server/web_nam.h"

// Runs on the meter under test only; the reference meter just has to be present. Each stage must
// pass before the next begins, and the first failure picks the exit.
step_task<step_exit> calib_sequence::step_relay_test() {
    device_calib* dev = get_other();
    log(dev, station_texts::relay_test());
    if (!get_etalon() || !dev) {
        co_return meter_gone();
    }
    // Sent before the relay is switched, since step 8 checks on the meter that a downlink arrived.
    // Without a server radio_downlink returns refused, so this guard lets a station with no server
    // go on to the relay.
    if (server) {
        const downlink sent = co_await radio_downlink(dev, 1);
        if (sent != downlink::sent) {
            co_return quit(downlink_failure(sent));
        }
    }
    if (!meter_family::of(dev->id().hw_code).has(meter_family::relay_tested)) {
        co_return failed(dev, QStringLiteral("Пропущен"));
    }

    relay_check check(dev, scope(), relay_profile());
    relay_check::result verdict = co_await check.open();
    record_measures(verdict.measures);
    // Closing is tried only after a passed opening, and its result replaces the first. The switch
    // below thus judges the closing if it ran, otherwise the opening.
    if (verdict.what == relay_check::verdict::passed) {
        verdict = co_await check.close();
        record_measures(verdict.measures);
    }
    switch (verdict.what) {
        case relay_check::verdict::passed:
            log(dev, check.message(verdict));
            co_return to(calib_step::radio_check);
        case relay_check::verdict::lost:
            co_return lost(dev);
        case relay_check::verdict::not_opened:
        case relay_check::verdict::not_closed:
            co_return relay_failed(dev, check.message(verdict));
        // Both current verdicts leave the switch for the ordinary failed exit, unlike a relay that
        // did not switch, which goes through relay_failed.
        case relay_check::verdict::current_open:
        case relay_check::verdict::no_current_closed:
            break;
    }
    co_return failed(dev, check.message(verdict));
}

relay_check::profile calib_sequence::relay_profile() const {
    relay_check::profile r;
    r.state_ms = p.relay_ms;
    r.measure_ms = p.command_ms;
    r.passes = p.relay_passes;
    r.retry_pause_ms = p.relay_pause_ms;
    // The same parameter also sets retry_pause_ms, so tuning it changes both waits.
    r.settle_ms = p.relay_pause_ms;
    r.window_ms = p.current_settle_ms;
    r.confirm_closed = true;
    r.third_current_optional = true;
    r.quiet_reclose_read = true;
    r.not_opened = station_texts::relay_not_opened();
    r.not_closed = station_texts::relay_not_closed();
    return r;
}

step_exit calib_sequence::relay_failed(device_calib* dev, const QString& why) {
    // The server's log has no line for it; the operator sees why the calibration stopped.
    return failed_in_view(dev, why);
}
