#pragma once

#include <QByteArray>
#include <QVariantMap>

// The two-byte values the meter firmware expects after "EF85" (unlock) and "EF82" (reboot
// confirmation). They are keys of the firmware, so they come from the station settings file
// ("meter_unlock_hex", "meter_reboot_hex"); the defaults are those of the command vocabulary.
namespace meter_keys {

// The defaults, for code that must not include the command vocabulary (the virtual meters).
extern const char* const kDefaultUnlockHex;
extern const char* const kDefaultRebootHex;

// Four hexadecimal digits from the settings, or the default when the key is missing or malformed.
QByteArray unlock_hex(const QVariantMap& settings);
QByteArray reboot_hex(const QVariantMap& settings);

}  // namespace meter_keys
