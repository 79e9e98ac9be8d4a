#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>

#include "meter/measure_set.h"
#include "records/measure.h"

// The C value of the OBIS code 1.0.C.7.0.255 that a correction command addresses. The power codes are
// active power in the self-calibration and reactive power against a reference meter.
enum class obis_electro_c : uint8_t {
    voltage_a = 32,
    voltage_b = 52,
    voltage_c = 72,
    current_a = 31,
    current_b = 51,
    current_c = 71,
    power_a = 22,
    power_b = 42,
    power_c = 62,
};

// The relative deviation of a measured value a from a true value b: a / b - 1.
float delta_val(float a, float b);
// Strictly beyond the tolerance: a deviation equal to it is in tolerance.
bool out_of_tolerance(float d, float t);
// The correction command: EF 1F, the packed code 1.0.code.7.0.255 and the ratio a / b (a the true
// value, b the measured one) as a little-endian float.
QByteArray set_val_obis_c(obis_electro_c code, float a, float b);
// A number as the calibration log lines show it: six significant digits.
QString calib_number(double v);

// One correction the analysis sends: its log line, and the command's code and ratio a / b.
struct calib_correction {
    QString line;
    obis_electro_c code = obis_electro_c::voltage_a;
    float a = 0;
    float b = 0;
};

// What the corrections of one analysis come to.
struct correction_plan {
    // A gross mismatch: the meter starts over from a default record (empty: none is written), after
    // which it settles and is measured again; the commands are then not sent.
    bool gross = false;
    QByteArray record;
    // The gross-mismatch lines of the three-phase family, logged before anything else.
    QStringList lines;
    // The corrections, in the order they are sent.
    QVector<calib_correction> commands;
    // Every quantity tested, in tolerance or not, for the run record.
    QList<measure> checked;
};

// Single-phase meters (0x10, 0x11, 0x13, 0x19) against the reference meter r.
correction_plan corrections_single_phase(const measure_set& r, const measure_set& m, int hw_code, int hw_rev);
// Three-phase meters (0x31, 0x34, 0x39) against the reference meter r.
correction_plan corrections_three_phase(const measure_set& r, const measure_set& m, int hw_code, int hw_rev);
// Self-calibrated meters (0x32, 0x33, 0x36) against the nominal values of the installation.
correction_plan corrections_self(const measure_set& m, int hw_code, int hw_rev);
