// Step 8: the production server's record of the meter's radio (stations that heard it, frequency
// offset, signal levels) and the downlink sent in steps 2 and 7, read back from the meter.

#include <QDateTime>
#include <QtGlobal>

#include "async/await_blocking.h"
#include "calibration/calib_sequence.h"
#include "calibration/radio_check.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"
#include "meter/radio_status_record.h"
#include "server/web_nam.h"

namespace {

// Software 6.03 and later report the radio status record; older ones only the downlink payload.
constexpr int first_software_with_radio_status = 603;

}  // namespace

calib_next calib_sequence::step_radio_check() {
    namespace cmd = meter_commands;
    const QPointer<meter_session> session = current_session;
    device_calib* dev = get_other();
    log(dev, QStringLiteral("Анализ данных на сервере"));
    if (!dev) {
        return calib_next::to(calib_step::search);
    }
    const QVariantMap info = server ? await_blocking(server->get_modem_info(dev->modem, false)) : QVariantMap();
    if (ended(session)) {
        return calib_next::session_ended();
    }
    const radio_check_result found =
        radio_check::evaluate(info, dev->modem, station, QDateTime::currentSecsSinceEpoch());
    for (const QString& line : found.offset_lines) {
        log(dev, line);
    }
    if (found.what != radio_check_result::passed) {
        log(dev, found.message);
        return calib_next::to(calib_step::stop);
    }

    if (qRound(dev->getSoftwareVersionFloat() * 100.0f) < first_software_with_radio_status) {
        const QByteArray payload = dev->tx_rx_hex(cmd::radio_read_before_603, p.command_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
        if (payload == cmd::radio_read_before_603_wanted) {
            return calib_next::to(calib_step::module_test);
        }
        log(dev, QStringLiteral("DL не прошел. Повторите"));
        return calib_next::to(calib_step::stop);
    }
    const QByteArray status = dev->tx_rx_hex(cmd::radio_read, p.command_ms);
    if (ended(session)) {
        return calib_next::session_ended();
    }
    const radio_status_record record = fromByteArray(QByteArray::fromHex(status));
    log(dev, radio_check::levels_line(found));
    const QString failed = radio_check::downlink_verdict(
        found, ul_rssi_min, dl_rssi_min, record.last_downlink_time(), QDateTime::currentSecsSinceEpoch());
    if (!failed.isEmpty()) {
        log(dev, failed);
        return calib_next::to(calib_step::stop);
    }
    return calib_next::to(calib_step::module_test);
}
