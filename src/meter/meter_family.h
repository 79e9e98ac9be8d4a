#pragma once

#include <array>
#include <cstdint>

// What the hardware code and the hardware revision code of a meter decide in both stations: one row
// per hardware code, read with the revision where a rule depends on it. A code without a row gets the
// fall-through row of of(): the answers the stations give any meter they do not single out.
struct meter_family {
    enum class phases : uint8_t { unknown, single, three };

    // How a meter is calibrated: against a reference meter of one of the two groups, or against the
    // installation's fixed nominal values; none for a code without a family.
    enum class calibration : uint8_t { none, single_phase_reference, three_phase_reference, nominal_values };

    // What a calibration writes: one of the default records, a rewrite of the meter's own record
    // ("w" and "var" set to rewrite_constant()), or nothing.
    enum class record : uint8_t {
        none,
        single_phase_1,
        single_phase_2,
        single_phase_3,
        single_phase_4,
        three_phase_rev_40,
        three_phase_with_reference,
        three_phase_230v,
        three_phase_60v,
        rewrite_own,
    };

    enum flag : uint16_t {
        // The single-phase checks and corrections also take the second current (IB): the odd codes.
        second_current = 1 << 0,
        relay_tested = 1 << 1,
        // The operator types the serial number (calibration).
        serial_typed = 1 << 2,
        // The inspection waits for the terminal cover to be opened and closed.
        terminal_cover_seal = 1 << 3,
        // The inspection may watch the module instead of inspecting.
        module_watch = 1 << 4,
        // The self-calibration corrects the active powers, at revision 0x40 only.
        active_power_rev_40 = 1 << 5,
    };

    // The revisions a rule covers: none, every one, the listed ones, or every one but the listed.
    struct revisions {
        enum class kind : uint8_t { none, all, only, all_but };
        kind how = kind::none;
        std::array<int, 3> list{{-1, -1, -1}};

        static constexpr revisions all() { return {kind::all, {{-1, -1, -1}}}; }
        static constexpr revisions only(int a, int b = -1, int c = -1) { return {kind::only, {{a, b, c}}}; }
        static constexpr revisions all_but(int a, int b = -1, int c = -1) {
            return {kind::all_but, {{a, b, c}}};
        }
        bool contains(int revision) const;
    };

    // A write of the initial calibration: a fixed record, or a rewrite of the meter's own record with
    // rewrite_k as its "w" and "var", or (both empty) nothing.
    struct calib_write {
        const char* record = nullptr;
        unsigned rewrite_k = 0;
    };

    // The revision the newer meters of every family report.
    static constexpr int revision_40 = 0x40;
    // A phase current above this flows, below it none does (amperes).
    static constexpr float current_present_amps = 0.1f;
    // The nominal current of the self-calibration (amperes).
    static constexpr float nominal_amps = 5.0f;

    int code = 0;
    const char* name = "";
    phases phase = phases::unknown;
    calibration calibrated = calibration::none;
    // As a reference meter: the group of meters it fits (none: not a reference).
    calibration reference_for = calibration::none;
    // The nominal voltage of the self-calibration (volts).
    float nominal_volts = 230.0f;
    uint16_t flags = 0;
    // Single-phase: the revisions whose reactive power is shown and corrected and which start from
    // single-phase 1 (the "new" revisions).
    revisions reactive;
    // The revisions whose final pulse-output setting is the single-phase layout.
    revisions single_phase_pulse;
    // Single-phase: the initial record of the revisions outside `reactive`, and the record of a gross
    // mismatch (none: the corrections go on).
    record single_initial = record::single_phase_3;
    record single_gross = record::none;
    // Three-phase against a reference: the record of a gross mismatch at revisions other than 0x40
    // (at 0x40 every meter starts over from three_phase_rev_40).
    record three_phase_gross = record::none;
    // Self-calibration: the record of a gross mismatch at revision 0x40 and at the others.
    record self_gross_rev_40 = record::none;
    record self_gross = record::none;
    // Without the single-phase flag: the initial write at revision 0x40 and at the others.
    record initial_rev_40 = record::none;
    record initial = record::rewrite_own;

    // The row of a code; a code without one gets the fall-through row.
    static meter_family of(int code);
    // The row of a code the table lists; null for any other.
    static const meter_family* listed(int code);
    // The group a reference meter and a meter under calibration share (single_phase_reference or
    // three_phase_reference), none when they do not fit.
    static calibration reference_fit(int reference_code, int meter_code);
    // A revision whose high nibble is 3 reboots before its preparation (after the server forgets it).
    static bool reboots_before_preparation(int revision) { return (revision & 0xF0) == 0x30; }
    // Against a reference, revision 0x40 also has its reactive powers corrected.
    static bool three_phase_reactive_corrected(int revision) { return revision == revision_40; }
    // The text of a fixed record; null for none and rewrite_own.
    static const char* record_text(record r);

    bool has(flag f) const { return (flags & f) != 0; }
    // Calibrated against fixed nominal values, without a reference meter.
    bool self_calibrated() const { return calibrated == calibration::nominal_values; }
    // The "w" and "var" value of a rewrite of the meter's own record.
    unsigned rewrite_constant() const;

    bool reactive_single_phase(int revision) const { return reactive.contains(revision); }
    bool takes_single_phase_pulse(int revision) const { return single_phase_pulse.contains(revision); }
    bool self_active_power_corrected(int revision) const {
        return has(active_power_rev_40) && revision == revision_40;
    }
    // The initial calibration of step 4; single_phase: the flag the start set for the pair.
    calib_write initial_write(int revision, bool single_phase) const;
    // The default records of a gross mismatch in the three analyses; null: none is written.
    const char* single_phase_gross_record() const { return record_text(single_gross); }
    const char* three_phase_gross_record(int revision) const;
    const char* self_gross_record(int revision) const;
};
