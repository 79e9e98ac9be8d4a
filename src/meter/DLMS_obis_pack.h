#pragma once

#include <cstdint>

// One OBIS code A-B:C.D.E*F, six value groups in order.
struct OBIS_obj {
    uint8_t A = 0;
    uint8_t B = 0;
    uint8_t C = 0;
    uint8_t D = 0;
    uint8_t E = 0;
    uint8_t F = 0;
};

// Packed forms, told apart by the top two bits of the first byte:
// 1CCCCCCC (2 bytes), 01AAABBB (4 bytes), 00AAAAAA (6 bytes).
uint16_t OBIS_p16(const OBIS_obj* obis);
uint32_t OBIS_p32(const OBIS_obj* obis);
uint64_t OBIS_p48(const OBIS_obj* obis);

// A value that is not of the form gives six zero bytes.
OBIS_obj OBIS_up16(uint16_t packed);
OBIS_obj OBIS_up32(uint32_t packed);
OBIS_obj OBIS_up48(uint64_t packed);

// A to E equal (F ignored) / all six equal.
bool cmp_OBIS_obj(const OBIS_obj* a, const OBIS_obj* b);
bool cmp_full_OBIS_obj(const OBIS_obj* a, const OBIS_obj* b);

// Writes the shortest form that reads back to the same code into dst (room for 6 bytes);
// returns the number of bytes written.
int ElectroAdd_OBIS(uint8_t* dst, const OBIS_obj* obis);

// Reads one packed code from src, of which avail bytes may be read. Returns the bytes it took
// (2, 4 or 6), or 0 when src holds fewer bytes than its form needs (out is then all zero).
int ElectroGet_OBIS(const uint8_t* src, int avail, OBIS_obj* out);
