/*
 * Maps quantities to their bench-file names and back through one table indexed by the enum value.
 */
#include "sim/meter/meter_quantity.h"

namespace {

// The order must match the enum, because both lookups cast between index and meter_quantity.
const char* const kNames[kQuantityCount] = {"UA",  "UB",  "UC", "IA", "IB", "IC", "IN", "F",
                                            "A21", "A32", "PA", "PB", "PC", "QA", "QB", "QC"};

}  // namespace

// Ignores case; *out is written only on a match.
bool meter_quantity_from_name(const QString& name, meter_quantity* out) {
    for (int i = 0; i < kQuantityCount; ++i) {
        if (name.compare(QLatin1String(kNames[i]), Qt::CaseInsensitive) == 0) {
            *out = static_cast<meter_quantity>(i);
            return true;
        }
    }
    return false;
}

QString meter_quantity_name(meter_quantity q) {
    const int i = static_cast<int>(q);
    return (i >= 0 && i < kQuantityCount) ? QString::fromLatin1(kNames[i]) : QString();
}
