#pragma once

#include <QString>
#include <cstdint>

// Who the meter on a port is, as its identity replies said: taken in from every identity reply, also
// from one that ends no wait.
struct identity {
    // Number of the meter's communication module; 0 while unknown.
    uint32_t modem = 0;
    // "1.3.4.0" / "0.0.5.11"; null until the identity reply.
    QString hw_version;
    QString sw_version;
    // From the hardware version text: 1.3.4.0 gives 0x13 and 0x40.
    int hw_code = 0;
    int hw_rev = 0;
};
