#pragma once

// What the hardware code, the hardware revision and the software version of a meter decide in the
// inspection, in one place.
namespace otc_family {

// The module watch is offered to these codes only.
inline bool has_module_watch(int hw_code) {
    return hw_code == 0x13 || hw_code == 0x31 || hw_code == 0x32;
}

// The terminal-cover seal is walked through on this code only.
inline bool has_terminal_cover_seal(int hw_code) {
    return hw_code == 0x39;
}

// Codes with bit 1 clear have a load relay to test, and so has 0x13.
inline bool has_relay_test(int hw_code) {
    return (hw_code & 0x02) == 0 || hw_code == 0x13;
}

// The final pulse-output layout: the single-phase one for these, the three-phase one for the rest.
inline bool takes_single_phase_pulse(int hw_code, int hw_rev) {
    return (hw_code == 0x13 && hw_rev == 0x40) || (hw_code == 0x19 && hw_rev != 0x30 && hw_rev != 0x31);
}

// Software versions as the meter object gives them (single precision, 0.0.5.11 is 5.11), compared in
// double: a version of exactly 5.11 is 5.11 or later.
inline bool version_at_least(float version, double than) {
    return double(version) >= than;
}

// The display frequency is set from 5.11 up to below 6.0.
inline bool sets_display_frequency(float version) {
    return version_at_least(version, 5.11) && !version_at_least(version, 6.0);
}

// The blinking events are reset from 6.07 on.
inline bool resets_blinking_events(float version) {
    return version_at_least(version, 6.07);
}

}  // namespace otc_family
