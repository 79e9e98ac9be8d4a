#pragma once

#include <cstdint>

// FCS-16 of RFC 1662 (reflected polynomial 0x8408), shared by the serial frame and the HDLC link.
extern const uint16_t fcstab[256];

// One FCS step, no complement.
uint16_t DLMS_crc_byte(uint16_t fcs, uint8_t b);

// Ones' complement of the running FCS over len bytes, started at 0xFFFF; 0 for len 0.
uint16_t DLMS_crc_buff(const uint8_t* buf, unsigned len);
