#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// What the communication module reports to "EF46" (its type) or "EF47" (its state): the number at
// byte 2, an index into the name tables of link/nbfi_state.h, and the module's own text after it.
struct module_report {
    int index = 0;
    QString text;

    // Empty for a reply of fewer than 4 bytes (none came, or it ends after the number): the stations
    // then show no line.
    static std::optional<module_report> decode(const QByteArray& reply);
    // The same from the reply as hexadecimal text (what device_calib::request gives).
    static std::optional<module_report> decode_hex(const QByteArray& hex) {
        return decode(QByteArray::fromHex(hex));
    }
};
