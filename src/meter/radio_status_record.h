#pragma once

#include <QByteArray>
#include <array>
#include <cstdint>
#include <optional>

// The meter's radio status, as it answers "EF4A": a 52-byte record.
struct radio_status_record {
    static constexpr int size = 52;
    std::array<uint8_t, size> bytes{};

    // Seconds since 1970-01-01 UTC at which the meter last received a downlink (bytes 40..43, LSB first).
    uint32_t last_downlink_time() const;

    // The record of a reply EF 4A <count> <bytes...> as fromByteArray gives it; empty for any other
    // reply (fromByteArray then gives the zero record).
    static std::optional<radio_status_record> decode(const QByteArray& reply);
};

// Zero-filled record; for a reply EF 4A <count> <bytes...> the first min(count, 52, available) bytes
// after the count are copied in.
radio_status_record fromByteArray(const QByteArray& reply);
