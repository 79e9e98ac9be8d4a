#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>

#include "meter/measure_set.h"

// One frame of instantaneous values, the reply to "EF0A07", as the measurement set takes it in; a value
// the reply lacks holds the set's stand-in (-1 for voltages, currents, frequency and angles, 0 for
// powers).
struct measure_reply {
    int frame_index = 0;
    uint32_t timestamp = 0;
    measure_set values;

    // Empty unless the reply holds values whose records end exactly at its end: only such a frame
    // counts into the meter object's measurement set.
    static std::optional<measure_reply> decode(const QByteArray& reply);
};
