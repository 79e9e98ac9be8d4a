/*
 * Checks and unpacks the EF 4A reply into a fixed-size record that stays zero wherever the reply
 * brought no byte.
 */
#include "meter/radio_status_record.h"

#include <algorithm>

uint32_t radio_status_record::last_downlink_time() const {
    // Widened before shifting: a top byte of 0x80 or more shifted by 24 as an int would reach the
    // sign bit. Bytes 10 01 00 00 (hex) give 272.
    return uint32_t{bytes[40]} | (uint32_t{bytes[41]} << 8) | (uint32_t{bytes[42]} << 16) |
           (uint32_t{bytes[43]} << 24);
}

namespace {

bool is_radio_status(const QByteArray& reply) {
    return reply.size() >= 3 && static_cast<uint8_t>(reply[0]) == 0xEF &&
           static_cast<uint8_t>(reply[1]) == 0x4A;
}

}  // namespace

std::optional<radio_status_record> radio_status_record::decode(const QByteArray& reply) {
    if (!is_radio_status(reply)) {
        return std::nullopt;
    }
    return fromByteArray(reply);
}

radio_status_record fromByteArray(const QByteArray& reply) {
    radio_status_record rec;
    if (!is_radio_status(reply)) {
        return rec;
    }
    const int count = static_cast<uint8_t>(reply[2]);
    // A count of 60 with 20 bytes behind it copies 20. The header test guarantees three bytes, so
    // the difference is not negative.
    const int take = std::min({count, radio_status_record::size, reply.size() - 3});
    for (int i = 0; i < take; ++i) {
        rec.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(reply[3 + i]);
    }
    return rec;
}
