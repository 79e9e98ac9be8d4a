// Module settings, display frequency, the module check of the inspection and the two watch modes.
#include <QDateTime>

#include "inspection/otc_sequence.h"
#include "link/nbfi_state.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "server/web_nam.h"

namespace {

namespace cmd = meter_commands;

constexpr int kStatusFree = 0;

QString bits_text(quint16 w) {
    QStringList out;
    for (int bit = 15; bit >= 0; --bit) {
        out << ((w >> bit) & 1 ? QStringLiteral("1") : QStringLiteral("0"));
    }
    return out.join(QStringLiteral("   "));
}

}  // namespace

bool otc_sequence::typed_value(const QByteArray& reply, uint32_t* value) {
    const QByteArray rest = reply.mid(4);
    if (rest.isEmpty()) {
        return false;
    }
    const auto at = [&rest](int i) { return i < rest.size() ? uint32_t(quint8(rest[i])) : 0u; };
    switch (quint8(rest[0])) {
        case 5:
        case 6:
            *value = (at(1) << 24) | (at(2) << 16) | (at(3) << 8) | at(4);
            break;
        case 15:
        case 17:
            *value = at(1);
            break;
        case 16:
        case 18:
            *value = (at(1) << 8) | at(2);
            break;
        default:
            *value = 0;
            break;
    }
    return true;
}

bool otc_sequence::module_reply(const QByteArray& reply, int* index, QString* text) {
    if (reply.size() <= 3) {
        return false;
    }
    *index = quint8(reply[2]);
    *text = QString::fromUtf8(reply.mid(3));
    return true;
}

bool otc_sequence::set_module(const module_settings& m) {
    tx_rx(cmd::module_mode(m.sim, m.ant, m.auth), p.command_ms);
    const QByteArray settings = cmd::inspection::module_settings_any(m.type, m.apn, m.login, m.pass);
    if (over() || settings.isEmpty()) {
        return false;
    }
    const QByteArray reply = tx_rx(settings, p.command_ms);
    if (over()) {
        return false;
    }
    if (reply.isEmpty()) {
        log_view(QStringLiteral(
                     "Настройки модуля <b><font color='red'>%1 не применены</font></b>: нет ответа счетчика")
                     .arg(m.type));
        return false;
    }
    log_view(QStringLiteral("Настройки модуля <b><font color='red'>%1 применены</font></b>").arg(m.type));
    return true;
}

void otc_sequence::config_module_on_demand() {
    const module_settings m = hooks.module ? hooks.module() : module_settings();
    if (!m.enabled) {
        log(QStringLiteral("Параметры модуля неактивны."));
        return;
    }
    if (m.apn.isEmpty()) {
        log(QStringLiteral("Поле APN настроек модуля должно быть обязательно заполнено."));
        return;
    }
    ensure_session();
    set_module(m);
    if (hooks.store_module) {
        hooks.store_module();
    }
}

bool otc_sequence::write_freq(const QString& freq) {
    const char* command = nullptr;
    if (freq == QLatin1String("448")) {
        command = cmd::inspection::freq_448;
    } else if (freq == QLatin1String("433")) {
        command = cmd::inspection::freq_433;
    } else {
        return false;
    }
    // Recorded only when the meter took it.
    const QByteArray reply = tx_rx(command, p.command_ms);
    if (over()) {
        return false;
    }
    if (reply.isEmpty()) {
        log_view(QStringLiteral("Настройки частоты дисплея <b><font color='red'>%1 не применены</font></b>: "
                                "нет ответа счетчика")
                     .arg(freq));
        return false;
    }
    log_view(
        QStringLiteral("Настройки частоты дисплея <b><font color='red'>%1 применены</font></b>").arg(freq));
    record(kStatusFree, QStringLiteral("Частота отправки на дисплей сконфигурирована на %1МГц").arg(freq));
    return true;
}

otc_sequence::outcome otc_sequence::query_module(QString* type_line, QString* state_line,
                                                 QString* state_name) {
    int type = 0;
    int state = 0;
    QString text;
    const QByteArray type_reply = QByteArray::fromHex(tx_rx(cmd::module_type, p.command_ms));
    if (over()) {
        return outcome::cancelled;
    }
    if (module_reply(type_reply, &type, &text)) {
        const QString name = type < module_type.size() ? module_type.at(type) : QStringLiteral("неизвестный");
        *type_line = QStringLiteral("Тип модуля: <b><font color='red'>%1</font></b> %2")
                         .arg(name, text.toHtmlEscaped());
        log_view(*type_line);
    } else {
        type = 0;
    }
    const QByteArray state_reply = QByteArray::fromHex(tx_rx(cmd::module_state, p.command_ms));
    if (over()) {
        return outcome::cancelled;
    }
    if (module_reply(state_reply, &state, &text)) {
        const QStringList names = type < module_status.size() ? module_status.at(type) : QStringList();
        *state_name = state < names.size() ? names.at(state) : QStringLiteral("неизвестное");
        *state_line = QStringLiteral("Состояние модуля: <b><font color='red'>%1</font></b> %2")
                          .arg(*state_name, text.toHtmlEscaped());
        log_view(*state_line);
    }
    return outcome::go_on;
}

