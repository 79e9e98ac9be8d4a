#pragma once

#include <QByteArray>
#include <cstdint>

// Receiver state of one serial port. A fresh record is a reset one.
struct type_slip_buf {
    QByteArray buf;            // message bytes followed by the two FCS bytes
    uint8_t state = 0;         // 0 hunting, 1 flag seen, 2 second format byte, 7 body
    uint8_t expected_len = 0;  // low byte of the frame length L
    uint8_t count = 0;         // bytes since the opening flag, wraps at 256
    uint8_t frame_type = 0;    // high nibble of the first format byte
    uint16_t fcs = 0xFFFF;     // running FCS
    uint16_t rx_fcs = 0;       // the last two body bytes, little-endian
    QByteArray pending;        // bytes of a read after a completed frame, examined from pending_pos on
    int pending_pos = 0;
};

// 7E, C0|L>>8, L, message, FCS (low byte first), 7E; L = message length + 4; no byte stuffing.
QByteArray VUDODIV5_to_HDLC(const QByteArray& message);

// Feeds data (after any bytes left over from an earlier call) into the receiver and returns the
// message of the first complete frame with a good FCS, or an empty array. Bytes after that frame
// are kept in the state; call again with an empty array until it returns empty to drain them.
QByteArray HDLC_to_VUDODIV5(void* state, const QByteArray& data);

// Resets a type_slip_buf, dropping any partial frame and any kept bytes.
void VUDODIV5_Clear(void* state);
