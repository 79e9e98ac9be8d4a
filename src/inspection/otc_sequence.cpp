#include "async/await_blocking.h"
#include "inspection/otc_sequence.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/build_stamp.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "server/web_nam.h"

namespace {

namespace cmd = meter_commands;

constexpr int kStatusInspection = 5;
constexpr int kStatusPreset = 34;

const char* const kCancelled = "ОТК прервано";

QString to_json(const QVariant& v) {
    return QString::fromUtf8(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact));
}

}  // namespace

otc_sequence::otc_sequence(web_nam* server_, QObject* parent)
    : QObject(parent), server(server_), reboot_key(cmd::default_reboot_key) {
    qRegisterMetaType<station_log_line>();
    dev = new device_calib(this);
    set_params(p);
}

void otc_sequence::set_params(const otc_params& params) {
    p = params;
    dev->set_attempts(p.meter_attempts);
    dev->set_retry_pause_ms(p.meter_retry_pause_ms);
}

void otc_sequence::set_preset(const QString& name, const QVariantList& list) {
    preset = name;
    items = list;
    TRACE_EXC << "slot_select_settings" << name << to_json(list);
}

void otc_sequence::cancel() {
    running = false;
    TRACE_EXC << "slot_disconnect";
    abort();
}

void otc_sequence::abort() {
    if (current) {
        current->end();
        current->deleteLater();
    }
}

void otc_sequence::begin_session() {
    abort();
    current = new meter_session(this);
    dev->set_session(current);
}

void otc_sequence::ensure_session() {
    if (over()) {
        begin_session();
    }
}

bool otc_sequence::over() const {
    return !current || current->is_ended();
}

QByteArray otc_sequence::tx_rx(const QByteArray& hex, unsigned timeout_ms) {
    return over() ? QByteArray() : dev->tx_rx_hex(hex, timeout_ms);
}

void otc_sequence::tx(const QByteArray& hex) {
    if (!over()) {
        dev->tx_hex(hex);
    }
}

bool otc_sequence::pause(int ms) {
    return current && current->pause(ms);
}

void otc_sequence::record(int status_id, const QString& comment, bool* ok) {
    const bool done = server && await_blocking(server->set_devices_make_action(dev->modem, status_id, comment));
    if (ok) {
        *ok = done;
    }
}

station_log_line otc_sequence::line() const {
    return station_log_line(dev->modem, QDateTime::currentSecsSinceEpoch());
}

void otc_sequence::log(const QString& markup) {
    emit signal_log(line().markup(markup));
}

void otc_sequence::log_view(const QString& markup) {
    emit signal_log(line().markup(markup).view_only());
}

void otc_sequence::log_meter(const QString& markup, const QString& meter_text) {
    emit signal_log(line().markup(markup).meter_text(meter_text));
}

void otc_sequence::run() {
    begin_session();
    outcome end = identify();
    if (end == outcome::go_on) {
        if (hooks.check_module && hooks.check_module() &&
            (dev->hw_code == 0x13 || dev->hw_code == 0x31 || dev->hw_code == 0x32)) {
            end = module_watch();
        } else if (hooks.check_telesignal && hooks.check_telesignal()) {
            end = telesignal_watch();
        } else {
            end = inspect();
        }
    }
    switch (end) {
        case outcome::disconnect:
            emit signal_disconnect();
            break;
        case outcome::cancelled:
            log(QString::fromUtf8(kCancelled));
            break;
        case outcome::go_on:
        case outcome::done:
            break;
    }
    emit signal_finished();
}

otc_sequence::outcome otc_sequence::identify() {
    TRACE_EXC << "skip_rele" << (skip_relay ? "true" : "false");
    dev->clear();
    tx_rx(cmd::identity, p.identity_ms);
    if (over()) {
        return outcome::cancelled;
    }
    if (dev->modem == 0) {
        log(QStringLiteral("Не найден"));
        return outcome::disconnect;
    }
    emit signal_log(line()
                        .markup(QStringLiteral("Счетчик найден HW:"))
                        .meter_text(dev->hw_version)
                        .markup(QStringLiteral(" SW:<b><font color='red' size=20>"))
                        .meter_text(dev->sw_version)
                        .markup(QStringLiteral("</font></b> ID:%1").arg(dev->modem)));
    return outcome::go_on;
}

otc_sequence::outcome otc_sequence::inspect() {
    running = true;
    // The build of this station.
    log(QStringLiteral("Версия отк ПО: ") +
        QDateTime::fromSecsSinceEpoch(build_stamp()).toString(QStringLiteral("yyyy.MM.dd hh:mm:ss")));
    // May it be inspected.
    bool allowed = false;
    outcome o = server_check(&allowed);
    if (o != outcome::go_on) {
        return o;
    }
    // The preset comes before the permission: a forbidden meter still gets it.
    if (!items.isEmpty()) {
        o = apply_preset();
        if (o != outcome::go_on) {
            return o;
        }
        bool ok = false;
        record(kStatusPreset, preset, &ok);
        if (!ok) {
            log(QStringLiteral("Ошибка записи на сервер"));
            return outcome::done;
        }
    }
    // A forbidden meter ends here.
    if (!allowed) {
        const QString base = server ? server->production_url() : QString();
        log(QStringLiteral("ОТК запрещено, см <a href='%1/device?modem_id=%2'>%2</a>")
                .arg(base)
                .arg(dev->modem));
        return outcome::done;
    }
    // Reboot.
    log(QStringLiteral("Перезагрузка счетчика, обратите внимание на индикатор поля"));
    tx(QByteArray(cmd::reboot) + reboot_key);
    // Terminal-cover seal.
    if (dev->hw_code == 0x39) {
        o = seal();
        if (o != outcome::go_on) {
            return o;
        }
    }
    // The operator types the serial number while the next steps run.
    if (over()) {
        return outcome::cancelled;
    }
    if (hooks.serial_open) {
        hooks.serial_open();
    }
    // Relay test.
    if (skip_relay) {
        log(QStringLiteral("Тест реле - пропущен"));
    } else if ((dev->hw_code & 0x02) == 0 || dev->hw_code == 0x13) {
        o = relay();
        if (o != outcome::go_on) {
            return o;
        }
    }
    // Pulse outputs, display frequency, blinking events.
    o = pulse_freq_blink();
    if (o != outcome::go_on) {
        return o;
    }
    // Communication module.
    o = module_step();
    if (o != outcome::go_on) {
        return o;
    }
    // Serial number and the recorded pass.
    return complete();
}

