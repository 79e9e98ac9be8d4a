// The relay test of the inspection: the relay opens and no current flows, then it closes and the load
// draws current on phase A.
#include "async/run_scope.h"
#include "async/wait_for_event.h"
#include "inspection/otc_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/relay_check.h"
#include "meter/station_texts.h"

// Both relay steps build their check from this one profile, so opening and closing run under the
// same limits.
relay_check::profile otc_sequence::relay_profile() const {
    relay_check::profile r;
    r.state_ms = p.command_ms;
    r.measure_ms = p.command_ms;
    r.passes = p.relay_attempts;
    r.retry_pause_ms = p.relay_retry_ms;
    r.settle_ms = p.relay_settle_ms;
    r.window_ms = p.current_read_ms;
    r.last_close_awaited = true;
    r.not_opened = QStringLiteral("Ошибка отключения реле");
    r.not_closed = QStringLiteral("Ошибка включения реле");
    return r;
}

// Turns the result of a relay check into the way the step ends. A result that is neither lost nor
// passed fails the meter with the check's own message.
step_exit otc_sequence::relay_verdict(const relay_check& check, const relay_check::result& r, int next) {
    if (r.what == relay_check::verdict::lost) {
        return lost();
    }
    if (r.what == relay_check::verdict::passed) {
        return step_exit::to(next);
    }
    // failed() is called before the signal, so its work is complete by the time directly connected
    // slots react to the disconnect.
    step_exit end = failed(check.message(r));
    emit signal_disconnect();
    return end;
}

// Both early exits lead to step_outputs and so pass over relay_close as well. The operator's skip
// is logged; a meter family without the relay test goes on silently.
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
    const std::optional<QByteArray> prepared = co_await ask(meter_commands::mode_wanted, p.command_ms);
    if (!prepared) {
        co_return lost();
    }
    // Gives the meter time to settle after the mode command before the relay is first operated.
    co_await pause_for(scope(), p.relay_settle_ms);
    relay_check check(dev, scope(), relay_profile());
    const relay_check::result opened = co_await check.open();
    // Recorded before the verdict, so a failed check leaves its measurements too.
    record_measures(opened.measures);
    co_return relay_verdict(check, opened, step_relay_close);
}

step_task<step_exit> otc_sequence::relay_close() {
    relay_check check(dev, scope(), relay_profile());
    const relay_check::result closed = co_await check.close();
    record_measures(closed.measures);
    // relay_verdict logs nothing on success, so the passing line has to be written here.
    if (closed.what == relay_check::verdict::passed) {
        log(check.message(closed));
    }
    co_return relay_verdict(check, closed, step_outputs);
}
