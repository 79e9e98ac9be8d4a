// Step 4 of the calibration sequence: the module settings, the unlock, and the initial calibration
// record of the meter's family.

#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

step_task<step_exit> calib_sequence::step_initial() {
    namespace cmd = meter_commands;
    namespace rec = meter_commands::records;
    device_calib* muc = get_other();
    if (!muc) {
        co_return to(calib_step::search);
    }
    log(muc, QStringLiteral("Установка начальных калибровок счетчика"));

    const module_settings m = module_source ? module_source() : module_settings();
    if (!m.enabled) {
        log(muc, QStringLiteral("Параметры модуля неактивны."));
    } else if (m.apn.isEmpty()) {
        log(muc, QStringLiteral("Поле APN настроек модуля должно быть обязательно заполнено."));
        // The sequence stays here until the operator connects again.
        co_return step_exit::finish();
    } else {
        co_await set_module(muc, m);
        if (module_store) {
            module_store();
        }
    }

    // 5.11 is the first that must be unlocked.
    if (software_from(muc, 511)) {
        co_await muc->request(QByteArray(cmd::unlock) + unlock_key, p.command_ms);
    }
    if ((co_await read_record(muc)).isEmpty()) {
        co_return to(calib_step::stop);
    }

    const int hw = muc->hw_code;
    const int rev = muc->hw_rev;
    const char* record = nullptr;
    unsigned rewrite_k = 0;
    if (is_single_phase) {
        const bool new_revision = rev == 0x30 || rev == 0x31 || rev == 0x40;
        if (hw == 0x13 || (hw == 0x19 && new_revision)) {
            record = rec::single_phase_1;
        } else if (hw == 0x19) {
            record = rec::single_phase_2;
        } else {
            record = rec::single_phase_3;
        }
    } else if (hw == 0x34 || ((hw == 0x31 || hw == 0x39) && rev == 0x40)) {
        record = rec::three_phase_rev_40;
    } else if (hw == 0x33 && rev != 0x40) {
        rewrite_k = cmd::rewrite_constant_60v;
    } else if (rev == 0x40) {
        // Self-calibrated meters of revision 0x40 keep the record they have.
        co_return to(calib_step::measure);
    } else {
        rewrite_k = cmd::rewrite_constant;
    }

    if (record) {
        co_await write_record(muc, record, p.default_record_ms);
        co_return to(calib_step::measure);
    }
    // "w" and "var" start over from the constant, "i" and "v" stay as the meter has them.
    const QByteArray rewrite = cmd::rewrite_record(muc->calib_table, rewrite_k);
    QByteArray reply;
    for (int i = 0; i < p.calib_reads && reply.isEmpty(); ++i) {
        reply = co_await muc->request(rewrite, p.command_ms);
    }
    co_return reply.isEmpty() ? to(calib_step::stop) : to(calib_step::measure);
}