otc_sequence::outcome otc_sequence::module_step() {
    const module_settings m = hooks.module ? hooks.module() : module_settings();
    if (!m.enabled) {
        return outcome::go_on;
    }
    if (m.apn.isEmpty()) {
        log(QStringLiteral("Поле APN настроек модуля должно быть обязательно заполнено."));
        return outcome::done;
    }
    log(QStringLiteral("Тест модуля"));
    if (m.ant_test || m.sim_test) {
        module_settings other = m;
        if (m.ant_test) {
            other.ant = other.ant == 1 ? 0 : 1;
        }
        if (m.sim_test) {
            other.sim = other.sim == 1 ? 0 : 1;
        }
        const outcome o = module_check(other);
        if (o != outcome::go_on) {
            return o;
        }
    }
    return module_check(m);
}

otc_sequence::outcome otc_sequence::module_check(const module_settings& m) {
    dev->clear_d();
    set_module(m);
    dev->clear_d();
    if (over()) {
        return outcome::cancelled;
    }
    running = true;
    for (;;) {
        QString type_line;
        QString state_line;
        QString state_name;
        const outcome o = query_module(&type_line, &state_line, &state_name);
        if (o != outcome::go_on || !pause(p.poll_ms)) {
            log(QStringLiteral("Проверка модуля прервана"));
            return outcome::done;
        }
        if (state_name.contains(QStringLiteral("сконфигурирован"))) {
            if (hooks.store_module) {
                hooks.store_module();
            }
            QString mode;
            const QString sim = m.sim != 0 ? QStringLiteral("микросхема") : QStringLiteral("деражтель");
            if (m.type == QLatin1String("4G")) {
                mode = QStringLiteral("Режим модуля: Сим карта - %1; Антенна - %2; Аутентификация - %3")
                           .arg(sim, m.ant != 0 ? QStringLiteral("внешняя") : QStringLiteral("внутренняя"),
                                m.auth != 0 ? QStringLiteral("CHAP") : QStringLiteral("PAP"));
            } else if (m.type == QLatin1String("2G")) {
                mode = QStringLiteral("Режим модуля: Сим карта - %1;").arg(sim);
            }
            for (const QString& t : {type_line, state_line, mode}) {
                log(t);
            }
            for (const QString& t : {type_line, state_line, mode}) {
                record(kStatusFree, station_log_line::without_markup(t));
            }
            return outcome::go_on;
        }
        if (!running) {
            log(QStringLiteral("Проверка модуля прервана"));
            return outcome::done;
        }
    }
}

otc_sequence::outcome otc_sequence::module_watch() {
    log(QStringLiteral("Тест модуля"));
    dev->clear_d();
    running = true;
    for (;;) {
        QString type_line;
        QString state_line;
        QString state_name;
        if (query_module(&type_line, &state_line, &state_name) != outcome::go_on || !pause(p.poll_ms) ||
            !running) {
            return outcome::done;
        }
    }
}

otc_sequence::outcome otc_sequence::telesignal_watch() {
    running = true;
    quint16 previous[4] = {0, 0, 0, 1};
    QString header;
    for (int n = 1; n <= 16; ++n) {
        header += QStringLiteral("%1&nbsp;").arg(n, 2, 10, QLatin1Char('_'));
    }
    header.replace(QLatin1Char('_'), QStringLiteral("&nbsp;"));
    for (;;) {
        quint16 w[4] = {0, 0, 0, 0};
        const char* const registers[] = {cmd::inspection::telesignal_0, cmd::inspection::telesignal_1};
        QByteArray replies[2];
        for (size_t r = 0; r < 2; ++r) {
            replies[r] = tx_rx(registers[r], p.command_ms);
            if (over()) {
                return outcome::done;
            }
            uint32_t value = 0;
            if (typed_value(QByteArray::fromHex(replies[r]), &value)) {
                w[2 * r] = quint16(value >> 16);
                w[2 * r + 1] = quint16(value & 0xFFFF);
            }
        }
        TRACE_EXC << "telesignal" << replies[0] << replies[1];
        TRACE_EXC << bits_text(w[0]) << bits_text(w[1]) << bits_text(w[2]) << bits_text(w[3]);
        if (w[0] != previous[0] || w[1] != previous[1] || w[2] != previous[2] || w[3] != previous[3]) {
            log_view(QString());
            log_view(header);
            for (int i = 0; i < 4; ++i) {
                QString row;
                for (int bit = 0; bit < 16; ++bit) {
                    row +=
                        (w[i] >> bit) & 1
                            ? QStringLiteral("<span style='background-color: #FFAF00'>&nbsp;1&nbsp;</span>")
                            : QStringLiteral("&nbsp;0&nbsp;");
                }
                log_view(row);
                previous[i] = w[i];
            }
        }
        if (!pause(p.poll_ms) || !running) {
            return outcome::done;
        }
    }
}
