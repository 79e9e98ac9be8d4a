// Step 9: the final settings, the serial-number check of the meters that carry one, and the record
// of the calibration on the production server.

#include <QDate>

#include "calibration/calib_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "server/web_nam.h"

namespace {

constexpr int status_calibration = 4;
// Software 6.03 and later have the gain modes.
constexpr int first_software_with_gain_modes = 603;
// The meters whose serial number the operator types.
constexpr int hw_code_with_serial_number = 0x19;

}  // namespace

step_task<step_exit> calib_sequence::step_finish() {
    namespace cmd = meter_commands;
    device_calib* dev = get_other();
    log(dev, QStringLiteral("Завершающие установки"));
    if (!dev) {
        co_return to(calib_step::search);
    }
    const QByteArray pulse = cmd::takes_single_phase_pulse(dev->hw_code, dev->hw_rev)
                                 ? cmd::pulse_final_single_phase
                                 : cmd::pulse_final_three_phase;
    co_await dev->request(pulse, p.command_ms);
    co_await dev->request(cmd::clock_year_command(QDate::currentDate().year()), p.command_ms);
    co_await dev->request(cmd::mode_wanted, p.command_ms);
    if (software_from(dev, first_software_with_gain_modes)) {
        log(dev, QStringLiteral("Перевод в режим нормального усиления"));
        co_await dev->request(cmd::zero_gain_off, p.command_ms);
    }

    if (dev->hw_code == hw_code_with_serial_number) {
        const int serial = co_await confirmed_serial_number();
        if (serial < 0) {
            // Not confirmed.
            co_return to(calib_step::stop);
        }
        TRACE_EXC << "serial number" << serial;
        if (dev->modem != uint32_t(serial)) {
            log(dev, QStringLiteral("Номер модема %1 не соответсвует серийному номеру %2")
                         .arg(dev->modem)
                         .arg(serial));
            co_return to(calib_step::stop);
        }
    }

    if (server) {
        const QString record = QString::fromLatin1(dev->calib_record);
        if (!co_await server->set_devices_make_action(dev->modem, status_calibration, record)) {
            co_return quit(QStringLiteral("Ошибка обмена с сервером"));
        }
    }
    log(dev,
        QStringLiteral(
            "_____!!!_____ <b><font color='green' size=20>Калибровка завершена</font></b> _____!!!_____"));
    co_return to(calib_step::stop);
}
