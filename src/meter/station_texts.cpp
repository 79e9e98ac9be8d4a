/*
 * Composes the stations' Russian texts from fixed wording and the values passed in. Builders that
 * take a log line append to it piece by piece and hand it back; the others return a finished
 * string. No state is kept, so the order of calls does not matter, and nothing is written out
 * here.
 */
#include "meter/station_texts.h"

#include <utility>

namespace {

// Shared by the type and state lines, which differ in the label. label and name become mark-up as
// they are; text goes in as meter text.
station_log_line module_line(station_log_line line, const QString& label, const QString& name,
                             const QString& text) {
    line.markup(label + QStringLiteral(": <b><font color='red'>") + name + QStringLiteral("</font></b> "))
        .meter_text(text);
    return line;
}

}  // namespace

station_log_line station_texts::meter_found(station_log_line line, const QString& hw_version,
                                            const QString& sw_version, quint32 modem) {
    // The calls append in reading order, so a piece of mark-up that opens a tag needs its closing
    // piece after the value. The modem number can sit in the mark-up because it is digits.
    line.markup(QStringLiteral("Счетчик найден HW:"))
        .meter_text(hw_version)
        .markup(QStringLiteral(" SW:<b><font color='red' size=20>"))
        .meter_text(sw_version)
        .markup(QStringLiteral("</font></b> ID:") + QString::number(modem));
    return line;
}

station_log_line station_texts::reference_found(station_log_line line, const QString& hw_version,
                                                const QString& sw_version, quint32 modem) {
    line.markup(QStringLiteral("Эталон найден HW:"))
        .meter_text(hw_version)
        .markup(QStringLiteral(" SW:"))
        .meter_text(sw_version)
        .markup(QStringLiteral(" ID:") + QString::number(modem));
    return line;
}

station_log_line station_texts::module_type_line(station_log_line line, const QString& name,
                                                 const QString& text) {
    // line is this function's own copy and is not used again, so it can be moved on.
    return module_line(std::move(line), QStringLiteral("Тип модуля"), name, text);
}

station_log_line station_texts::module_state_line(station_log_line line, const QString& name,
                                                  const QString& text) {
    return module_line(std::move(line), QStringLiteral("Состояние модуля"), name, text);
}

QString station_texts::module_type_markup(const QString& name, const QString& text) {
    // Both values go in with one arg call: a "%2" inside name is then left alone, where a second
    // call would replace it. Escaping covers text; name goes in as mark-up.
    return QStringLiteral("Тип модуля: <b><font color='red'>%1</font></b> %2")
        .arg(name, text.toHtmlEscaped());
}

QString station_texts::module_state_markup(const QString& name, const QString& text) {
    return QStringLiteral("Состояние модуля: <b><font color='red'>%1</font></b> %2")
        .arg(name, text.toHtmlEscaped());
}

QString station_texts::module_mode_line(const QString& type, int sim, int ant, int auth) {
    // Any non-zero choice counts as the second one, here and for ant and auth below.
    const QString sim_text = sim == 0 ? QStringLiteral("деражтель") : QStringLiteral("микросхема");
    if (type == QLatin1String("4G")) {
        return QStringLiteral("Режим модуля: Сим карта - %1; Антенна - %2; Аутентификация - %3")
            .arg(sim_text, ant == 0 ? QStringLiteral("внутренняя") : QStringLiteral("внешняя"),
                 auth == 0 ? QStringLiteral("PAP") : QStringLiteral("CHAP"));
    }
    // ant and auth are ignored for this type.
    if (type == QLatin1String("2G")) {
        return QStringLiteral("Режим модуля: Сим карта - %1;").arg(sim_text);
    }
    return QString();
}

QString station_texts::apn_check(const QString& apn) {
    return apn.isEmpty() ? QStringLiteral("Поле APN настроек модуля должно быть обязательно заполнено.")
                         : QString();
}

QString station_texts::relay_test() {
    return QStringLiteral("Тест реле");
}

QString station_texts::relay_ok() {
    return QStringLiteral("Реле в норме");
}

QString station_texts::current_with_relay_open(char phase) {
    return QStringLiteral("Наличие тока фазы %1 при отключенном реле").arg(QLatin1Char(phase));
}

QString station_texts::no_current_with_relay_closed() {
    return QStringLiteral("Отсутствие тока фазы A при включенном реле");
}

QString station_texts::relay_not_opened() {
    return QStringLiteral("Ошибка отключения реле");
}

QString station_texts::relay_not_closed() {
    return QStringLiteral("Ошибка включения реле");
}

QString station_texts::serial_mismatch(quint32 modem, quint32 serial) {
    // Chained calls fill the lowest marker first, modem into %1 and serial into %2; digits cannot
    // bring in a new marker.
    return QStringLiteral("Номер модема %1 не соответсвует серийному номеру %2").arg(modem).arg(serial);
}
