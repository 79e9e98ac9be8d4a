#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// What a meter says of itself in its reply to "EF06" (EE 00 <hw:2> <sw:2> [<modem:4>]).
struct identity_reply {
    QString hw_version;  // "1.3.4.0"
    QString sw_version;  // "0.0.5.11"
    // From the hardware version text: 1.3.4.0 gives 0x13 and 0x40.
    int hw_code = 0;
    int hw_rev = 0;
    // Only a reply of 10 bytes or more names the modem; a number with the top bit set reads as 0.
    bool has_modem = false;
    uint32_t modem = 0;

    // Empty unless the reply is an identity reply of at least 6 bytes.
    static std::optional<identity_reply> decode(const QByteArray& reply);
};
