// Step 4 of the calibration sequence: the module settings, the unlock, and the initial calibration
// record of the meter's family.

#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/meter_version.h"
#include "meter/station_texts.h"

step_task<step_exit> calib_sequence::step_initial() {
    namespace cmd = meter_commands;
    device_calib* muc = get_other();
    if (!muc) {
        co_return meter_gone();
    }
    log(muc, QStringLiteral("Установка начальных калибровок счетчика"));

    const module_settings m = choices.module;
    if (!m.enabled) {
        log(muc, QStringLiteral("Параметры модуля неактивны."));
    } else if (const QString no_apn = station_texts::apn_check(m.apn); !no_apn.isNull()) {
        log(muc, no_apn);
        // The sequence stays here until the operator connects again.
        co_return step_exit::finish().with(run_end::fail(reason_of(no_apn)));
    } else {
        const auto module_set = co_await set_module(muc, m);
        if (!module_set) {
            co_return lost(muc);
        }
        emit signal_module_settings_applied();
    }

    if (meter_version::at_least(muc->id().sw_version, meter_version::needs_unlock)) {
        const meter_reply unlocked =
            co_await muc->require(QByteArray(cmd::unlock) + unlock_key, p.command_ms);
        if (unlocked.lost) {
            co_return lost(muc);
        }
    }
    const typed_reply<calib_reply> record = co_await read_record(muc);
    if (record.lost) {
        co_return lost(muc);
    }

    const meter_family::calib_write write =
        meter_family::of(muc->id().hw_code).initial_write(muc->id().hw_rev, is_single_phase);
    if (write.record) {
        co_await write_record(muc, write.record, p.default_record_ms);
        co_return to(calib_step::measure);
    }
    if (write.rewrite_k == 0) {
        // Self-calibrated meters of revision 0x40 keep the record they have.
        co_return to(calib_step::measure);
    }
    // "w" and "var" start over from the constant, "i" and "v" stay as the meter has them.
    const QByteArray rewrite =
        cmd::rewrite_record(record.value ? record.value->table : QVariantMap(), write.rewrite_k);
    const meter_reply rewritten = co_await muc->require(rewrite, p.command_ms);
    if (rewritten.lost) {
        co_return lost(muc);
    }
    co_return to(calib_step::measure);
}
