// Step 2 of the calibration sequence: the pair is checked, the meter is put into zero-gain mode and
// reached once by radio, and the calibration begins.

#include <QDateTime>
#include <QTimer>
#include <QtGlobal>

#include "async/await_blocking.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"
#include "server/web_nam.h"

namespace {

bool self_calibrated(int hw_code) {
    return hw_code == 0x32 || hw_code == 0x33 || hw_code == 0x36;
}

const char* const started_text = "Калибровка начата";
const char* const downlink_refused_text = "Нет доступа с устройству через zazederidi";

}  // namespace

calib_next calib_sequence::step_start() {
    const QPointer<meter_session> session = current_session;
    device_calib* muc = get_other();
    bool refused = false;
    if (muc && self_calibrated(muc->hw_code)) {
        is_single_phase = false;
        timer_connect->stop();
        if (!zero_gain(muc, session) || !radio_downlink(muc, session, &refused)) {
            return refused ? calib_next::quit_with(QString::fromUtf8(downlink_refused_text))
                           : calib_next::session_ended();
        }
        log(muc, QString::fromUtf8(started_text));
        release_serial_dialog();
        return calib_next::to(calib_step::initial_calibration);
    }

    device_calib* etalon = get_etalon();
    if (!etalon) {
        return calib_next::to(calib_step::search);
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
    timer_connect->stop();
    if (!muc) {
        return calib_next::to(calib_step::search);
    }

    const int r = etalon->hw_code;
    const int m = muc->hw_code;
    if ((r == 0x10 || r == 0x11) && (m == 0x10 || m == 0x11 || m == 0x19 || m == 0x13)) {
        is_single_phase = true;
    } else if ((r == 0x31 || r == 0x32) && (m == 0x31 || m == 0x34 || m == 0x39)) {
        is_single_phase = false;
    } else {
        log(muc, QStringLiteral("Эталон не соответсвует счетчику"));
        return calib_next::to(calib_step::search);
    }

    if (!zero_gain(muc, session) || !radio_downlink(muc, session, &refused)) {
        return refused ? calib_next::quit_with(QString::fromUtf8(downlink_refused_text))
                       : calib_next::session_ended();
    }
    log(muc, QString::fromUtf8(started_text));
    release_serial_dialog();
    if (m == 0x19) {
        // The operator types the serial number while the calibration runs; the finish reads it.
        serial_open = true;
        emit signal_serial_dialog_open();
    }
    return calib_next::to(calib_step::check_reference);
}

bool calib_sequence::zero_gain(device_calib* dev, const QPointer<meter_session>& session) {
    // Versions compared in hundredths: 6.03 is the first with zero-gain mode.
    if (qRound(dev->getSoftwareVersionFloat() * 100.0f) < 603) {
        return true;
    }
    log(dev, QStringLiteral("Перевод в режим нулевого усиления"));
    dev->tx_rx_hex(meter_commands::zero_gain_on, p.command_ms);
    return !ended(session);
}

bool calib_sequence::radio_downlink(device_calib* dev, const QPointer<meter_session>& session,
                                    bool* refused) {
    // Sent twice: the radio check later reads the payload back from the meter.
    for (int i = 0; i < 2; ++i) {
        const bool sent = server && await_blocking(server->send_modem_dl_no_ack(
                                        dev->modem, meter_commands::radio_downlink_payload, station));
        if (ended(session)) {
            return false;
        }
        if (!sent) {
            *refused = true;
            return false;
        }
    }
    return true;
}
