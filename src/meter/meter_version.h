#pragma once

#include <QString>

// Software versions as the meters report them ("0.0.5.11"), compared in hundredths of the last two
// parts: 0.0.5.11 is 511, 0.0.6.7 and 0.0.6.07 are 607. Both stations compare through here.
namespace meter_version {

// The first software that needs the unlock before its calibration is written, and the first whose
// display frequency the inspection sets.
inline constexpr int needs_unlock = 511;
inline constexpr int display_frequency_from = 511;
// The first software whose display frequency the inspection no longer sets.
inline constexpr int display_frequency_until = 600;
// The first software with the new display register.
inline constexpr int new_display_register = 507;
// The first software with the gain modes and the radio status record ("EF4A").
inline constexpr int gain_modes = 603;
inline constexpr int radio_status_record = 603;
// The first software whose blinking events the inspection resets.
inline constexpr int blinking_reset = 607;

// 100 * third part + fourth part, each read as a decimal number (0 when it is not one); 0 unless the
// text has exactly four parts.
int hundredths(const QString& text);
bool at_least(const QString& text, int version_hundredths);

}  // namespace meter_version
