// Step 2 of the calibration sequence: the pair is checked, the meter is put into zero-gain mode and
// reached once by radio, and the calibration begins.

#include <QDateTime>

#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "server/web_nam.h"

namespace {

const char* const started_text = "Калибровка начата";
const char* const downlink_refused_text = "Нет доступа с устройству через zazederidi";

}  // namespace

step_task<step_exit> calib_sequence::step_start() {
    device_calib* muc = get_other();
    if (muc && self_calibrated(muc)) {
        is_single_phase = false;
        co_await zero_gain(muc);
        if (!co_await radio_downlink(muc)) {
            co_return quit(QString::fromUtf8(downlink_refused_text));
        }
        log(muc, QString::fromUtf8(started_text));
        release_serial_dialog();
        co_return to(calib_step::initial_calibration);
    }

    device_calib* etalon = get_etalon();
    if (!etalon) {
        co_return to(calib_step::search);
    }
    log(line_for(muc)
            .markup(QStringLiteral("Эталон найден HW:"))
            .meter_text(etalon->hw_version)
            .markup(QStringLiteral(" SW:"))
            .meter_text(etalon->sw_version)
            .markup(QStringLiteral(" ID:") + QString::number(etalon->modem)));
    log(muc,
        QStringLiteral("Версия калибровочного ПО: ") +
            QDateTime::fromSecsSinceEpoch(qint64(build_ts)).toString(QStringLiteral("yyyy.MM.dd hh:mm:ss")));
    if (!muc) {
        co_return to(calib_step::search);
    }

    const int r = etalon->hw_code;
    const int m = muc->hw_code;
    if ((r == 0x10 || r == 0x11) && (m == 0x10 || m == 0x11 || m == 0x19 || m == 0x13)) {
        is_single_phase = true;
    } else if ((r == 0x31 || r == 0x32) && (m == 0x31 || m == 0x34 || m == 0x39)) {
        is_single_phase = false;
    } else {
        log(muc, QStringLiteral("Эталон не соответсвует счетчику"));
        co_return to(calib_step::search);
    }

    co_await zero_gain(muc);
    if (!co_await radio_downlink(muc)) {
        co_return quit(QString::fromUtf8(downlink_refused_text));
    }
    log(muc, QString::fromUtf8(started_text));
    release_serial_dialog();
    if (m == 0x19) {
        // The operator types the serial number while the calibration runs; the finish reads it.
        serial_open = true;
        emit signal_serial_dialog_open();
    }
    co_return to(calib_step::check_reference);
}

step_task<void> calib_sequence::zero_gain(device_calib* dev) {
    // 6.03 is the first with zero-gain mode.
    if (!software_from(dev, 603)) {
        co_return;
    }
    log(dev, QStringLiteral("Перевод в режим нулевого усиления"));
    co_await dev->request(meter_commands::zero_gain_on, p.command_ms);
}

step_task<bool> calib_sequence::radio_downlink(device_calib* dev) {
    // Sent twice: the radio check later reads the payload back from the meter.
    for (int i = 0; i < 2; ++i) {
        if (!server) {
            co_return false;
        }
        if (!co_await server->send_modem_dl_no_ack(dev->modem, meter_commands::radio_downlink_payload,
                                                   station)) {
            co_return false;
        }
    }
    co_return true;
}
