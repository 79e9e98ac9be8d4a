#pragma once

#include <cstdint>

// FCS-16 of RFC 1662 (reflected polynomial 0x8408), shared by the serial frame and the HDLC link.
extern const uint16_t fcstab[256];

// One FCS step, no complement. Inline: the frame codec runs it for every byte on the line.
inline uint16_t DLMS_crc_byte(uint16_t fcs, uint8_t b) {
    return static_cast<uint16_t>((fcs >> 8) ^ fcstab[(fcs ^ b) & 0xFF]);
}

// Ones' complement of the running FCS over len bytes, started at 0xFFFF; 0 for len 0.
uint16_t DLMS_crc_buff(const uint8_t* buf, unsigned len);