otc_sequence::outcome otc_sequence::server_check(bool* allowed) {
    const QVariantMap answer =
        server ? await_blocking(server->get_devices_check_action(QVariantList{dev->modem}, kStatusInspection))
               : QVariantMap();
    TRACE_EXC << "check_action" << to_json(answer);
    if (over()) {
        return outcome::cancelled;
    }
    const QString key = QString::number(dev->modem);
    if (!answer.contains(key)) {
        log(QStringLiteral("Нет информации по модему"));
        return outcome::done;
    }
    *allowed = answer.value(key).toBool();
    return outcome::go_on;
}

otc_sequence::outcome otc_sequence::apply_preset() {
    log(QStringLiteral("Применение настроек <b><font color='red'>%1</font></b>").arg(preset.toHtmlEscaped()));
    for (const QVariant& v : qAsConst(items)) {
        const QVariantMap item = v.toMap();
        TRACE_EXC << "preset item" << to_json(item);
        if (!item.contains(QStringLiteral("req_hex"))) {
            continue;
        }
        log(item.value(QStringLiteral("rem")).toString());
        const QByteArray reply =
            tx_rx(item.value(QStringLiteral("req_hex")).toString().toLatin1(), p.command_ms);
        if (over()) {
            return outcome::cancelled;
        }
        const QByteArray wanted = item.value(QStringLiteral("resp_hex")).toString().toLatin1();
        if (reply != wanted) {
            TRACE_EXC << "preset reply differs" << reply << wanted;
            log(QStringLiteral("Ошибка при установке настроек"));
            return outcome::done;
        }
    }
    return outcome::go_on;
}

otc_sequence::outcome otc_sequence::apply_preset_on_demand() {
    if (items.isEmpty()) {
        log(QStringLiteral("Параметры настроек неактивны."));
        return outcome::done;
    }
    ensure_session();
    const outcome o = apply_preset();
    if (o != outcome::go_on) {
        return o;
    }
    bool ok = false;
    record(kStatusPreset, preset, &ok);
    if (!ok) {
        log(QStringLiteral("Ошибка записи на сервер"));
        return outcome::done;
    }
    return outcome::go_on;
}

otc_sequence::outcome otc_sequence::pulse_freq_blink() {
    // The pulse-output layout of the family.
    const bool single = (dev->hw_code == 0x13 && dev->hw_rev == 0x40) ||
                        (dev->hw_code == 0x19 && dev->hw_rev != 0x30 && dev->hw_rev != 0x31);
    tx_rx(single ? cmd::pulse_final_single_phase : cmd::pulse_final_three_phase, p.command_ms);
    if (over()) {
        return outcome::cancelled;
    }
    log(QStringLiteral("Импульсные выходы настроены"));
    // Single precision as the meter object gives it, compared in double.
    const double version = double(dev->getSoftwareVersionFloat());
    const QString freq = hooks.freq ? hooks.freq() : QString();
    if (version >= 5.11 && version < 6.0 && !freq.isEmpty()) {
        write_freq(freq);
        if (over()) {
            return outcome::cancelled;
        }
    }
    // Blinking events.
    if (version >= 6.07) {
        tx_rx(cmd::inspection::blinking_reset, p.command_ms);
        if (over()) {
            return outcome::cancelled;
        }
        log(QStringLiteral("Мигающие события сброшены"));
    }
    return outcome::go_on;
}

otc_sequence::outcome otc_sequence::complete() {
    uint32_t number = 0;
    if (!hooks.serial_read || !hooks.serial_read(&number)) {
        return over() ? outcome::cancelled : outcome::done;
    }
    if (over()) {
        return outcome::cancelled;
    }
    TRACE_EXC << "serial number" << number;
    if (number != dev->modem) {
        log(QStringLiteral("Номер модема %1 не соответсвует серийному номеру %2")
                .arg(dev->modem)
                .arg(number));
        return outcome::done;
    }
    // The pass counts only once the server holds it.
    const bool ok = server && await_blocking(server->set_devices_make_action(number, kStatusInspection, QString()));
    if (!ok) {
        log(QStringLiteral("Ошибка записи на сервер"));
        return outcome::done;
    }
    log(QStringLiteral("<b><font color='green' size=20>ОТК пройдено</font></b>"));
    passed.insert(dev->modem);
    emit signal_passed(passed_count());
    return outcome::disconnect;
}
