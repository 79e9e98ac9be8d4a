// Step 9: the final settings, the serial-number check of the meters that carry one, and the record
// of the calibration on the production server.

#include <QDate>
#include <QtGlobal>

#include "async/await_blocking.h"
#include "calibration/calib_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"
#include "server/web_nam.h"

namespace {

constexpr int status_calibration = 4;
// Software 6.03 and later have the gain modes.
constexpr int first_software_with_gain_modes = 603;
// The meters whose serial number the operator types.
constexpr int hw_code_with_serial_number = 0x19;

}  // namespace

calib_next calib_sequence::step_finish() {
    namespace cmd = meter_commands;
    const QPointer<meter_session> session = current_session;
    device_calib* dev = get_other();
    log(dev, QStringLiteral("Завершающие установки"));
    if (!dev) {
        return calib_next::to(calib_step::search);
    }
    const QByteArray pulse = cmd::takes_single_phase_pulse(dev->hw_code, dev->hw_rev)
                                 ? cmd::pulse_final_single_phase
                                 : cmd::pulse_final_three_phase;
    dev->tx_rx_hex(pulse, p.command_ms);
    if (ended(session)) {
        return calib_next::session_ended();
    }
    dev->tx_rx_hex(cmd::clock_year_command(QDate::currentDate().year()), p.command_ms);
    if (ended(session)) {
        return calib_next::session_ended();
    }
    dev->tx_rx_hex(cmd::mode_wanted, p.command_ms);
    if (ended(session)) {
        return calib_next::session_ended();
    }
    if (qRound(dev->getSoftwareVersionFloat() * 100.0f) >= first_software_with_gain_modes) {
        log(dev, QStringLiteral("Перевод в режим нормального усиления"));
        dev->tx_rx_hex(cmd::zero_gain_off, p.command_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
    }

    if (dev->hw_code == hw_code_with_serial_number) {
        const int serial = serial_source ? serial_source() : 0;
        if (ended(session)) {
            return calib_next::session_ended();
        }
        if (serial < 0) {
            // Not confirmed yet.
            return calib_next::to(calib_step::stop);
        }
        TRACE_EXC << "serial number" << serial;
        if (dev->modem != uint32_t(serial)) {
            log(dev, QStringLiteral("Номер модема %1 не соответсвует серийному номеру %2")
                         .arg(dev->modem)
                         .arg(serial));
            return calib_next::to(calib_step::stop);
        }
    }

    const bool recorded = !server || await_blocking(server->set_devices_make_action(dev->modem, status_calibration,
                                                                     QString::fromLatin1(dev->calib_record)));
    if (ended(session)) {
        return calib_next::session_ended();
    }
    if (!recorded) {
        return calib_next::quit_with(QStringLiteral("Ошибка обмена с сервером"));
    }
    log(dev,
        QStringLiteral(
            "_____!!!_____ <b><font color='green' size=20>Калибровка завершена</font></b> _____!!!_____"));
    return calib_next::to(calib_step::stop);
}
