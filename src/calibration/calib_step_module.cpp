// Step 10: the meter's communication module is polled until it reports itself configured with the
// settings of the connection panel.

#include <QStringList>

#include "async/wait_for_event.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/station_texts.h"
#include "shared/module_poll.h"

step_task<step_exit> calib_sequence::step_module_test() {
    namespace cmd = meter_commands;
    device_calib* dev = get_other();
    const module_settings m = choices.module;
    if (!m.enabled) {
        co_return to(calib_step::finish);
    }
    if (const QString no_apn = station_texts::apn_check(m.apn); !no_apn.isNull()) {
        log(dev, no_apn);
        // The sequence stays here until the operator connects again.
        co_return step_exit::finish().with(run_end::fail(reason_of(no_apn)));
    }
    if (!dev) {
        co_return meter_gone();
    }
    log(dev, QStringLiteral("Тест модуля"));
    dev->clear_d();

    module_poll::settings poll;
    poll.command_ms = p.command_ms;
    poll.pause_ms = p.module_poll_pause_ms;
    poll.limit_ms = p.module_limit_ms;
    poll.configured = module_poll::rule::exact;
    // Ends on the configured state, on a meter that stopped answering, or at the bound; a stop ends it
    // in its waits.
    const module_poll::result polled =
        co_await module_poll::run(dev, scope(), poll, [this, dev](const module_poll::round& seen) {
            if (seen.type) {
                log(station_texts::module_type_line(line_for(dev), seen.type_name, seen.type->text)
                        .view_only());
            }
            if (seen.state) {
                log(station_texts::module_state_line(line_for(dev), seen.state_name, seen.state->text)
                        .view_only());
            }
        });
    if (polled.what == module_poll::end::lost) {
        co_return lost(dev);
    }
    if (polled.what == module_poll::end::timed_out) {
        const QString why = module_poll::timed_out_text(poll.limit_ms);
        log(dev, why);
        co_return to(calib_step::stop).with(run_end::lost_meter(dev->id().modem, why));
    }
    const QString& type_seen = polled.type_name;
    const QString& type_text = polled.type_text;
    const QString& state_seen = polled.state_name;
    const QString& state_text = polled.state_text;
    const bool type_known = polled.type_known;
    const bool state_known = polled.state_known;

    record_measures(
        {measure::note(QStringLiteral("module type"), type_seen),
         measure::equal(QStringLiteral("module state"), state_seen, QStringLiteral("сконфигурирован"))});
    emit signal_module_settings_applied();
    // The last lines seen, now also for the server.
    log(type_known ? station_texts::module_type_line(line_for(dev), type_seen, type_text) : line_for(dev));
    log(state_known ? station_texts::module_state_line(line_for(dev), state_seen, state_text)
                    : line_for(dev));
    log(dev, station_texts::module_mode_line(m.type, m.sim, m.ant, m.auth));
    co_return to(calib_step::finish);
}
