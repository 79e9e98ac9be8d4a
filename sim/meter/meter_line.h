#pragma once

#include <QByteArray>
#include <QList>
#include <random>

#include "link/vudodiv5_frame.h"
#include "sim/meter/meter_faults.h"

// The serial line at a virtual meter: frames in, messages out, and reply frames out with the line
// faults of the meter (noise around frames, damaged frames). No I/O of its own.
class meter_line {
public:
    explicit meter_line(quint32 seed = 1);

    // Every complete, intact message in the bytes read so far; a partial frame is kept.
    QList<QByteArray> feed(const QByteArray& raw);

    // The bytes to write for one reply message.
    QByteArray frame(const QByteArray& reply, const meter_faults& faults, int corrupt_every);

    void reset();

private:
    QByteArray noise(int max_bytes);

    type_slip_buf rx_;
    std::mt19937 rng_;
    quint64 replies_ = 0;
};
