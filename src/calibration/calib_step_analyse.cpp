// Step 6 of the calibration sequence: plausibility of the measurements, then one correction command
// per quantity out of tolerance, until nothing is; then the final record is logged.

#include "async/wait_for_event.h"
#include "calibration/calib_correction.h"
#include "calibration/calib_plausibility.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

step_task<step_exit> calib_sequence::step_analyse() {
    device_calib* etalon = get_etalon();
    device_calib* muc = get_other();
    if (!muc || (!etalon && !self_calibrated(muc))) {
        co_return meter_gone();
    }
    log(muc, QStringLiteral("Анализ значений и коррекция калибровок"));

    const int hw = muc->id().hw_code;
    const int rev = muc->id().hw_rev;
    // The self-calibrated families are corrected against nominal values even beside a reference meter.
    const bool single = is_single_phase;
    const bool self = !single && self_calibrated(muc);
    const measure_set& m = muc->measurements();
    const plausibility checked = single ? plausibility_single_phase(etalon->measurements(), m, hw, rev)
                                 : self ? plausibility_self(m)
                                        : plausibility_three_phase(etalon->measurements(), m);
    // Each line is shown and sent on: the loop gets a turn between them, so that a long report keeps
    // neither the window nor the other meter waiting.
    for (const QString& line : checked.lines) {
        log(muc, line);
        co_await pause_for(scope(), 0);
    }
    if (!checked.passed) {
        ++failed_checks;
        if (failed_checks <= p.failed_checks) {
            co_return to(calib_step::measure);
        }
        co_return to(calib_step::stop)
            .with(run_end::fail(checked.lines.isEmpty() ? QString() : reason_of(checked.lines.last())));
    }
    failed_checks = 0;

    const correction_plan plan = single ? corrections_single_phase(etalon->measurements(), m, hw, rev)
                                 : self ? corrections_self(m, hw, rev)
                                        : corrections_three_phase(etalon->measurements(), m, hw, rev);
    record_measures(plan.checked);
    for (const QString& line : plan.lines) {
        log(muc, line);
        co_await pause_for(scope(), 0);
    }
    if (plan.gross) {
        if (!plan.record.isEmpty()) {
            const meter_reply written = co_await muc->require(plan.record, p.command_ms);
            if (written.lost) {
                co_return lost(muc);
            }
        }
        co_await pause_for(scope(), p.record_settle_ms);
        co_return to(calib_step::measure);
    }
    for (const calib_correction& c : plan.commands) {
        log(muc, c.line);
        muc->tx_hex(set_val_obis_c(c.code, c.a, c.b).toHex().toUpper());
        co_await pause_for(scope(), 0);
    }
    if (!plan.commands.isEmpty()) {
        const auto settled = co_await settle(muc);
        if (!settled) {
            co_return lost(muc);
        }
        co_return to(calib_step::measure);
    }
    auto next = co_await analysis_done(muc);
    co_return next;
}

step_task<bool> calib_sequence::settle(device_calib* dev) {
    // The meter takes a while to apply the corrections; what it measures meanwhile is thrown away.
    dev->clear_d();
    const qint64 began = now_ms();
    while (now_ms() - began <= p.settle_ms && dev->counted_frames().size() < p.settle_samples) {
        const meter_reply values = co_await dev->require(meter_commands::measure, p.command_ms);
        if (values.lost) {
            co_return false;
        }
    }
    dev->clear_d();
    co_return true;
}

step_task<step_exit> calib_sequence::analysis_done(device_calib* dev) {
    log(dev, QStringLiteral("Метрология в норме"));
    // The record kept from the initial calibration predates the corrections: only a record read now is
    // logged.
    records.remove(dev);
    for (int i = 0; i < p.calib_reads; ++i) {
        const typed_reply<calib_reply> read = co_await dev->read_calib_record(p.command_ms);
        if (read.lost) {
            co_return lost(dev);
        }
        if (read.value) {
            records.insert(dev, read.value->hex);
            // So that the final record is kept in the server's calibration log.
            log(dev, QString::fromLatin1(read.value->hex));
            co_return self_calibrated(dev) ? to(calib_step::radio_check) : to(calib_step::relay_test);
        }
    }
    co_return to(calib_step::stop).with(run_end::fail(QString()));
}
