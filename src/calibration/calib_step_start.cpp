// Step 2 of the calibration sequence: the pair is checked, the meter is put into zero-gain mode and
// reached once by radio, and the calibration begins.

#include <QDateTime>

#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/meter_version.h"
#include "meter/station_texts.h"
#include "server/web_nam.h"

namespace {

const char* const started_text = "Калибровка начата";
const char* const downlink_refused_text = "Нет доступа с устройству через zazederidi";
const char* const server_failed_text = "Ошибка обмена с сервером";

}  // namespace

step_task<step_exit> calib_sequence::step_start() {
    device_calib* muc = get_other();
    if (muc && self_calibrated(muc)) {
        is_single_phase = false;
        const auto gain_set = co_await zero_gain(muc);
        if (!gain_set) {
            co_return lost(muc);
        }
        const downlink reached_alone = co_await radio_downlink(muc);
        if (reached_alone != downlink::sent) {
            co_return quit(downlink_failure(reached_alone));
        }
        log(muc, QString::fromUtf8(started_text));
        release_serial_dialog();
        co_return to(calib_step::initial_calibration);
    }

    device_calib* etalon = get_etalon();
    if (!etalon) {
        co_return meter_gone();
    }
    log(station_texts::reference_found(line_for(muc), etalon->id().hw_version, etalon->id().sw_version,
                                       etalon->id().modem));
    log(muc,
        QStringLiteral("Версия калибровочного ПО: ") +
            QDateTime::fromSecsSinceEpoch(qint64(build_ts)).toString(QStringLiteral("yyyy.MM.dd hh:mm:ss")));
    if (!muc) {
        co_return meter_gone();
    }

    const meter_family::calibration fit =
        meter_family::reference_fit(etalon->id().hw_code, muc->id().hw_code);
    if (fit == meter_family::calibration::none) {
        co_return failed(muc, QStringLiteral("Эталон не соответсвует счетчику"), calib_step::search);
    }
    is_single_phase = fit == meter_family::calibration::single_phase_reference;

    const auto gain_set = co_await zero_gain(muc);
    if (!gain_set) {
        co_return lost(muc);
    }
    const downlink reached = co_await radio_downlink(muc);
    if (reached != downlink::sent) {
        co_return quit(downlink_failure(reached));
    }
    log(muc, QString::fromUtf8(started_text));
    release_serial_dialog();
    if (meter_family::of(muc->id().hw_code).has(meter_family::serial_typed)) {
        // The operator types the serial number while the calibration runs; the finish reads it.
        serial->open();
    }
    co_return to(calib_step::check_reference);
}

step_task<bool> calib_sequence::zero_gain(device_calib* dev) {
    if (!meter_version::at_least(dev->id().sw_version, meter_version::gain_modes)) {
        co_return true;
    }
    log(dev, QStringLiteral("Перевод в режим нулевого усиления"));
    const meter_reply r = co_await dev->require(meter_commands::zero_gain_on, p.command_ms);
    co_return !r.lost;
}

step_task<calib_sequence::downlink> calib_sequence::radio_downlink(device_calib* dev, int times) {
    // The radio check later reads the payload back from the meter.
    for (int i = 0; i < times; ++i) {
        if (!server) {
            co_return downlink::refused;
        }
        bool answered = false;
        // Waited for: a downlink the server did not carry ends the run before the next meter command.
        const auto sent = co_await server->send_modem_dl_no_ack(
            dev->id().modem, meter_commands::radio_downlink_payload, station, &answered);
        if (!sent) {
            co_return answered ? downlink::refused : downlink::no_answer;
        }
    }
    co_return downlink::sent;
}

QString calib_sequence::downlink_failure(downlink d) {
    // A server that did not answer has refused nothing: the operator must not blame the device.
    return QString::fromUtf8(d == downlink::no_answer ? server_failed_text : downlink_refused_text);
}
