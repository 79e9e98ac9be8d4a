/*
 * Holds the two fixed lists that pair step numbers with the names shown to the operator, one for
 * calibration and one for inspection, and a lookup that works on either. The numbers come from the
 * enumerators of the sequences themselves, so a renumbered step keeps its name.
 */
#include "records/step_labels.h"

#include "calibration/calib_step.h"
#include "inspection/otc_sequence.h"

QList<QPair<int, QString>> step_labels::calibration() {
    using s = calib_step;
    // The order here is the order a view gets; the lookup by number does not depend on it.
    return {
        {int(s::start), QStringLiteral("Старт")},
        {int(s::check_reference), QStringLiteral("Проверка эталона")},
        {int(s::initial_calibration), QStringLiteral("Начальная калибровка")},
        {int(s::measure), QStringLiteral("Измерение")},
        {int(s::analyse), QStringLiteral("Анализ и коррекция")},
        {int(s::relay_test), QStringLiteral("Тест реле")},
        {int(s::radio_check), QStringLiteral("Проверка радио")},
        {int(s::module_test), QStringLiteral("Тест модуля")},
        {int(s::finish), QStringLiteral("Завершающие установки")},
    };
}

QList<QPair<int, QString>> step_labels::inspection() {
    using o = otc_sequence;
    return {
        {o::step_server_check, QStringLiteral("Проверка на сервере")},
        {o::step_preset, QStringLiteral("Применение настроек")},
        {o::step_permission, QStringLiteral("Разрешение ОТК")},
        {o::step_reboot, QStringLiteral("Перезагрузка")},
        {o::step_seal, QStringLiteral("Пломба")},
        {o::step_serial_dialog, QStringLiteral("Ввод номера")},
        {o::step_relay_open, QStringLiteral("Тест реле: отключение")},
        {o::step_relay_close, QStringLiteral("Тест реле: включение")},
        {o::step_outputs, QStringLiteral("Выходы и индикация")},
        {o::step_module, QStringLiteral("Модуль")},
        {o::step_serial, QStringLiteral("Серийный номер")},
    };
}

// Scans for the first entry with the number, so a number must be looked up in the list of its own
// sequence: with calibration(), int(calib_step::measure) gives "Измерение".
QString step_labels::of(const QList<QPair<int, QString>>& list, int number) {
    for (const auto& [n, name] : list) {
        if (n == number) {
            return name;
        }
    }
    return QString();
}
