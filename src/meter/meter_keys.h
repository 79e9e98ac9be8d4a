#pragma once

#include <QByteArray>
#include <QVariantMap>

// The two-byte values the meter firmware expects after "EF85" (unlock) and "EF82" (reboot
// confirmation). They are keys of the firmware, so they come from the station settings file
// ("meter_unlock_hex", "meter_reboot_hex"); the defaults below match the meters on the line.
namespace meter_keys {

inline constexpr char kDefaultUnlockHex[] = "A5C3";
inline constexpr char kDefaultRebootHex[] = "5AA5";

// Four hexadecimal digits from the settings, or the default when the key is missing or malformed.
QByteArray unlock_hex(const QVariantMap& settings);
QByteArray reboot_hex(const QVariantMap& settings);

}  // namespace meter_keys
