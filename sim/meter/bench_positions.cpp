/*
 * Rebuilds a bench's meter list from its reference meters and numbered copies of one pattern
 * meter. The new list is built aside while names, modem numbers and links are collected in sets,
 * and each copy is checked against these before it joins. The config is written only after the
 * last position passes, so a failure leaves it unchanged.
 */
#include "sim/meter/bench_positions.h"

#include <QSet>

#include "sim/meter/bench_config.h"

bool bench_positions::expand(bench_config* config, int count, QString* error) {
    if (count < 1 || count > kMaxPositions) {
        *error = QStringLiteral("positions: a number from 1 to %1 is needed").arg(kMaxPositions);
        return false;
    }
    QVector<meter_options> references;
    const meter_options* pattern = nullptr;
    for (const meter_options& m : config->meters) {
        if (m.reference) {
            references.append(m);
        } else if (!pattern) {
            // Points into config->meters, so that list must stay untouched until the copies are
            // made. Later meters under calibration are dropped.
            pattern = &m;
        }
    }
    if (!pattern) {
        *error = QStringLiteral("positions: the bench has no meter under calibration to copy");
        return false;
    }
    QSet<QString> names;
    QSet<quint32> modems;
    QSet<QString> links;
    for (const meter_options& m : references) {
        names.insert(m.name);
        modems.insert(m.modem);
        if (!m.link.isEmpty()) {
            links.insert(m.link);
        }
    }
    QVector<meter_options> out = references;
    for (int k = 1; k <= count; ++k) {
        meter_options m = *pattern;
        if (k > 1) {
            m.name = QStringLiteral("%1-%2").arg(pattern->name).arg(k);
            m.modem = pattern->modem + quint32(k - 1);
            m.link = pattern->link.isEmpty() ? QString() : QStringLiteral("%1-%2").arg(pattern->link).arg(k);
            m.seed = pattern->seed + quint32(k - 1);
        }
        // Position 1 passes through here too, which bounds the pattern's number, so adding up to 7
        // cannot wrap. A pattern with 100 gives position 3 the number 102.
        if (m.modem == 0 || m.modem > 2147483647u || modems.contains(m.modem)) {
            *error = QStringLiteral(
                         "positions: position %1 would have the modem number %2, which is taken "
                         "or out of range")
                         .arg(k)
                         .arg(m.modem);
            return false;
        }
        // Empty links are left out, so several meters may have none.
        if (names.contains(m.name) || (!m.link.isEmpty() && links.contains(m.link))) {
            *error =
                QStringLiteral("positions: position %1 would have the name or link of another meter").arg(k);
            return false;
        }
        names.insert(m.name);
        modems.insert(m.modem);
        if (!m.link.isEmpty()) {
            links.insert(m.link);
        }
        out.append(m);
    }
    config->meters = out;
    return true;
}
