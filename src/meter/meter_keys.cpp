#include "meter/meter_keys.h"

#include <QRegularExpression>

#include "logging/trace.h"
#include "meter/meter_commands.h"

namespace {

QByteArray key_from(const QVariantMap& settings, const char* name, const char* fallback) {
    if (!settings.contains(QLatin1String(name))) {
        return fallback;
    }
    const QString text = settings.value(QLatin1String(name)).toString().trimmed();
    static const QRegularExpression four_hex(QStringLiteral("^[0-9A-Fa-f]{4}$"));
    if (!four_hex.match(text).hasMatch()) {
        TRACE_EXC << "settings key is not four hexadecimal digits, default used:" << name;
        return fallback;
    }
    return text.toUpper().toLatin1();
}

}  // namespace

namespace meter_keys {

const char* const kDefaultUnlockHex = meter_commands::default_unlock_key;
const char* const kDefaultRebootHex = meter_commands::default_reboot_key;

QByteArray unlock_hex(const QVariantMap& settings) {
    return key_from(settings, "meter_unlock_hex", meter_commands::default_unlock_key);
}

QByteArray reboot_hex(const QVariantMap& settings) {
    return key_from(settings, "meter_reboot_hex", meter_commands::default_reboot_key);
}

}  // namespace meter_keys
