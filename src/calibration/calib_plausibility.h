#pragma once

#include <QStringList>

#include "meter/measure_set.h"

// The outcome of the plausibility checks of one analysis: every line to log, in order (the failing
// check's message last when one fails).
struct plausibility {
    bool passed = true;
    QStringList lines;
};

// Single-phase meters (0x10, 0x11, 0x13, 0x19) with the reference meter r.
plausibility plausibility_single_phase(const measure_set& r, const measure_set& m, int hw_code, int hw_rev);
// Three-phase meters (0x31, 0x34, 0x39) with the reference meter r.
plausibility plausibility_three_phase(const measure_set& r, const measure_set& m);
// Self-calibrated meters (0x32, 0x33, 0x36): the meter's values only.
plausibility plausibility_self(const measure_set& m);
