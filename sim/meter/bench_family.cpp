/*
 * Holds two constant tables, hardware codes with their traits and named calibration records as
 * hexadecimal text, and answers lookups in them. nominal_record() joins the two: the code of an
 * entry, for some codes together with the revision, selects a record name, and default_record()
 * decodes the text under that name. Both lookups scan from the start, and a miss gives null or an
 * empty array.
 */
#include "sim/meter/bench_family.h"

namespace {

// The name is the lookup key of default_record(); the text is decoded anew on each lookup.
struct record_text {
    const char* name;
    const char* hex;
};

// The default records of the calibration station, byte for byte.
const record_text kRecords[] = {
    {"single_phase_1",
     "EF09004AEA5000811731D6EA73110001AEC8DC01FF4A672E74073300EA7311008100F9FD1000000000000000000000000000"
     "0000001100000000000000000000000000000000"},
    {"single_phase_2", "EF0900B073290088AB3300EA731100EA73110001548F6F0088AB3300EA731100EA731100"},
    {"single_phase_3", "EF09004AEA500074073300EA731100EA73110001164D210074073300EA731100EA731100"},
    {"single_phase_4", "EF09006E2050000A523300EA731100EA73110001495521000A523300EA731100EA731100"},
    {"three_phase_rev40",
     "EF090050FF9E00A075BCFE01000000000000000150FF9E00A075BCFE01000000000000000250FF9E00A075BCFE0100000000"
     "000000036620F3FE000000000000000000000000"},
    {"three_phase_reference",
     "EF09007076F70FD400F50F6CE71B006CE71B0001A24BF70F9D4BF60F6CE71B006CE71B0002A871F70FC3A7F50F6CE71B006C"
     "E71B00031FEFF60F000000006CE71B006CE71B00"},
    {"three_phase_230",
     "EF0900C13DF50F6861F30F6CE71B006CE71B0001FDF9F40FEDE3F20F6CE71B006CE71B00028E5BF50FB7EDF20F6CE71B006C"
     "E71B00031FEFF60F000000000000000000000000"},
    {"three_phase_60",
     "EF0900B9B1F70F136D9D0F9DEF1B009DEF1B00010875F70F97269D0F9DEF1B009DEF1B0002A695F70F5A739D0F9DEF1B009D"
     "EF1B00031FEFF60F000000000000000000000000"},
};

// The values are matched to the members of bench_family by position, so a member added or moved
// there needs the same change in each row. Codes have to stay unique, as find() returns the first
// match.
const bench_family kFamilies[] = {
    // code, phases, second current, self-calibrated, volts, revision, name
    {0x10, 1, false, false, 230.0, 0x20, "single-phase"},
    {0x11, 1, true, false, 230.0, 0x20, "single-phase, second current"},
    {0x13, 1, true, false, 230.0, 0x40, "single-phase, second current"},
    {0x19, 1, true, false, 230.0, 0x40, "single-phase, second current"},
    {0x31, 3, false, false, 230.0, 0x40, "three-phase"},
    {0x34, 3, false, false, 230.0, 0x40, "three-phase"},
    {0x39, 3, false, false, 230.0, 0x40, "three-phase, terminal-cover seal"},
    {0x32, 3, false, true, 230.0, 0x40, "three-phase, self-calibrated 230 V"},
    {0x33, 3, false, true, 60.0, 0x40, "three-phase, self-calibrated 60 V"},
    {0x36, 3, false, true, 230.0, 0x40, "three-phase, self-calibrated 230 V"},
};

}  // namespace

// The pointer leads into the constant table: it stays valid for the whole run and must not be
// deleted.
const bench_family* bench_family::find(int code) {
    for (const bench_family& f : kFamilies) {
        if (f.code == code) {
            return &f;
        }
    }
    return nullptr;
}

// The comparison is exact, including case.
QByteArray bench_family::default_record(const QString& name) {
    for (const record_text& r : kRecords) {
        if (name == QLatin1String(r.name)) {
            return QByteArray::fromHex(r.hex);
        }
    }
    return {};
}

// The revision is the caller's, not default_revision, and matters only for codes 0x19, 0x31 and
// 0x39. Code 0x19 gives single_phase_1 at revision 0x40 but single_phase_2 at 0x20.
QByteArray bench_family::nominal_record(int revision) const {
    // The record that the station's initial calibration writes for this meter, so that a fresh
    // record leaves only the sensor errors to correct.
    const bool new_single = revision == 0x30 || revision == 0x31 || revision == 0x40;
    switch (code) {
        case 0x13:
            return default_record(QStringLiteral("single_phase_1"));
        case 0x19:
            return default_record(new_single ? QStringLiteral("single_phase_1")
                                             : QStringLiteral("single_phase_2"));
        case 0x10:
        case 0x11:
            return default_record(QStringLiteral("single_phase_3"));
        case 0x34:
            return default_record(QStringLiteral("three_phase_rev40"));
        case 0x31:
        case 0x39:
            // Only 0x40 counts here; revisions 0x30 and 0x31, which are grouped with it for code
            // 0x19, get three_phase_reference.
            return default_record(revision == 0x40 ? QStringLiteral("three_phase_rev40")
                                                   : QStringLiteral("three_phase_reference"));
        case 0x33:
            return default_record(QStringLiteral("three_phase_60"));
        // Takes 0x32 and 0x36 from the table, and also any code without a case, such as the 0 of a
        // default-made object.
        default:
            return default_record(QStringLiteral("three_phase_230"));
    }
}
