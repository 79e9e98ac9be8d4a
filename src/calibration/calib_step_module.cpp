// Step 10: the meter's communication module is polled until it reports itself configured with the
// settings of the connection panel.

#include <QStringList>

#include "async/wait_for_event.h"
#include "calibration/calib_sequence.h"
#include "link/nbfi_state.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/station_texts.h"

namespace {

const QString configured = QStringLiteral("сконфигурирован");

QString type_name(int index) {
    return index < module_type.size() ? module_type.at(index) : QStringLiteral("неизвестный");
}

QString state_name(int type_index, int index) {
    const QStringList names =
        type_index < module_status.size() ? module_status.at(type_index) : QStringList();
    return index < names.size() ? names.at(index) : QStringLiteral("неизвестное");
}

}  // namespace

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

    // The last type and state seen: name and the module's own text.
    QString type_seen, type_text, state_seen, state_text;
    bool type_known = false;
    bool state_known = false;
    // Ends on the configured state or on a meter that stopped answering; a stop ends it in its waits.
    while (state_seen != configured) {
        const typed_reply<module_report> type = co_await dev->read_module_type(p.command_ms);
        if (type.lost) {
            co_return lost(dev);
        }
        int type_index = 0;
        if (type.value) {
            type_index = type.value->index;
            type_seen = type_name(type_index);
            type_text = type.value->text;
            type_known = true;
            log(station_texts::module_type_line(line_for(dev), type_seen, type_text).view_only());
        }
        const typed_reply<module_report> state = co_await dev->read_module_state(p.command_ms);
        if (state.lost) {
            co_return lost(dev);
        }
        if (state.value) {
            state_seen = state_name(type_index, state.value->index);
            state_text = state.value->text;
            state_known = true;
            log(station_texts::module_state_line(line_for(dev), state_seen, state_text).view_only());
        }
        co_await pause_for(scope(), p.module_poll_pause_ms);
    }

    record_measures({measure::note(QStringLiteral("module type"), type_seen),
                     measure::equal(QStringLiteral("module state"), state_seen, configured)});
    emit signal_module_settings_applied();
    // The last lines seen, now also for the server.
    log(type_known ? station_texts::module_type_line(line_for(dev), type_seen, type_text) : line_for(dev));
    log(state_known ? station_texts::module_state_line(line_for(dev), state_seen, state_text)
                    : line_for(dev));
    log(dev, station_texts::module_mode_line(m.type, m.sim, m.ant, m.auth));
    co_return to(calib_step::finish);
}
