// Step 6 of the calibration sequence: plausibility of the measurements, then one correction command
// per quantity out of tolerance, until nothing is; then the final record is logged.

#include <QElapsedTimer>
#include <QTimer>

#include "calibration/calib_correction.h"
#include "calibration/calib_plausibility.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"

namespace {

bool self_calibrated(int hw_code) {
    return hw_code == 0x32 || hw_code == 0x33 || hw_code == 0x36;
}

}  // namespace

calib_next calib_sequence::step_analyse() {
    const QPointer<meter_session> session = current_session;
    device_calib* etalon = get_etalon();
    device_calib* muc = get_other();
    if (!muc || (!etalon && !self_calibrated(muc->hw_code))) {
        return calib_next::to(calib_step::search);
    }
    log(muc, QStringLiteral("Анализ значений и коррекция калибровок"));
    timer_connect->stop();

    const int hw = muc->hw_code;
    const int rev = muc->hw_rev;
    // The self-calibrated families are corrected against nominal values even beside a reference meter.
    const bool single = is_single_phase;
    const bool self = !single && self_calibrated(hw);
    const measure_set& m = muc->d;
    const plausibility checked = single ? plausibility_single_phase(etalon->d, m, hw, rev)
                                 : self ? plausibility_self(m)
                                        : plausibility_three_phase(etalon->d, m);
    for (const QString& line : checked.lines) {
        log(muc, line);
    }
    if (!checked.passed) {
        ++failed_checks;
        return failed_checks > p.failed_checks ? calib_next::to(calib_step::stop)
                                               : calib_next::to(calib_step::measure);
    }
    failed_checks = 0;

    const correction_plan plan = single ? corrections_single_phase(etalon->d, m, hw, rev)
                                 : self ? corrections_self(m, hw, rev)
                                        : corrections_three_phase(etalon->d, m, hw, rev);
    for (const QString& line : plan.lines) {
        log(muc, line);
    }
    if (plan.gross) {
        if (!plan.record.isEmpty()) {
            muc->tx_rx_hex(plan.record, p.command_ms);
            if (ended(session)) {
                return calib_next::session_ended();
            }
        }
        if (ended(session) || !session->pause(p.record_settle_ms)) {
            return calib_next::session_ended();
        }
        return calib_next::to(calib_step::measure);
    }
    for (const calib_correction& c : plan.commands) {
        log(muc, c.line);
        muc->tx_hex(set_val_obis_c(c.code, c.a, c.b).toHex().toUpper());
    }
    if (!plan.commands.isEmpty()) {
        if (!settle(muc, session)) {
            return calib_next::session_ended();
        }
        return calib_next::to(calib_step::measure);
    }
    return analysis_done(muc, session);
}

bool calib_sequence::settle(device_calib* dev, const QPointer<meter_session>& session) {
    // The meter takes a while to apply the corrections; what it measures meanwhile is thrown away.
    dev->clear_d();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() <= p.settle_ms && dev->frames_counted.size() < p.settle_samples) {
        dev->tx_rx_hex(meter_commands::measure, p.command_ms);
        if (ended(session)) {
            return false;
        }
    }
    dev->clear_d();
    return true;
}

calib_next calib_sequence::analysis_done(device_calib* dev, const QPointer<meter_session>& session) {
    log(dev, QStringLiteral("Метрология в норме"));
    // The record kept from the initial calibration predates the corrections: only a record read now is
    // logged.
    dev->calib_record.clear();
    for (int i = 0; i < p.calib_reads; ++i) {
        dev->tx_rx_hex(meter_commands::calib_read, p.command_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
        if (!dev->calib_record.isEmpty()) {
            // So that the final record is kept in the server's calibration log.
            log(dev, QString::fromLatin1(dev->calib_record));
            return calib_next::to(self_calibrated(dev->hw_code) ? calib_step::radio_check
                                                                : calib_step::relay_test);
        }
    }
    return calib_next::to(calib_step::stop);
}
