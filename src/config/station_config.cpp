#include "config/station_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <cmath>

#include "logging/trace.h"

namespace {

void refused(const char* key, const char* expected) {
    TRACE_EXC << "settings key" << key << "ignored, the default is used: it is not" << expected;
}

void read_text(const QVariantMap& map, const char* key, QString* out) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid()) {
        return;
    }
    if (v.type() != QVariant::String) {
        refused(key, "text");
        return;
    }
    *out = v.toString();
}

// A JSON number, or text holding one, compared as an integer as the editor stores it.
void read_int(const QVariantMap& map, const char* key, int* out) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid()) {
        return;
    }
    bool ok = false;
    const int n = v.type() == QVariant::Bool ? 0 : v.toInt(&ok);
    if (!ok) {
        refused(key, "a whole number");
        return;
    }
    *out = n;
}

void read_float(const QVariantMap& map, const char* key, float* out) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid()) {
        return;
    }
    bool ok = false;
    const double d = v.type() == QVariant::Bool ? 0 : v.toDouble(&ok);
    if (!ok || !std::isfinite(d)) {
        refused(key, "a number");
        return;
    }
    *out = static_cast<float>(d);
}

// Whole milliseconds from 1 to max under the key, else fallback.
int read_ms(const QVariantMap& map, const char* key, int max, int fallback) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid()) {
        return fallback;
    }
    bool ok = false;
    const double ms = v.type() == QVariant::Bool ? 0 : v.toDouble(&ok);
    if (!ok || ms < station_config::min_timeout_ms || ms > max || std::floor(ms) != ms) {
        TRACE_EXC << qUtf8Printable(QStringLiteral("%1 not a number of milliseconds from %2 to %3, using")
                                        .arg(QLatin1String(key))
                                        .arg(station_config::min_timeout_ms)
                                        .arg(max))
                  << qUtf8Printable(fallback > 0 ? QString::number(fallback) : QStringLiteral("the default"));
        return fallback;
    }
    return static_cast<int>(ms);
}

int read_timeout(const QVariantMap& map) {
    return read_ms(map, "server_timeout_ms", station_config::max_timeout_ms,
                   station_config::default_timeout_ms);
}

// Whole days within the range, else the default.
int read_record_days(const QVariantMap& map) {
    const QVariant v = map.value(QStringLiteral("record_days"));
    if (!v.isValid()) {
        return station_config::default_record_days;
    }
    bool ok = false;
    const double days = v.type() == QVariant::Bool ? 0 : v.toDouble(&ok);
    if (!ok || days < station_config::min_record_days || days > station_config::max_record_days ||
        std::floor(days) != days) {
        TRACE_EXC << qUtf8Printable(QStringLiteral("record_days not a number of days from %1 to %2, using")
                                        .arg(station_config::min_record_days)
                                        .arg(station_config::max_record_days))
                  << station_config::default_record_days;
        return station_config::default_record_days;
    }
    return static_cast<int>(days);
}

// An address as written; a value that is not text becomes its JSON text, so that the access
// manager refuses it under its key instead of taking it for an absent one.
QString address_text(const QVariantMap& map, const char* key) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid() || v.type() == QVariant::String) {
        return v.toString();
    }
    const QJsonValue json = QJsonValue::fromVariant(v);
    if (json.isArray()) {
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    }
    if (json.isObject()) {
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    }
    if (json.isBool()) {
        return json.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    return QString::number(json.toDouble(), 'g', 17);
}

// Four hexadecimal digits, in upper case; a key that is absent or malformed keeps the default.
void read_key(const QVariantMap& map, const char* key, QByteArray* out) {
    if (!map.contains(QLatin1String(key))) {
        return;
    }
    const QString text = map.value(QLatin1String(key)).toString().trimmed();
    static const QRegularExpression four_hex(QStringLiteral("^[0-9A-Fa-f]{4}$"));
    if (!four_hex.match(text).hasMatch()) {
        TRACE_EXC << "settings key is not four hexadecimal digits, default used:" << key;
        return;
    }
    *out = text.toUpper().toLatin1();
}

}  // namespace

station_config station_config::from_map(const QVariantMap& map) {
    station_config c;

    read_text(map, "serial_1", &c.serial_1);
    read_text(map, "serial_2", &c.serial_2);
    const QVariant extra = map.value(QStringLiteral("extra_ports"));
    if (extra.isValid() && extra.type() != QVariant::List) {
        refused("extra_ports", "an array");
    }
    for (const QVariant& v : extra.toList()) {
        if (v.type() == QVariant::String && !v.toString().isEmpty()) {
            c.extra_ports << v.toString();
        }
    }
    const QVariant bs_id = map.value(QStringLiteral("bs_id"));
    if (bs_id.isValid()) {
        c.bs_id = bs_id.toString();
    }
    read_float(map, "ul_rssi", &c.ul_rssi);
    read_float(map, "dl_rssi", &c.dl_rssi);

    read_int(map, "module_type", &c.module_type);
    read_int(map, "module_auth", &c.module_auth);
    read_int(map, "module_ant", &c.module_ant);
    read_int(map, "module_sim", &c.module_sim);
    read_text(map, "module_apn", &c.module_apn);
    read_text(map, "module_login", &c.module_login);
    read_text(map, "module_pass", &c.module_pass);

    read_text(map, "set_settings", &c.set_settings);

    const QVariant users = map.value(QStringLiteral("users"));
    if (users.type() == QVariant::Map) {
        c.users = users.toMap().keys();  // a map's keys come in ascending order
    } else if (users.isValid()) {
        refused("users", "an object");
    }
    if (map.contains(QStringLiteral("last_user"))) {
        c.last_user = map.value(QStringLiteral("last_user")).toString();
    }
    if (map.contains(QStringLiteral("pass"))) {
        c.pass = map.value(QStringLiteral("pass")).toString();
    }

    c.server_url = address_text(map, "server_url");
    c.update_url = address_text(map, "update_url");
    c.telecom_url = address_text(map, "telecom_url");
    read_text(map, "ca_file", &c.ca_file);
    c.server_timeout_ms = read_timeout(map);
    c.server_deadline_ms = read_ms(map, "server_deadline_ms", station_config::max_deadline_ms, 0);
    c.record_days = read_record_days(map);

    read_key(map, "meter_unlock_hex", &c.meter_unlock_hex);
    read_key(map, "meter_reboot_hex", &c.meter_reboot_hex);
    return c;
}
