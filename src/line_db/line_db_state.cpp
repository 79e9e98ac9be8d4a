/*
 * Turns the forwarder's state into one Russian status line, adding the waiting count to two of the
 * four texts.
 */
#include "line_db/line_db_state.h"

QString line_db_state::text() const {
    switch (what) {
        case kind::connecting:
            return QStringLiteral("БД линии: подключение");
        case kind::forwarded:
            return QStringLiteral("БД линии: все прогоны переданы");
        case kind::waiting:
            return QStringLiteral("БД линии: ждут передачи %1").arg(waiting);
        case kind::error:
            return QStringLiteral("БД линии: ошибка: %1 (ждут передачи %2)").arg(reason).arg(waiting);
    }
    // Reached only if what holds no enumerator's value.
    return {};
}
