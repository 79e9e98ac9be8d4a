#pragma once

#include <QByteArray>
#include <QString>

// What the hardware code of a meter decides about the meter: its phases, whether it measures a
// second current, whether it is calibrated against fixed nominal values, and the calibration
// record it leaves the factory with (the record a perfect sensor needs).
class bench_family {
public:
    int code = 0;
    int phases = 1;
    bool second_current = false;   // single-phase meters with odd codes
    bool self_calibrated = false;  // 0x32, 0x33, 0x36: no reference meter
    double nominal_volts = 230.0;
    int default_revision = 0x40;
    const char* name = "";

    // Null for a code that is not one of the known families.
    static const bench_family* find(int code);

    // The factory calibration record ("EF09" followed by 17-byte channel entries) of this family
    // in the given revision.
    QByteArray nominal_record(int revision) const;

    // The default records the calibration station writes, by the names used in bench files:
    // "single_phase_1" .. "single_phase_4", "three_phase_rev40", "three_phase_reference",
    // "three_phase_230", "three_phase_60". Empty for an unknown name.
    static QByteArray default_record(const QString& name);
};
