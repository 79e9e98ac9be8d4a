/*
 * Packs OBIS codes into 2, 4 or 6 bytes and reads them back. Packed integers hold the first byte
 * of the wire form in their low bits, so the form marker sits there whatever the length. The short
 * forms leave out some groups and narrow others; the writer therefore packs, unpacks and compares,
 * and takes a short form only when nothing was lost. The reader picks the length from the first
 * byte alone.
 */
#include "meter/DLMS_obis_pack.h"

// Keeps 7 bits of C, 4 of D, 1 of A and 3 of E; B and F are not stored. 1-0:1.8.0*255 gives the
// bytes 81 88, that is 0x8881.
uint16_t OBIS_p16(const OBIS_obj* o) {
    const unsigned b0 = 0x80u | (o->C & 0x7Fu);
    const unsigned b1 = ((o->D & 0x0Fu) << 4) | ((o->A & 0x01u) << 3) | (o->E & 0x07u);
    return static_cast<uint16_t>(b0 | (b1 << 8));
}

uint32_t OBIS_p32(const OBIS_obj* o) {
    const uint32_t b0 = 0x40u | ((o->A & 0x07u) << 3) | (o->B & 0x07u);
    return b0 | (uint32_t{o->C} << 8) | (uint32_t{o->D} << 16) | (uint32_t{o->E} << 24);
}

uint64_t OBIS_p48(const OBIS_obj* o) {
    return uint64_t{o->A & 0x3Fu} | (uint64_t{o->B} << 8) | (uint64_t{o->C} << 16) | (uint64_t{o->D} << 24) |
           (uint64_t{o->E} << 32) | (uint64_t{o->F} << 40);
}

OBIS_obj OBIS_up16(uint16_t p) {
    OBIS_obj o;
    const uint8_t b0 = static_cast<uint8_t>(p & 0xFF);
    const uint8_t b1 = static_cast<uint8_t>(p >> 8);
    if (!(b0 & 0x80)) {
        return o;
    }
    o.A = (b1 >> 3) & 0x01;
    o.B = 0;
    o.C = b0 & 0x7F;
    o.D = b1 >> 4;
    o.E = b1 & 0x07;
    // F is not in the packed value, so a code with another F fails the writer's round trip and
    // needs the 6-byte form.
    o.F = 255;
    return o;
}

OBIS_obj OBIS_up32(uint32_t p) {
    OBIS_obj o;
    const uint8_t b0 = static_cast<uint8_t>(p & 0xFF);
    if ((b0 & 0xC0) != 0x40) {
        return o;
    }
    o.A = (b0 >> 3) & 0x07;
    o.B = b0 & 0x07;
    o.C = static_cast<uint8_t>(p >> 8);
    o.D = static_cast<uint8_t>(p >> 16);
    o.E = static_cast<uint8_t>(p >> 24);
    o.F = 255;
    return o;
}

OBIS_obj OBIS_up48(uint64_t p) {
    OBIS_obj o;
    const uint8_t b0 = static_cast<uint8_t>(p & 0xFF);
    if ((b0 & 0xC0) != 0x00) {
        return o;
    }
    o.A = b0 & 0x3F;
    o.B = static_cast<uint8_t>(p >> 8);
    o.C = static_cast<uint8_t>(p >> 16);
    o.D = static_cast<uint8_t>(p >> 24);
    o.E = static_cast<uint8_t>(p >> 32);
    o.F = static_cast<uint8_t>(p >> 40);
    return o;
}

bool cmp_OBIS_obj(const OBIS_obj* a, const OBIS_obj* b) {
    return a->A == b->A && a->B == b->B && a->C == b->C && a->D == b->D && a->E == b->E;
}

bool cmp_full_OBIS_obj(const OBIS_obj* a, const OBIS_obj* b) {
    return cmp_OBIS_obj(a, b) && a->F == b->F;
}

int ElectroAdd_OBIS(uint8_t* dst, const OBIS_obj* obis) {
    const uint16_t p = OBIS_p16(obis);
    const OBIS_obj back16 = OBIS_up16(p);
    // The full comparison matters here: B and F are the groups the packing drops without a trace.
    if (cmp_full_OBIS_obj(&back16, obis)) {
        dst[0] = static_cast<uint8_t>(p & 0xFF);
        dst[1] = static_cast<uint8_t>(p >> 8);
        return 2;
    }
    // 1-0:96.50.1*255 ends up here, since D = 50 does not fit in 4 bits; it is written as 48 60 32
    // 01.
    const uint32_t q = OBIS_p32(obis);
    const OBIS_obj back32 = OBIS_up32(q);
    if (cmp_full_OBIS_obj(&back32, obis)) {
        for (int i = 0; i < 4; ++i) {
            dst[i] = static_cast<uint8_t>(q >> (8 * i));
        }
        return 4;
    }
    dst[0] = obis->A;
    dst[1] = obis->B;
    dst[2] = obis->C;
    dst[3] = obis->D;
    dst[4] = obis->E;
    dst[5] = obis->F;
    return 6;
}

int ElectroGet_OBIS(const uint8_t* src, int avail, OBIS_obj* out) {
    *out = OBIS_obj{};
    if (avail < 1) {
        return 0;
    }
    const uint8_t b0 = src[0];
    // Tested first because the 2-byte form is marked by the top bit alone: 0xC0 to 0xFF belong to
    // it too.
    if (b0 & 0x80) {
        if (avail < 2) {
            return 0;
        }
        *out = OBIS_up16(static_cast<uint16_t>(b0 | (src[1] << 8)));
        return 2;
    }
    if ((b0 & 0xC0) == 0x40) {
        if (avail < 4) {
            return 0;
        }
        *out = OBIS_up32(uint32_t{b0} | (uint32_t{src[1]} << 8) | (uint32_t{src[2]} << 16) |
                         (uint32_t{src[3]} << 24));
        return 4;
    }
    if (avail < 6) {
        return 0;
    }
    out->A = b0 & 0x3F;
    out->B = src[1];
    out->C = src[2];
    out->D = src[3];
    out->E = src[4];
    out->F = src[5];
    return 6;
}
