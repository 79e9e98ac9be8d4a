/*
 * Builds the FCS table at compile time and runs the checksum over a buffer with it.
 */
#include "link/DLMS_CRC.h"

#include <array>

namespace {

// Entry b is b after eight shift steps: 1 becomes 0x8408 at once, 0x1081 after four steps and
// 0x1189 after eight.
constexpr std::array<uint16_t, 256> make_fcstab() {
    std::array<uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int i = 0; i < 8; ++i) {
            v = (v & 1) ? (v >> 1) ^ 0x8408u : v >> 1;
        }
        t[b] = static_cast<uint16_t>(v);
    }
    return t;
}

constexpr std::array<uint16_t, 256> kTable = make_fcstab();
static_assert(kTable[1] == 0x1189 && kTable[2] == 0x2312 && kTable[255] == 0x0F78, "RFC 1662 table");

}  // namespace

// Each R(i) yields eight entries, so the 32 uses fill the table; the initialisers are constants,
// so it is ready before any dynamic initialisation.
const uint16_t fcstab[256] = {
#define R(i)                                                                                          \
    kTable[(i)], kTable[(i) + 1], kTable[(i) + 2], kTable[(i) + 3], kTable[(i) + 4], kTable[(i) + 5], \
        kTable[(i) + 6], kTable[(i) + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

uint16_t DLMS_crc_buff(const uint8_t* buf, unsigned len) {
    // Same value as ~0xFFFF, without touching buf.
    if (len == 0) {
        return 0;
    }
    uint16_t fcs = 0xFFFF;
    for (unsigned i = 0; i < len; ++i) {
        fcs = DLMS_crc_byte(fcs, buf[i]);
    }
    return static_cast<uint16_t>(~fcs);
}
