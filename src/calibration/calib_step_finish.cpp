// Step 9: the final settings, the serial-number check of the meters that carry one, and the record
// of the calibration on the production server.

#include <QDate>

#include "calibration/calib_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/meter_version.h"
#include "meter/station_texts.h"
#include "server/web_nam.h"

namespace {

constexpr int status_calibration = 4;

}  // namespace

step_task<step_exit> calib_sequence::step_finish() {
    namespace cmd = meter_commands;
    device_calib* dev = get_other();
    log(dev, QStringLiteral("Завершающие установки"));
    if (!dev) {
        co_return meter_gone();
    }
    const meter_family family = meter_family::of(dev->id().hw_code);
    const QByteArray pulse = family.takes_single_phase_pulse(dev->id().hw_rev) ? cmd::pulse_final_single_phase
                                                                               : cmd::pulse_final_three_phase;
    // A setting counts as made only when the meter answered it: a meter gone silent is no calibrated one.
    const QByteArray settings[] = {pulse, cmd::clock_year_command(QDate::currentDate().year()),
                                   cmd::mode_wanted};
    for (const QByteArray& setting : settings) {
        const meter_reply made = co_await dev->require(setting, p.command_ms);
        if (made.lost) {
            co_return lost(dev);
        }
    }
    if (meter_version::at_least(dev->id().sw_version, meter_version::gain_modes)) {
        log(dev, QStringLiteral("Перевод в режим нормального усиления"));
        const meter_reply made = co_await dev->require(cmd::zero_gain_off, p.command_ms);
        if (made.lost) {
            co_return lost(dev);
        }
    }

    if (family.has(meter_family::serial_typed)) {
        const int serial = co_await confirmed_serial_number();
        if (serial < 0) {
            // Not confirmed: the server's log has no line for it, the view says why it stopped.
            co_return failed_in_view(dev, QStringLiteral("Серийный номер не подтвержден"));
        }
        TRACE_EXC << "serial number" << serial;
        record_measures({measure::equal(QStringLiteral("serial number"), QString::number(serial),
                                        QString::number(dev->id().modem))});
        if (dev->id().modem != uint32_t(serial)) {
            co_return failed(dev, station_texts::serial_mismatch(dev->id().modem, uint32_t(serial)));
        }
    }

    // Waited for: the calibration is complete only once the server holds its record.
    if (server) {
        const QString record = QString::fromLatin1(records.value(dev));
        const auto recorded =
            co_await server->set_devices_make_action(dev->id().modem, status_calibration, record);
        if (!recorded) {
            log(dev, server->last_failure_text());
            co_return quit(QStringLiteral("Ошибка обмена с сервером"));
        }
    }
    log(dev,
        QStringLiteral(
            "_____!!!_____ <b><font color='green' size=20>Калибровка завершена</font></b> _____!!!_____"));
    co_return to(calib_step::stop).with(run_end::pass(true));
}
