#pragma once

#include <QByteArray>
#include <QVariantMap>
#include <QVector>
#include <cstdint>
#include <optional>

// The calibration record a meter answers to "EF09": "EF09", then 17-byte channel entries (number,
// then "i", "v", "w", "var", 32-bit little-endian each).
struct calib_reply {
    struct channel {
        int number = 0;
        uint32_t i = 0;
        uint32_t v = 0;
        uint32_t w = 0;
        uint32_t var = 0;
    };

    // The whole reply, and as upper-case hexadecimal text: the record the meter object keeps, the
    // reference check compares and the server gets.
    QByteArray bytes;
    QByteArray hex;
    // The channel table as the meter object keeps it: "<number>" -> {"i", "v", "w", "var"}; channels
    // whose number has bit 0x10 set are left out, and so is a cut last entry.
    QVariantMap table;
    // The same channels in ascending order of their number.
    QVector<channel> channels;

    // Empty unless the reply begins with EF 09.
    static std::optional<calib_reply> decode(const QByteArray& reply);
};
