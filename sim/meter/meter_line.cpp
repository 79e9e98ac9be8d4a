#include "sim/meter/meter_line.h"

namespace {

constexpr char kFlag = 0x7E;
constexpr int kMaxNoise = 8;

}  // namespace

meter_line::meter_line(quint32 seed) : rng_(seed) {}

QList<QByteArray> meter_line::feed(const QByteArray& raw) {
    QList<QByteArray> out;
    QByteArray message = HDLC_to_VUDODIV5(&rx_, raw);
    while (!message.isEmpty()) {
        out.append(message);
        message = HDLC_to_VUDODIV5(&rx_, QByteArray());
    }
    return out;
}

QByteArray meter_line::noise(int max_bytes) {
    std::uniform_int_distribution<int> count(1, max_bytes);
    std::uniform_int_distribution<int> value(0, 255);
    QByteArray out;
    for (int n = count(rng_); n > 0; --n) {
        char b = char(value(rng_));
        // A flag in the noise could start a false frame that swallows the real one.
        out.append(b == kFlag ? char(0x55) : b);
    }
    return out;
}

QByteArray meter_line::frame(const QByteArray& reply, const meter_faults& faults, int corrupt_every) {
    QByteArray bytes = VUDODIV5_to_HDLC(reply);
    const quint64 n = replies_++;
    if (faults.has(meter_fault::corrupted_frames) && corrupt_every > 0 && n % quint64(corrupt_every) == 0 &&
        !reply.isEmpty()) {
        // One flipped bit in the message: the frame keeps its shape and fails its FCS.
        std::uniform_int_distribution<int> at(0, reply.size() - 1);
        std::uniform_int_distribution<int> bit(0, 7);
        const int i = 3 + at(rng_);
        bytes[i] = char(bytes[i] ^ (1 << bit(rng_)));
    }
    if (faults.has(meter_fault::line_noise)) {
        bytes = noise(kMaxNoise) + bytes + noise(kMaxNoise);
    }
    return bytes;
}

void meter_line::reset() {
    VUDODIV5_Clear(&rx_);
}
