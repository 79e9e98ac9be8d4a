// Step 4 of the calibration sequence: the module settings, the unlock, and the initial calibration
// record of the meter's family.

#include <QtGlobal>

#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"

calib_next calib_sequence::step_initial() {
    namespace cmd = meter_commands;
    namespace rec = meter_commands::records;
    const QPointer<meter_session> session = current_session;
    device_calib* muc = get_other();
    if (!muc) {
        return calib_next::to(calib_step::search);
    }
    log(muc, QStringLiteral("Установка начальных калибровок счетчика"));

    const module_settings m = module_source ? module_source() : module_settings();
    if (!m.enabled) {
        log(muc, QStringLiteral("Параметры модуля неактивны."));
    } else if (m.apn.isEmpty()) {
        log(muc, QStringLiteral("Поле APN настроек модуля должно быть обязательно заполнено."));
        return calib_next::stays();
    } else {
        if (!set_module(muc, m)) {
            return calib_next::session_ended();
        }
        if (module_store) {
            module_store();
        }
    }

    // Versions compared in hundredths: 5.11 is the first that must be unlocked.
    if (qRound(muc->getSoftwareVersionFloat() * 100.0f) >= 511) {
        muc->tx_rx_hex(QByteArray(cmd::unlock) + unlock_key, p.command_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
    }
    const QByteArray own = read_record(muc, session);
    if (ended(session)) {
        return calib_next::session_ended();
    }
    if (own.isEmpty()) {
        return calib_next::to(calib_step::stop);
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
        return calib_next::to(calib_step::measure);
    } else {
        rewrite_k = cmd::rewrite_constant;
    }

    if (record) {
        if (!write_record(muc, record, p.default_record_ms, session)) {
            return calib_next::session_ended();
        }
        return calib_next::to(calib_step::measure);
    }
    // "w" and "var" start over from the constant, "i" and "v" stay as the meter has them.
    const QByteArray rewrite = cmd::rewrite_record(muc->calib_table, rewrite_k);
    QByteArray reply;
    for (int i = 0; i < p.calib_reads && reply.isEmpty(); ++i) {
        reply = muc->tx_rx_hex(rewrite, p.command_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
    }
    return reply.isEmpty() ? calib_next::to(calib_step::stop) : calib_next::to(calib_step::measure);
}
