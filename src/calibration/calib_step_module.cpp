// Step 10: the meter's communication module is polled until it reports itself configured with the
// settings of the connection panel.

#include <QStringList>

#include "async/wait_for_event.h"
#include "calibration/calib_sequence.h"
#include "link/nbfi_state.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

namespace {

const QString configured = QStringLiteral("сконфигурирован");

// Type and state replies: EF 4x, the number, then the module's own text.
constexpr int min_module_reply = 4;
constexpr int number_at = 2;
constexpr int text_at = 3;

QString type_name(int index) {
    return index < module_type.size() ? module_type.at(index) : QStringLiteral("неизвестный");
}

QString state_name(int type_index, int index) {
    const QStringList names =
        type_index < module_status.size() ? module_status.at(type_index) : QStringList();
    return index < names.size() ? names.at(index) : QStringLiteral("неизвестное");
}

// What the operator chose for the SIM, antenna and authentication, for the module types that have them.
QString mode_line(const module_settings& m) {
    const QString sim = m.sim == 0 ? QStringLiteral("деражтель") : QStringLiteral("микросхема");
    if (m.type == QLatin1String("4G")) {
        return QStringLiteral("Режим модуля: Сим карта - %1; Антенна - %2; Аутентификация - %3")
            .arg(sim, m.ant == 0 ? QStringLiteral("внутренняя") : QStringLiteral("внешняя"),
                 m.auth == 0 ? QStringLiteral("PAP") : QStringLiteral("CHAP"));
    }
    if (m.type == QLatin1String("2G")) {
        return QStringLiteral("Режим модуля: Сим карта - %1;").arg(sim);
    }
    return QString();
}

}  // namespace

step_task<step_exit> calib_sequence::step_module_test() {
    namespace cmd = meter_commands;
    device_calib* dev = get_other();
    const module_settings m = module_source ? module_source() : module_settings();
    if (!m.enabled) {
        co_return to(calib_step::finish);
    }
    if (m.apn.isEmpty()) {
        log(dev, QStringLiteral("Поле APN настроек модуля должно быть обязательно заполнено."));
        // The sequence stays here until the operator connects again.
        co_return step_exit::finish();
    }
    if (!dev) {
        co_return to(calib_step::search);
    }
    log(dev, QStringLiteral("Тест модуля"));
    dev->clear_d();

    // The last type and state seen: name and the module's own text.
    QString type_seen, type_text, state_seen, state_text;
    bool type_known = false;
    bool state_known = false;
    const auto entry = [this, dev](const QString& label, const QString& name, const QString& text) {
        station_log_line l = line_for(dev);
        l.markup(label + QStringLiteral(": <b><font color='red'>") + name + QStringLiteral("</font></b> "))
            .meter_text(text);
        return l;
    };
    int unanswered = 0;
    // Ends on the configured state or on a meter that stopped answering; a stop ends it in its waits.
    while (state_seen != configured) {
        const QByteArray type = QByteArray::fromHex(co_await dev->request(cmd::module_type, p.command_ms));
        int type_index = 0;
        if (type.size() >= min_module_reply) {
            type_index = static_cast<uint8_t>(type[number_at]);
            type_seen = type_name(type_index);
            type_text = QString::fromUtf8(type.mid(text_at));
            type_known = true;
            log(entry(QStringLiteral("Тип модуля"), type_seen, type_text).view_only());
        }
        const QByteArray state = QByteArray::fromHex(co_await dev->request(cmd::module_state, p.command_ms));
        if (state.size() >= min_module_reply) {
            state_seen = state_name(type_index, static_cast<uint8_t>(state[number_at]));
            state_text = QString::fromUtf8(state.mid(text_at));
            state_known = true;
            log(entry(QStringLiteral("Состояние модуля"), state_seen, state_text).view_only());
        }
        unanswered = (type.isEmpty() && state.isEmpty()) ? unanswered + 1 : 0;
        if (unanswered >= p.module_silent_polls) {
            log(dev, QStringLiteral("Связь со счетчиком потеряна"));
            co_return to(calib_step::stop);
        }
        co_await pause_for(scope(), p.module_poll_pause_ms);
    }

    if (module_store) {
        module_store();
    }
    // The last lines seen, now also for the server.
    log(type_known ? entry(QStringLiteral("Тип модуля"), type_seen, type_text) : line_for(dev));
    log(state_known ? entry(QStringLiteral("Состояние модуля"), state_seen, state_text) : line_for(dev));
    log(dev, mode_line(m));
    co_return to(calib_step::finish);
}
