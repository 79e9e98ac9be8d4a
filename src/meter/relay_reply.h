#pragma once

#include <QByteArray>

// The load relay as the relay register reports it: the reply to "ED4060030A03" is the register, the
// tag 0x11 and 0x01 (closed) or 0x02 (open).
struct relay_reply {
    enum class state { unknown, closed, open };

    // Unknown for any other reply, an empty one among them. The stations count every reply but the
    // closed one as open.
    static state decode(const QByteArray& reply);
    // The same from the reply as hexadecimal text (what device_calib::request gives).
    static state decode_hex(const QByteArray& hex) { return decode(QByteArray::fromHex(hex)); }
};
