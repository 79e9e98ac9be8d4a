#pragma once

// The receiver as it was before body bytes were copied in bulk: every byte one step of the walk. The
// tests feed both the same reads and compare every message and every field of the state.
#include <QByteArray>

#include "link/DLMS_CRC.h"
#include "link/vudodiv5_frame.h"

namespace per_byte_receiver {

namespace detail {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kFrameType = 0xC;
// Body of the longest frame the sender can build (2043 message bytes and the FCS); a body past this
// is line noise that never met a flag, so the receiver gives it up instead of growing without end.
constexpr int kMaxBody = 2043 + 2;
// Body bytes of a read with no more than this many bytes left are appended one by one.
constexpr int kFewBytes = 8;

// Reset of the frame being received; bytes kept for a later call stay.
inline void reset_frame(type_slip_buf* s) {
    s->buf.clear();
    s->state = 0;
    s->expected_len = 0;
    s->count = 0;
    s->frame_type = 0;
    s->fcs = 0xFFFF;
    s->rx_fcs = 0;
}

inline void store(type_slip_buf* s, uint8_t state, uint8_t count, uint8_t expected_len, uint8_t frame_type,
                  uint16_t fcs, uint16_t rx_fcs) {
    s->state = state;
    s->count = count;
    s->expected_len = expected_len;
    s->frame_type = frame_type;
    s->fcs = fcs;
    s->rx_fcs = rx_fcs;
}

// The body buffer at its full size, reserved once; the caller sets its size again when done.
inline char* open_body(type_slip_buf* s) {
    if (s->buf.capacity() < kMaxBody + 1) {
        s->buf.reserve(kMaxBody + 1);
    }
    s->buf.resize(kMaxBody + 1);
    return s->buf.data();
}

inline void drop_pending(type_slip_buf* s) {
    if (!s->pending.isEmpty()) {
        s->pending.clear();
    }
    s->pending_pos = 0;
}

}  // namespace detail

using namespace detail;

inline QByteArray decode(void* state, const QByteArray& data) {
    auto* s = static_cast<type_slip_buf*>(state);
    const bool kept = s->pending_pos < s->pending.size();
    if (data.isEmpty() && !kept) {
        return {};
    }
    // A read of one body byte, as a slow line delivers them: the one step of the walk below, without
    // setting the walk up.
    if (!kept && data.size() == 1 && s->state == 7) {
        const uint8_t b = static_cast<uint8_t>(data.constData()[0]);
        const uint8_t count = static_cast<uint8_t>(s->count + 1);
        const int since_flag = count == 0 ? 256 : count;
        if (b != kFlag || since_flag <= s->expected_len) {
            s->count = count;
            if (static_cast<int>(count) < static_cast<int>(s->expected_len) - 1) {
                s->fcs = DLMS_crc_byte(s->fcs, b);
            }
            s->rx_fcs = static_cast<uint16_t>((b << 8) | (s->rx_fcs >> 8));
            if (s->buf.capacity() < kMaxBody + 1) {
                s->buf.reserve(kMaxBody + 1);
            }
            s->buf.append(static_cast<char>(b));
            if (s->buf.size() > kMaxBody) {
                reset_frame(s);
            }
            return {};
        }
    }
    // Bytes after a completed frame wait in `pending` from `pending_pos` on: draining walks the same
    // buffer, and a new read is put behind what is left once per read, not once per frame.
    QByteArray joined;
    const QByteArray* input = &data;
    int from = 0;
    if (kept && data.isEmpty()) {
        input = &s->pending;
        from = s->pending_pos;
    } else if (kept) {
        joined = s->pending.mid(s->pending_pos) + data;
        input = &joined;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(input->constData());
    const int n = input->size();

    // The receiver state lives in locals while the bytes are walked, and goes back at the end.
    uint8_t st = s->state;
    uint8_t count = s->count;
    uint8_t expected_len = s->expected_len;
    uint8_t frame_type = s->frame_type;
    uint16_t fcs = s->fcs;
    uint16_t rx_fcs = s->rx_fcs;
    int body = s->buf.size();
    // A frame that cannot be one any more: its bytes are dropped and the search starts again.
    const auto drop_frame = [&] {
        st = 0;
        count = 0;
        expected_len = 0;
        frame_type = 0;
        fcs = 0xFFFF;
        rx_fcs = 0;
        body = 0;
    };
    // Body bytes go straight into the buffer's storage, reserved once for the longest frame and opened
    // up to that size on a larger read; its size is set again before returning.
    char* out = nullptr;
    for (int i = from; i < n; ++i) {
        const uint8_t b = p[i];
        if (st == 0) {
            if (b == kFlag) {
                st = 1;
                fcs = 0xFFFF;
            }
            continue;
        }
        count = static_cast<uint8_t>(count + 1);
        // The closing flag of a frame with L = 255 comes at count 256, which the 8-bit count shows as 0.
        const int since_flag = (st == 7 && count == 0) ? 256 : count;
        if (b == kFlag && st > 2 && since_flag > expected_len) {
            if (rx_fcs == static_cast<uint16_t>(~fcs) && body > 2) {
                QByteArray message(out != nullptr ? out : s->buf.constData(), body - 2);
                store(s, 0, 0, 0, 0, 0xFFFF, 0);
                if (s->buf.size() != 0) {
                    s->buf.resize(0);
                }
                if (i + 1 < n) {
                    if (input != &s->pending) {
                        s->pending = *input;
                    }
                    s->pending_pos = i + 1;
                } else {
                    drop_pending(s);
                }
                return message;
            }
            drop_frame();
            continue;
        }
        if (st == 7) {
            if (static_cast<int>(count) < static_cast<int>(expected_len) - 1) {
                fcs = DLMS_crc_byte(fcs, b);
            }
            rx_fcs = static_cast<uint16_t>((b << 8) | (rx_fcs >> 8));
            if (out != nullptr) {
                out[body++] = static_cast<char>(b);
            } else if (n - i > kFewBytes) {
                out = open_body(s);
                out[body++] = static_cast<char>(b);
            } else {
                // The last bytes of a small read: appending costs less than opening the body up.
                if (s->buf.size() != body) {
                    s->buf.resize(body);
                }
                s->buf.append(static_cast<char>(b));
                ++body;
            }
            if (body > kMaxBody) {
                drop_frame();
            }
        } else if (st == 1) {
            if (b == kFlag) {
                fcs = 0xFFFF;
                count = static_cast<uint8_t>(count - 1);
            } else {
                fcs = DLMS_crc_byte(fcs, b);
                frame_type = static_cast<uint8_t>(b >> 4);
                if (frame_type != kFrameType) {
                    // Not this kind of frame: the next byte is read as a type byte again.
                    drop_frame();
                    st = 1;
                } else {
                    st = 2;
                }
            }
            expected_len = 0;
        } else {
            fcs = DLMS_crc_byte(fcs, b);
            expected_len = b;
            st = 7;
        }
    }
    drop_pending(s);
    if (s->buf.size() != body) {
        s->buf.resize(body);
    }
    store(s, st, count, expected_len, frame_type, fcs, rx_fcs);
    return {};
}

}  // namespace per_byte_receiver
