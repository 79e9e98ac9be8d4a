// The per-meter part of the search: a meter that has just identified itself is marked as reference or
// checked with the server, rebooted when its revision needs it, and prepared.

#include <QVariantList>

#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/meter_version.h"
#include "meter/station_texts.h"
#include "server/web_nam.h"

namespace {

constexpr int status_calibration = 4;

}  // namespace

step_task<std::optional<step_exit>> calib_sequence::prepare(device_calib* dev, device_calib* other) {
    namespace cmd = meter_commands;
    // Whether the meter is a reference meter is only known with the reference list.
    co_await etalons_ready();
    const QString modem_text = QString::number(dev->id().modem);

    const bool reference = etalon_list.contains(modem_text);
    if (reference) {
        dev->is_reference = true;
    }
    log(station_texts::meter_found(line_for(get_other()), dev->id().hw_version, dev->id().sw_version,
                                   dev->id().modem));

    if (!reference) {
        bool answered = false;
        QVariantMap allowed;
        if (server) {
            const QVariantList modems{dev->id().modem};
            // Waited for: nothing is written to a meter the server has not allowed.
            allowed = co_await server->get_devices_check_action(modems, status_calibration, &answered);
        }
        // No answer is no verdict: the operator must not be told the meter is refused.
        if (server && !answered) {
            log(get_other(), server->last_failure_text());
            co_return failed(get_other(), QStringLiteral("Ошибка обмена с сервером"));
        }
        if (!allowed.value(modem_text).toBool()) {
            const QString page = (server ? server->production_url() : QString()) +
                                 QStringLiteral("/device?modem_id=") + modem_text;
            co_return failed(get_other(),
                             QStringLiteral("Нет разрешения на калибровку модема, см <a href='%1'>%2</a>")
                                 .arg(page.toHtmlEscaped(), modem_text));
        }
    }

    if (meter_family::reboots_before_preparation(dev->id().hw_rev)) {
        log(dev, QStringLiteral("Удаление данных на сервере"));
        // Not waited for: its answer is not used, and it leaves before the reboot command.
        if (server) {
            server->post_modem_info_marker(dev->id().modem);
        }
        log(dev, QStringLiteral("Перезагрузка счетчика"));
        dev->tx_hex(QByteArray(cmd::reboot) + reboot_key);
    }

    // The first reads also wait out a reboot.
    QByteArray mode;
    for (int i = 0; i < p.mode_reads && mode.isEmpty(); ++i) {
        mode = co_await dev->request(cmd::mode_read, p.mode_read_ms);
    }
    if (mode.isEmpty()) {
        co_return lost(dev);
    }
    if (mode != cmd::mode_wanted) {
        const meter_reply written = co_await dev->require(cmd::mode_wanted, p.command_ms);
        if (written.lost) {
            co_return lost(dev);
        }
    }
    const QByteArray display =
        meter_version::at_least(dev->id().sw_version, meter_version::new_display_register)
            ? cmd::display_wanted
            : cmd::display_wanted_before_507;
    const auto relay_set = co_await ensure(dev, cmd::relay_read, cmd::relay_on, p.relay_ms);
    if (!relay_set) {
        co_return lost(dev);
    }
    const auto pulse_set = co_await ensure(dev, cmd::pulse_read, cmd::pulse_wanted, p.command_ms);
    if (!pulse_set) {
        co_return lost(dev);
    }
    const auto display_set = co_await ensure(dev, cmd::display_read, display, p.command_ms);
    if (!display_set) {
        co_return lost(dev);
    }
    const auto record = co_await dev->request(cmd::calib_read, p.command_ms);
    if (record.isEmpty()) {
        co_return lost(dev);
    }
    const std::optional<calib_reply> kept = calib_reply::decode(QByteArray::fromHex(record));
    if (kept) {
        records.insert(dev, kept->hex);
    }

    dev->is_ready = true;
    if (self_calibrated(dev) || (other->is_ready && dev->is_reference != other->is_reference)) {
        co_return to(calib_step::start);
    }
    // The other meter's preparation goes on to the start.
    co_return std::nullopt;
}

step_task<bool> calib_sequence::ensure(device_calib* dev, QByteArray read, QByteArray wanted,
                                       unsigned timeout_ms) {
    const QByteArray now = co_await dev->request(read, timeout_ms);
    // A meter that answered the mode read and then no longer answers is gone: writing the setting would
    // only declare it prepared.
    if (now.isEmpty()) {
        co_return false;
    }
    if (now != wanted) {
        const meter_reply written = co_await dev->require(wanted, timeout_ms);
        if (written.lost) {
            co_return false;
        }
    }
    co_return true;
}

step_exit calib_sequence::lost(device_calib* dev) {
    log(dev, device_calib::lost_text());
    return to(calib_step::stop)
        .with(run_end::lost_meter(dev ? dev->id().modem : 0u, device_calib::lost_text()));
}

step_exit calib_sequence::reference_lost(device_calib* etalon) {
    log(line_for(etalon).markup(device_calib::lost_text()).view_only());
    return to(calib_step::stop)
        .with(run_end::lost_meter(etalon ? etalon->id().modem : 0u, device_calib::lost_text()));
}
