/*
 * Takes both default key texts from station_config, so they have a single source.
 */
#include "meter/meter_keys.h"

#include "config/station_config.h"

namespace meter_keys {

const char* const kDefaultUnlockHex = station_config::default_unlock_hex;
const char* const kDefaultRebootHex = station_config::default_reboot_hex;

}  // namespace meter_keys
