// Step 5 of the calibration sequence: the measurement sets of the meters, averaged over distinct
// samples (one reading for the self-calibrated families).

#include <QElapsedTimer>

#include "calibration/calib_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"

calib_next calib_sequence::step_measure() {
    const QPointer<meter_session> session = current_session;
    device_calib* muc = get_other();
    if (!muc) {
        return calib_next::to(calib_step::search);
    }
    log(muc, QStringLiteral("Получение напряжений и токов"));
    const int hw = muc->hw_code;
    if (hw == 0x32 || hw == 0x33 || hw == 0x36) {
        muc->clear_d();
        muc->tx_rx_hex(meter_commands::measure, p.command_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
        return calib_next::to(calib_step::analyse);
    }

    dev_1->clear_d();
    dev_2->clear_d();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        dev_1->tx_rx_hex(meter_commands::measure, p.command_ms);
        dev_2->tx_rx_hex(meter_commands::measure, p.command_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
        const bool enough = dev_1->frames_counted.size() >= p.measure_samples &&
                            dev_2->frames_counted.size() >= p.measure_samples;
        if (enough || clock.elapsed() > p.measure_ms) {
            break;
        }
    }
    TRACE_EXC << "samples" << dev_1->frames_counted << dev_2->frames_counted;
    dev_1->use_count_d();
    dev_2->use_count_d();
    return calib_next::to(calib_step::analyse);
}
