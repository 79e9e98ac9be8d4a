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

// Type and state replies: EF 4x, the number, then the module's own text.
constexpr int min_module_reply = 4;
constexpr int number_at = 2;
constexpr int text_at = 3;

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
    const module_settings m = module_source ? module_source() : module_settings();
    if (!m.enabled) {
        co_return to(calib_step::finish);
    }
    if (const QString no_apn = station_texts::apn_check(m.apn); !no_apn.isNull()) {
        log(dev, no_apn);
        // The sequence stays here until the operator connects again.
        co_return step_exit::finish();
    }
    if (!dev) {
        co_return to(calib_step::search);
    }
    log(dev, QStringLiteral("Тест модуля"));
    dev->clear_d();

    // The last type and state seen: name and the module's own text.
    QString type_seen, type_text, state_seen, state_text;
    bool type_known = false;
    bool state_known = false;
    // Ends on the configured state or on a meter that stopped answering; a stop ends it in its waits.
    while (state_seen != configured) {
        const meter_reply type_reply = co_await dev->require(cmd::module_type, p.command_ms);
        if (type_reply.lost) {
            co_return lost(dev);
        }
        const QByteArray type = QByteArray::fromHex(type_reply.hex);
        int type_index = 0;
        if (type.size() >= min_module_reply) {
            type_index = static_cast<uint8_t>(type[number_at]);
            type_seen = type_name(type_index);
            type_text = QString::fromUtf8(type.mid(text_at));
            type_known = true;
            log(station_texts::module_type_line(line_for(dev), type_seen, type_text).view_only());
        }
        const meter_reply state_reply = co_await dev->require(cmd::module_state, p.command_ms);
        if (state_reply.lost) {
            co_return lost(dev);
        }
        const QByteArray state = QByteArray::fromHex(state_reply.hex);
        if (state.size() >= min_module_reply) {
            state_seen = state_name(type_index, static_cast<uint8_t>(state[number_at]));
            state_text = QString::fromUtf8(state.mid(text_at));
            state_known = true;
            log(station_texts::module_state_line(line_for(dev), state_seen, state_text).view_only());
        }
        co_await pause_for(scope(), p.module_poll_pause_ms);
    }

    record_measures({measure::note(QStringLiteral("module type"), type_seen),
                     measure::equal(QStringLiteral("module state"), state_seen, configured)});
    if (module_store) {
        module_store();
    }
    // The last lines seen, now also for the server.
    log(type_known ? station_texts::module_type_line(line_for(dev), type_seen, type_text) : line_for(dev));
    log(state_known ? station_texts::module_state_line(line_for(dev), state_seen, state_text)
                    : line_for(dev));
    log(dev, station_texts::module_mode_line(m.type, m.sim, m.ant, m.auth));
    co_return to(calib_step::finish);
}
