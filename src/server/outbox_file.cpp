/*
 * Turns the bytes of an outbox into entries, all or nothing. Each array element is checked for
 * type and range before it is converted, and the caller's list is filled only after the last
 * element has passed.
 */
#include "server/outbox_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>

#include "config/json_strict.h"

namespace {

const QString key_lines = QStringLiteral("lines");
const QString key_modem = QStringLiteral("modem_id");
const QString key_log = QStringLiteral("log");
const QString key_time = QStringLiteral("time");

bool whole_number_in(const QJsonValue& v, double low, double high) {
    if (!v.isDouble()) {
        return false;
    }
    // JSON numbers arrive as doubles, so 3.5 has to be refused here, before a cast would silently
    // make it 3.
    const double d = v.toDouble();
    return d >= low && d <= high && std::floor(d) == d;
}

}  // namespace

namespace outbox_file {

bool parse(const QByteArray& bytes, QList<entry>* entries, QString* why) {
    entries->clear();
    const QJsonDocument doc = json_strict::parse(bytes);
    if (!doc.isObject() || !doc.object().value(key_lines).isArray()) {
        *why = QStringLiteral("not an object with a \"lines\" array");
        return false;
    }
    // Collected apart, so that a bad line after good ones still leaves *entries empty.
    QList<entry> kept;
    const QJsonArray stored = doc.object().value(key_lines).toArray();
    for (const QJsonValue& v : stored) {
        const QJsonObject o = v.toObject();
        const QJsonValue time = o.value(key_time);
        // The largest time is the largest whole number a double holds exactly.
        if (!v.isObject() || !whole_number_in(o.value(key_modem), 0, 4294967295.0) ||
            !o.value(key_log).isString() ||
            (!time.isUndefined() && !whole_number_in(time, 0, 9007199254740991.0))) {
            *why = QStringLiteral("a line without a modem number or a text");
            return false;
        }
        kept.append({static_cast<quint32>(o.value(key_modem).toDouble()), o.value(key_log).toString(),
                     static_cast<qint64>(time.toDouble())});
    }
    *entries = kept;
    return true;
}

}  // namespace outbox_file
