// Step 8: the production server's record of the meter's radio (stations that heard it, frequency
// offset, signal levels) and the downlink sent in steps 2 and 7, read back from the meter.

#include <QDateTime>

#include "calibration/calib_sequence.h"
#include "calibration/radio_check.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_version.h"
#include "meter/radio_status_record.h"
#include "server/web_nam.h"

step_task<step_exit> calib_sequence::step_radio_check() {
    namespace cmd = meter_commands;
    device_calib* dev = get_other();
    log(dev, QStringLiteral("Анализ данных на сервере"));
    if (!dev) {
        co_return meter_gone();
    }
    QVariantMap info;
    if (server) {
        // Waited for: the check is made of its answer.
        info = co_await server->get_modem_info(dev->id().modem, false);
    }
    // The server's records are stamped with the wall clock.
    const radio_check_result found =
        radio_check::evaluate(info, dev->id().modem, station, QDateTime::currentSecsSinceEpoch());
    record_measures(found.measures);
    for (const QString& line : found.offset_lines) {
        log(dev, line);
    }
    if (found.what != radio_check_result::passed) {
        co_return failed(dev, found.message);
    }

    // Older software reports only the downlink payload, not the radio status record.
    if (!meter_version::at_least(dev->id().sw_version, meter_version::radio_status_record)) {
        const meter_reply payload = co_await dev->require(cmd::radio_read_before_603, p.command_ms);
        if (payload.lost) {
            co_return lost(dev);
        }
        if (payload.hex == cmd::radio_read_before_603_wanted) {
            co_return to(calib_step::module_test);
        }
        co_return failed(dev, QStringLiteral("DL не прошел. Повторите"));
    }
    const typed_reply<radio_status_record> status = co_await dev->read_radio_status(p.command_ms);
    if (status.lost) {
        co_return lost(dev);
    }
    // Any other reply reads as the zero record.
    const radio_status_record record = status.value.value_or(radio_status_record{});
    log(dev, radio_check::levels_line(found));
    record_measures({measure::at_least(QStringLiteral("UL RSSI"), found.aver_rssi, ul_rssi_min),
                     measure::at_least(QStringLiteral("DL RSSI"), found.aver_dl_rssi, dl_rssi_min)});
    const QString failed = radio_check::downlink_verdict(
        found, ul_rssi_min, dl_rssi_min, record.last_downlink_time(), QDateTime::currentSecsSinceEpoch());
    if (!failed.isEmpty()) {
        co_return this->failed(dev, failed);
    }
    co_return to(calib_step::module_test);
}
