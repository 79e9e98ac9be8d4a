#pragma once

#include <cstdint>

// State of one direction of the HDLC link: the frame being sent or received and, in the transmit
// record, the sequence variables. A zeroed record is an idle one.
struct HDLC_BUF {
    static constexpr int kInfoSize = 512;

    // Bits 0-2 receive state; bits 4-5 LLC header progress (0 none, 1 after E6, 2 after E6 E7,
    // 3 after E6 E7 00; in the transmit record non-zero means "send the LLC header"); bit 6 (receive)
    // the information field did not fit the buffer.
    uint8_t flags;
    uint16_t fcs_run;       // running FCS-16, 0xFFFF at the start of a frame
    uint16_t hcs_expected;  // receive: complement of the running FCS after the control field
    uint16_t count;         // receive: bytes since the opening flag
    uint8_t seq;            // transmit: bits 1-3 V(S), bits 5-7 V(R)
    // Bits 0-3 type nibble (receive); bit 4 the S bit (receive) or "send without information"
    // (transmit); bits 5-15 the frame length.
    uint16_t format;
    uint32_t dst;  // bits 0-3 address length in bytes, bits 4-31 the address value
    uint32_t src;
    uint8_t control;
    uint16_t hcs;  // transmit: the HCS sent; receive: the two bytes after the control field
    uint16_t info_len;
    uint16_t info_offset;  // transmit: bytes of the buffer already sent
    uint8_t info[kInfoSize];
    uint16_t fcs;  // transmit: the FCS sent; receive: the last two bytes received
};

namespace hdlc {

constexpr uint8_t kStateMask = 0x07;
constexpr uint8_t kLlcShift = 4;
constexpr uint8_t kLlcMask = 0x30;
constexpr uint8_t kOverflow = 0x40;
constexpr uint16_t kSegmentBit = 0x10;  // format: S bit (receive), no-information (transmit)

constexpr uint8_t kControlSnrm = 0x93;
constexpr uint8_t kControlUa = 0x63;  // without the P/F bit
constexpr uint8_t kControlPf = 0x10;
constexpr uint8_t kControlDm = 0x0F;  // without the P/F bit

inline unsigned state(const HDLC_BUF* b) {
    return b->flags & kStateMask;
}
inline void set_state(HDLC_BUF* b, unsigned s) {
    b->flags = static_cast<uint8_t>((b->flags & ~kStateMask) | (s & kStateMask));
}
inline unsigned llc(const HDLC_BUF* b) {
    return (b->flags & kLlcMask) >> kLlcShift;
}
inline void set_llc(HDLC_BUF* b, unsigned v) {
    b->flags = static_cast<uint8_t>((b->flags & ~kLlcMask) | ((v << kLlcShift) & kLlcMask));
}
inline unsigned frame_length(const HDLC_BUF* b) {
    return b->format >> 5;
}
inline unsigned address_length(uint32_t a) {
    return a & 0x0F;
}
inline uint32_t address_value(uint32_t a) {
    return a >> 4;
}
inline unsigned vs(const HDLC_BUF* b) {
    return (b->seq >> 1) & 7;
}
inline unsigned vr(const HDLC_BUF* b) {
    return (b->seq >> 5) & 7;
}
inline void set_seq(HDLC_BUF* b, unsigned s, unsigned r) {
    b->seq = static_cast<uint8_t>(((s & 7) << 1) | ((r & 7) << 5));
}

}  // namespace hdlc
