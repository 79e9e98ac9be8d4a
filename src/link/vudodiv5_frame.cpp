#include "link/vudodiv5_frame.h"

#include "link/DLMS_CRC.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kFrameType = 0xC;
// Body of the longest frame the sender can build (2043 message bytes and the FCS); a body past this
// is line noise that never met a flag, so the receiver gives it up instead of growing without end.
constexpr int kMaxBody = 2043 + 2;
// Body bytes of a read with no more than this many bytes left are appended one by one.
constexpr int kFewBytes = 8;

// Reset of the frame being received; bytes kept for a later call stay.
void reset_frame(type_slip_buf* s) {
    s->buf.clear();
    s->state = 0;
    s->expected_len = 0;
    s->count = 0;
    s->frame_type = 0;
    s->fcs = 0xFFFF;
    s->rx_fcs = 0;
}

void store(type_slip_buf* s, uint8_t state, uint8_t count, uint8_t expected_len, uint8_t frame_type,
           uint16_t fcs, uint16_t rx_fcs) {
    s->state = state;
    s->count = count;
    s->expected_len = expected_len;
    s->frame_type = frame_type;
    s->fcs = fcs;
    s->rx_fcs = rx_fcs;
}

// The body buffer at its full size, reserved once; the caller sets its size again when done.
char* open_body(type_slip_buf* s) {
    if (s->buf.capacity() < kMaxBody + 1) {
        s->buf.reserve(kMaxBody + 1);
    }
    s->buf.resize(kMaxBody + 1);
    return s->buf.data();
}

// FCS tables for four bytes a step: table k takes a byte k places before the end of the step.
struct fcs_tables {
    uint16_t t[4][256];
};

constexpr fcs_tables make_fcs_tables() {
    fcs_tables x{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int i = 0; i < 8; ++i) {
            v = (v & 1) ? (v >> 1) ^ 0x8408u : v >> 1;
        }
        x.t[0][b] = static_cast<uint16_t>(v);
    }
    for (int k = 1; k < 4; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned prev = x.t[k - 1][b];
            x.t[k][b] = static_cast<uint16_t>((prev >> 8) ^ x.t[0][prev & 0xFF]);
        }
    }
    return x;
}

constexpr fcs_tables fcs4 = make_fcs_tables();

// The running FCS over a run of body bytes, four at a time: the same value as DLMS_crc_byte byte by
// byte, with a quarter of the dependent steps.
uint16_t fcs_run(uint16_t fcs, const uint8_t* p, int n) {
    unsigned f = fcs;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const unsigned x = f ^ (unsigned{p[k]} | (unsigned{p[k + 1]} << 8));
        f = fcs4.t[3][x & 0xFF] ^ fcs4.t[2][x >> 8] ^ fcs4.t[1][p[k + 2]] ^ fcs4.t[0][p[k + 3]];
    }
    for (; k < n; ++k) {
        f = (f >> 8) ^ fcs4.t[0][(f ^ p[k]) & 0xFF];
    }
    return static_cast<uint16_t>(f);
}

// One byte behind the body in the storage already reserved for it: what QByteArray::append(char) does,
// without its out-of-line call for every byte of a slow line.
void append_byte(QByteArray& buf, char b) {
    QByteArray::DataPtr& d = buf.data_ptr();
    if (d->ref.isShared() || d->offset != sizeof(QByteArrayData) || uint(d->size) + 2u > d->alloc) {
        buf.append(b);
        return;
    }
    char* p = static_cast<char*>(d->data());
    p[d->size] = b;
    p[++d->size] = '\0';
}

void drop_pending(type_slip_buf* s) {
    if (!s->pending.isEmpty()) {
        s->pending.clear();
    }
    s->pending_pos = 0;
}

}  // namespace

QByteArray VUDODIV5_to_HDLC(const QByteArray& message) {
    const int n = message.size();
    const uint16_t len = static_cast<uint16_t>(n + 4);
    const uint8_t first = static_cast<uint8_t>(0xC0 | ((len >> 8) & 0x07));
    const uint8_t second = static_cast<uint8_t>(len & 0xFF);
    QByteArray out(n + 6, Qt::Uninitialized);
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    const auto* m = reinterpret_cast<const uint8_t*>(message.constData());
    o[0] = kFlag;
    o[1] = first;
    o[2] = second;
    uint16_t fcs = DLMS_crc_byte(DLMS_crc_byte(0xFFFF, first), second);
    for (int i = 0; i < n; ++i) {
        o[3 + i] = m[i];
        fcs = DLMS_crc_byte(fcs, m[i]);
    }
    fcs = static_cast<uint16_t>(~fcs);
    o[3 + n] = static_cast<uint8_t>(fcs & 0xFF);
    o[4 + n] = static_cast<uint8_t>((fcs >> 8) & 0xFF);
    o[5 + n] = kFlag;
    return out;
}

namespace {

// The walk over a read (after any kept bytes): everything but a lone body byte. Apart from the entry
// so that the one-byte reads of a slow line take the short way in and out.
__attribute__((noinline)) QByteArray walk(type_slip_buf* s, const QByteArray& data, bool kept) {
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
        if (st == 7 && since_flag <= expected_len) {
            // Up to the length byte's count every byte is body, a flag too: the whole run is taken at
            // once, the FCS over its bytes before the last two of the frame.
            int run = std::min({n - i, static_cast<int>(expected_len) - since_flag + 1, kMaxBody + 1 - body});
            const int first = count;
            const int summed = std::clamp(static_cast<int>(expected_len) - 1 - first, 0, run);
            const uint8_t* r = p + i;
            fcs = fcs_run(fcs, r, summed);
            rx_fcs = run >= 2 ? static_cast<uint16_t>((r[run - 1] << 8) | r[run - 2])
                              : static_cast<uint16_t>((r[0] << 8) | (rx_fcs >> 8));
            if (out == nullptr && n - i > kFewBytes) {
                out = open_body(s);
            }
            if (out != nullptr) {
                std::memcpy(out + body, r, static_cast<size_t>(run));
            } else {
                // The last bytes of a small read: appending costs less than opening the body up.
                if (s->buf.size() != body) {
                    s->buf.resize(body);
                }
                s->buf.append(reinterpret_cast<const char*>(r), run);
            }
            body += run;
            count = static_cast<uint8_t>(first + run - 1);
            i += run - 1;
            if (body > kMaxBody) {
                drop_frame();
            }
        } else if (st == 7) {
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

}  // namespace

QByteArray HDLC_to_VUDODIV5(void* state, const QByteArray& data) {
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
            append_byte(s->buf, static_cast<char>(b));
            if (s->buf.size() > kMaxBody) {
                reset_frame(s);
            }
            return {};
        }
    }
    return walk(s, data, kept);
}

void VUDODIV5_Clear(void* state) {
    auto* s = static_cast<type_slip_buf*>(state);
    reset_frame(s);
    s->pending.clear();
    s->pending_pos = 0;
}
