/*
 * Holds the name tables for module types and states and looks names up by the numbers a meter
 * reports. Both lookups check the number against the list's bounds, so an unexpected one gives a
 * fallback word instead of an invalid access. The tables are matched by position alone: reordering
 * or inserting an entry shifts the meaning of the numbers after it.
 */
#include "link/nbfi_state.h"

namespace {

// The states every module passes through; the lists differ only after these.
QStringList common_states(const QStringList& rest) {
    // These take state numbers 0 to 7, so the first entry of rest is state 8.
    return QStringList{QStringLiteral("отключён"),
                       QStringLiteral("сброс"),
                       QStringLiteral("таймаут"),
                       QStringLiteral("отсутствует"),
                       QStringLiteral("ошибка конфигурации"),
                       QStringLiteral("определение наличия модуля"),
                       QStringLiteral("в процессе конфигурации"),
                       QStringLiteral("сконфигурирован")} +
           rest;
}

}  // namespace

// A new type needs its state list at the same index in module_status.
const QStringList module_type{
    QStringLiteral("отключён"), QStringLiteral("RS485"), QStringLiteral("2G"),      QStringLiteral("2G NBFi"),
    QStringLiteral("NB-IoT"),   QStringLiteral("4G"),    QStringLiteral("4G NBFi"), QStringLiteral("NB-IOT"),
};

// "подлкючён" is the text the stations have always shown; kept letter for letter.
const QList<QStringList> module_status{
    QStringList(),
    QStringList(),
    common_states({QStringLiteral("подлкючён")}),
    common_states({QStringLiteral("проверка соединения")}),
    common_states({QStringLiteral("проверка соединения")}),
    common_states({QStringLiteral("подлкючён")}),
    common_states({QStringLiteral("проверка соединения")}),
    common_states({QStringLiteral("сконфигурирован нбфи"), QStringLiteral("сконфигурирован сервер"),
                   QStringLiteral("сконфигурирован клиент"), QStringLiteral("проверка соединения"),
                   QStringLiteral("проверка смс")}),
};

QString module_type_name(int index) {
    return index >= 0 && index < module_type.size() ? module_type.at(index) : QStringLiteral("неизвестный");
}

// For example, type 7 with state 9 is the second of its own names, "сконфигурирован сервер"; types
// 0 and 1 have empty lists, so no state of theirs has a name.
QString module_state_name(int type_index, int state_index) {
    const QStringList names =
        type_index >= 0 && type_index < module_status.size() ? module_status.at(type_index) : QStringList();
    return state_index >= 0 && state_index < names.size() ? names.at(state_index)
                                                          : QStringLiteral("неизвестное");
}
