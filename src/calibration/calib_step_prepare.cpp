// The per-meter part of the search: a meter that has just identified itself is marked as reference or
// checked with the server, rebooted when its revision needs it, and prepared.

#include <QTimer>
#include <QtGlobal>

#include "async/await_blocking.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"
#include "server/web_nam.h"

namespace {

constexpr int status_calibration = 4;

// Meters calibrated against fixed nominal values, without a reference meter.
bool is_self_calibrated(int hw_code) {
    return hw_code == 0x32 || hw_code == 0x33 || hw_code == 0x36;
}

}  // namespace

void calib_sequence::from_device(int n, QByteArray arr) {
    Q_UNUSED(arr);  // the meter object has decoded it already
    // A talking meter postpones the next identity probe.
    if (timer_connect->isActive()) {
        timer_connect->start(timer_connect->interval());
    }
    device_calib* dev = n == 1 ? dev_1 : dev_2;
    device_calib* other = n == 1 ? dev_2 : dev_1;
    // Only an identity reply starts the preparation, once per identity; anything else before it (a late
    // reply, an identity that did not decode) leaves the meter to the next probe.
    if (calst_current != int(calib_step::search) || !dev->identity_pending || dev->modem == 0) {
        return;
    }
    dev->identity_pending = false;
    follow(prepare_found(dev, other));
}

calib_next calib_sequence::prepare_found(device_calib* dev, device_calib* other) {
    namespace cmd = meter_commands;
    const QPointer<meter_session> session = current_session;
    const QString modem_text = QString::number(dev->modem);

    const bool reference = etalon_list.contains(modem_text);
    if (reference) {
        dev->is_reference = true;
    }
    log(line_for(get_other())
            .markup(QStringLiteral("Счетчик найден HW:"))
            .meter_text(dev->hw_version)
            .markup(QStringLiteral(" SW:<b><font color='red' size=20>"))
            .meter_text(dev->sw_version)
            .markup(QStringLiteral("</font></b> ID:") + modem_text));

    if (!reference) {
        bool answered = false;
        const QVariantMap allowed =
            server ? await_blocking(server->get_devices_check_action(QVariantList{dev->modem}, status_calibration, &answered))
                   : QVariantMap();
        if (ended(session)) {
            return calib_next::session_ended();
        }
        // No answer is no verdict: the operator must not be told the meter is refused.
        if (server && !answered) {
            log(get_other(), QStringLiteral("Ошибка обмена с сервером"));
            return calib_next::to(calib_step::stop);
        }
        if (!allowed.value(modem_text).toBool()) {
            const QString page = (server ? server->production_url() : QString()) +
                                 QStringLiteral("/device?modem_id=") + modem_text;
            log(get_other(), QStringLiteral("Нет разрешения на калибровку модема, см <a href='%1'>%2</a>")
                                 .arg(page.toHtmlEscaped(), modem_text));
            return calib_next::to(calib_step::stop);
        }
    }

    if ((dev->hw_rev & 0xF0) == 0x30) {
        log(dev, QStringLiteral("Удаление данных на сервере"));
        if (server) {
            await_blocking(server->get_modem_info(dev->modem, true));
        }
        if (ended(session)) {
            return calib_next::session_ended();
        }
        log(dev, QStringLiteral("Перезагрузка счетчика"));
        dev->tx_hex(QByteArray(cmd::reboot) + reboot_key);
    }

    // The first reads also wait out a reboot.
    QByteArray mode;
    for (int i = 0; i < p.mode_reads && mode.isEmpty(); ++i) {
        mode = dev->tx_rx_hex(cmd::mode_read, p.mode_read_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
    }
    if (mode.isEmpty()) {
        return lost(dev);
    }

    if (mode != cmd::mode_wanted) {
        dev->tx_rx_hex(cmd::mode_wanted, p.command_ms);
        if (ended(session)) {
            return calib_next::session_ended();
        }
    }
    // Versions compared in hundredths: 5.07 is the first with the new display register.
    const bool old_display = qRound(dev->getSoftwareVersionFloat() * 100.0f) < 507;
    struct setting {
        const char* read;
        const char* wanted;
        unsigned timeout_ms;
    };
    const setting settings[] = {
        {cmd::relay_read, cmd::relay_on, p.relay_ms},
        {cmd::pulse_read, cmd::pulse_wanted, p.command_ms},
        {cmd::display_read, old_display ? cmd::display_wanted_before_507 : cmd::display_wanted, p.command_ms},
    };
    for (const setting& s : settings) {
        switch (ensure(dev, s.read, s.wanted, s.timeout_ms, session)) {
            case read_result::ended:
                return calib_next::session_ended();
            case read_result::silent:
                return lost(dev);
            case read_result::answered:
                break;
        }
    }
    // The meter object keeps the calibration record of the reply.
    const QByteArray record = dev->tx_rx_hex(cmd::calib_read, p.command_ms);
    if (ended(session)) {
        return calib_next::session_ended();
    }
    if (record.isEmpty()) {
        return lost(dev);
    }

    dev->is_ready = true;
    if (is_self_calibrated(dev->hw_code) || (other->is_ready && dev->is_reference != other->is_reference)) {
        return calib_next::to(calib_step::start);
    }
    // The other meter's preparation requests the start.
    return calib_next::stays();
}

calib_sequence::read_result calib_sequence::ensure(device_calib* dev, const char* read, const char* wanted,
                                                   unsigned timeout_ms,
                                                   const QPointer<meter_session>& session) {
    const QByteArray now = dev->tx_rx_hex(read, timeout_ms);
    if (ended(session)) {
        return read_result::ended;
    }
    // A meter that answered the mode read and then no longer answers is gone: writing the setting would
    // only declare it prepared.
    if (now.isEmpty()) {
        return read_result::silent;
    }
    if (now != wanted) {
        dev->tx_rx_hex(wanted, timeout_ms);
    }
    return ended(session) ? read_result::ended : read_result::answered;
}

calib_next calib_sequence::lost(device_calib* dev) {
    log(dev, QStringLiteral("Связь со счетчиком потеряна"));
    return calib_next::to(calib_step::stop);
}
