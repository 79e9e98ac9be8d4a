#pragma once

#include <QByteArray>
#include <cstdint>

// Small builders for meter replies in the tests.
namespace reply_bytes {

inline QByteArray hx(const char* hex) {
    return QByteArray::fromHex(hex);
}

inline QByteArray be32(uint32_t v) {
    QByteArray a;
    for (int s = 24; s >= 0; s -= 8) {
        a.append(static_cast<char>((v >> s) & 0xFF));
    }
    return a;
}

inline QByteArray le32(uint32_t v) {
    QByteArray a;
    for (int s = 0; s <= 24; s += 8) {
        a.append(static_cast<char>((v >> s) & 0xFF));
    }
    return a;
}

// One instantaneous-value record: packed OBIS code, then the value, most significant byte first.
inline QByteArray rec(const char* packed_obis_hex, int32_t value) {
    return hx(packed_obis_hex) + be32(static_cast<uint32_t>(value));
}

// 40 <frame index> <head> <time> <records>.
inline QByteArray values_reply(int frame, const QByteArray& records, uint8_t head = 1, uint32_t time = 100) {
    QByteArray a;
    a.append(static_cast<char>(0x40));
    a.append(static_cast<char>(frame));
    a.append(static_cast<char>(head));
    return a + be32(time) + records;
}

}  // namespace reply_bytes
