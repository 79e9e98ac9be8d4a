#include "meter/meter_family.h"

#include "meter/meter_commands.h"

namespace {

using phases = meter_family::phases;
using revs = meter_family::revisions;
using rec = meter_family::record;

constexpr auto single = phases::single;
constexpr auto three = phases::three;
constexpr auto none = meter_family::calibration::none;
constexpr auto with_single = meter_family::calibration::single_phase_reference;
constexpr auto with_three = meter_family::calibration::three_phase_reference;
constexpr auto nominal = meter_family::calibration::nominal_values;

constexpr uint16_t second = meter_family::second_current;
constexpr uint16_t relay = meter_family::relay_tested;
constexpr uint16_t serial = meter_family::serial_typed;
constexpr uint16_t seal = meter_family::terminal_cover_seal;
constexpr uint16_t watch = meter_family::module_watch;
constexpr uint16_t active = meter_family::active_power_rev_40;

constexpr revs no_rev{};
constexpr rec sp1 = rec::single_phase_1;
constexpr rec sp2 = rec::single_phase_2;
constexpr rec sp3 = rec::single_phase_3;
constexpr rec sp4 = rec::single_phase_4;
constexpr rec r40 = rec::three_phase_rev_40;
constexpr rec ref = rec::three_phase_with_reference;
constexpr rec v230 = rec::three_phase_230v;
constexpr rec v60 = rec::three_phase_60v;
constexpr rec own = rec::rewrite_own;
constexpr rec no = rec::none;

// One row per hardware code. First line: code, name, phases, how it is calibrated, which meters it is
// the reference of, nominal voltage, flags. Second line: the revisions of the single-phase reactive
// rules and of the single-phase pulse layout, then the records: single-phase initial (outside the
// reactive revisions) and gross mismatch; three-phase gross mismatch (revisions other than 0x40);
// self-calibration gross mismatch at 0x40 and at other revisions; initial write without the
// single-phase flag at 0x40 and at other revisions. A cell that a family's own steps never ask holds
// the fall-through answer, so that every question gives what the stations gave before the table.
// clang-format off
const meter_family families[] = {
//   code  name                            phases  calibrated   reference    volts flags
//   reactive                      single-phase pulse         single     three  self        initial
//                                                            init gross gross  0x40  other 0x40 other
    {0x10, "single-phase",                 single, with_single, with_single, 230,  relay,
     no_rev,                       no_rev,                    sp3, no,   no,    no,   no,   no,  own},
    {0x11, "single-phase, second current", single, with_single, with_single, 230,  relay | second,
     no_rev,                       no_rev,                    sp3, sp4,  no,    no,   no,   no,  own},
    {0x13, "single-phase, reactive",       single, with_single, none,        230,  relay | second | watch,
     revs::all(),                  revs::only(0x40),          sp1, no,   no,    no,   no,   no,  own},
    {0x19, "single-phase, serial number",  single, with_single, none,        230,  relay | second | serial,
     revs::only(0x30, 0x31, 0x40), revs::all_but(0x30, 0x31), sp2, sp2,  no,    no,   no,   no,  own},
    {0x31, "three-phase",                  three,  with_three,  with_three,  230,  relay | second | watch,
     no_rev,                       no_rev,                    sp3, no,   ref,   no,   no,   r40, own},
    {0x34, "three-phase",                  three,  with_three,  none,        230,  relay,
     no_rev,                       no_rev,                    sp3, no,   no,    no,   no,   r40, r40},
    {0x39, "three-phase, cover seal",      three,  with_three,  none,        230,  relay | second | seal,
     no_rev,                       no_rev,                    sp3, no,   ref,   no,   no,   r40, own},
    {0x32, "three-phase, 230 V nominal",   three,  nominal,     with_three,  230,  watch | active,
     no_rev,                       no_rev,                    sp3, no,   no,    v230, v230, no,  own},
    {0x33, "three-phase, 60 V nominal",    three,  nominal,     none,        60,   second | active,
     no_rev,                       no_rev,                    sp3, no,   no,    no,   v60,  no,  own},
    {0x36, "three-phase, 230 V nominal",   three,  nominal,     none,        230,  0,
     no_rev,                       no_rev,                    sp3, no,   no,    v230, v230, no,  own},
};
// clang-format on

}  // namespace

bool meter_family::revisions::contains(int revision) const {
    bool listed = false;
    for (int r : list) {
        listed = listed || (r >= 0 && r == revision);
    }
    switch (how) {
        case kind::all:
            return true;
        case kind::only:
            return listed;
        case kind::all_but:
            return !listed;
        case kind::none:
            break;
    }
    return false;
}

const meter_family* meter_family::listed(int code) {
    for (const meter_family& f : families) {
        if (f.code == code) {
            return &f;
        }
    }
    return nullptr;
}

meter_family meter_family::of(int code) {
    if (const meter_family* f = listed(code)) {
        return *f;
    }
    // What the stations do with a code they do not single out: the relay of a code with bit 1 clear
    // is tested, and an odd code counts as measuring a second current.
    meter_family f;
    f.code = code;
    f.flags = uint16_t(((code & 0x02) == 0 ? relay : 0) | ((code & 0x01) != 0 ? second : 0));
    return f;
}

meter_family::calibration meter_family::reference_fit(int reference_code, int meter_code) {
    const calibration group = of(reference_code).reference_for;
    return group != calibration::none && of(meter_code).calibrated == group ? group : calibration::none;
}

const char* meter_family::record_text(record r) {
    namespace records = meter_commands::records;
    switch (r) {
        case record::single_phase_1:
            return records::single_phase_1;
        case record::single_phase_2:
            return records::single_phase_2;
        case record::single_phase_3:
            return records::single_phase_3;
        case record::single_phase_4:
            return records::single_phase_4;
        case record::three_phase_rev_40:
            return records::three_phase_rev_40;
        case record::three_phase_with_reference:
            return records::three_phase_with_reference;
        case record::three_phase_230v:
            return records::three_phase_230v;
        case record::three_phase_60v:
            return records::three_phase_60v;
        case record::none:
        case record::rewrite_own:
            break;
    }
    return nullptr;
}

unsigned meter_family::rewrite_constant() const {
    // The "w" and "var" of the 60 V record and of the record with reference.
    return nominal_volts == 60.0f ? meter_commands::rewrite_constant_60v : meter_commands::rewrite_constant;
}

meter_family::calib_write meter_family::initial_write(int revision, bool single_phase) const {
    const record r = single_phase
                         ? (reactive_single_phase(revision) ? record::single_phase_1 : single_initial)
                         : (revision == revision_40 ? initial_rev_40 : initial);
    calib_write w;
    if (r == record::rewrite_own) {
        w.rewrite_k = rewrite_constant();
    } else {
        w.record = record_text(r);
    }
    return w;
}

const char* meter_family::three_phase_gross_record(int revision) const {
    return record_text(revision == revision_40 ? record::three_phase_rev_40 : three_phase_gross);
}

const char* meter_family::self_gross_record(int revision) const {
    return record_text(revision == revision_40 ? self_gross_rev_40 : self_gross);
}
