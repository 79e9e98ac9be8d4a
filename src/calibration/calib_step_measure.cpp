// Step 5 of the calibration sequence: the measurement sets of the meters, averaged over distinct
// samples (one reading for the self-calibrated families).

#include "calibration/calib_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

step_task<step_exit> calib_sequence::step_measure() {
    device_calib* muc = get_other();
    if (!muc) {
        co_return meter_gone();
    }
    log(muc, QStringLiteral("Получение напряжений и токов"));
    // A self-calibrated meter is judged against nominal values, so one answered reading is enough
    // and the other port is never polled here.
    if (self_calibrated(muc)) {
        muc->clear_d();
        const meter_reply values = co_await muc->require(meter_commands::measure, p.command_ms);
        if (values.lost) {
            co_return lost(muc);
        }
        co_return to(calib_step::analyse);
    }

    // Samples left from an earlier round, taken before the last corrections, must not enter the
    // new average.
    dev_1->clear_d();
    dev_2->clear_d();
    const qint64 began = now_ms();
    for (;;) {
        // Alternating the requests keeps both sample series within the same stretch of time.
        for (device_calib* dev : {dev_1, dev_2}) {
            const meter_reply values = co_await dev->require(meter_commands::measure, p.command_ms);
            if (values.lost) {
                co_return dev->is_reference ? reference_lost(dev) : lost(dev);
            }
        }
        const bool enough = dev_1->counted_frames().size() >= p.measure_samples &&
                            dev_2->counted_frames().size() >= p.measure_samples;
        // Tested only after a full round, so each meter is asked at least once. With
        // measure_samples at 10, counts of 10 and 7 keep polling, but past measure_ms the step
        // goes on with the 7.
        if (enough || now_ms() - began > p.measure_ms) {
            break;
        }
    }
    TRACE_EXC << "samples" << dev_1->counted_frames() << dev_2->counted_frames();
    dev_1->use_count_d();
    dev_2->use_count_d();
    co_return to(calib_step::analyse);
}
