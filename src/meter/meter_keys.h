#pragma once

// The two-byte values the meter firmware expects after "EF85" (unlock) and "EF82" (reboot
// confirmation). They are keys of the firmware, so they come from the station settings file
// ("meter_unlock_hex", "meter_reboot_hex", read by station_config); the defaults are the settings'.
namespace meter_keys {

// The defaults, for code that must not include the command vocabulary (the virtual meters).
extern const char* const kDefaultUnlockHex;
extern const char* const kDefaultRebootHex;

}  // namespace meter_keys
