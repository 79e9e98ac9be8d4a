/*
 * Translates fault modes to and from their text names through one table indexed by the enum value.
 */
#include "sim/meter/meter_faults.h"

namespace {

// Order is the link to meter_fault: relay_stuck is third in both, value 2. Inserting a fault in
// only one place shifts the names after it.
const char* const kNames[] = {
    "no_answer",           "silent_after_reboot", "relay_stuck",      "current_relay_open",
    "wrong_setting_reply", "line_noise",          "corrupted_frames", "module_stuck",
    "no_downlink",         "no_uplink",           "no_current",       "module_silent",
    "ack_short",           "ack_status",          "unawaited_silent", "unsolicited_identity",
};
constexpr int kCount = int(sizeof(kNames) / sizeof(kNames[0]));

}  // namespace

bool meter_faults::from_name(const QString& name, meter_fault* out) {
    for (int i = 0; i < kCount; ++i) {
        if (name == QLatin1String(kNames[i])) {
            *out = static_cast<meter_fault>(i);
            return true;
        }
    }
    return false;
}

QString meter_faults::name(meter_fault fault) {
    const int i = static_cast<int>(fault);
    // A value outside the table gives an empty string instead of reading past its end.
    return (i >= 0 && i < kCount) ? QString::fromLatin1(kNames[i]) : QString();
}

QStringList meter_faults::names() {
    QStringList out;
    for (const char* n : kNames) {
        out << QString::fromLatin1(n);
    }
    return out;
}
