#include "link/vudodiv5_frame.h"

#include "link/DLMS_CRC.h"

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kFrameType = 0xC;
// Body of the longest frame the sender can build (2043 message bytes and the FCS); a body past this
// is line noise that never met a flag, so the receiver gives it up instead of growing without end.
constexpr int kMaxBody = 2043 + 2;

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

}  // namespace

QByteArray VUDODIV5_to_HDLC(QByteArray message) {
    const uint16_t len = static_cast<uint16_t>(message.size() + 4);
    const uint8_t first = static_cast<uint8_t>(0xC0 | ((len >> 8) & 0x07));
    const uint8_t second = static_cast<uint8_t>(len & 0xFF);
    QByteArray out;
    out.reserve(message.size() + 6);
    out.append(static_cast<char>(kFlag));
    out.append(static_cast<char>(first));
    out.append(static_cast<char>(second));
    out.append(message);
    uint16_t fcs = 0xFFFF;
    fcs = DLMS_crc_byte(fcs, first);
    fcs = DLMS_crc_byte(fcs, second);
    for (char c : message) {
        fcs = DLMS_crc_byte(fcs, static_cast<uint8_t>(c));
    }
    fcs = static_cast<uint16_t>(~fcs);
    out.append(static_cast<char>(fcs & 0xFF));
    out.append(static_cast<char>((fcs >> 8) & 0xFF));
    out.append(static_cast<char>(kFlag));
    return out;
}

QByteArray HDLC_to_VUDODIV5(void* state, QByteArray data) {
    auto* s = static_cast<type_slip_buf*>(state);
    // Bytes after a completed frame wait in `pending` from `pending_pos` on; draining them walks the
    // same buffer instead of copying the rest of a large read once per frame.
    if (!data.isEmpty()) {
        s->pending = s->pending_pos < s->pending.size() ? s->pending.mid(s->pending_pos) + data : data;
        s->pending_pos = 0;
    }
    const QByteArray input = s->pending;  // shared, not copied
    for (int i = s->pending_pos; i < input.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(input[i]);
        if (s->state == 0) {
            if (b == kFlag) {
                s->state = 1;
                s->fcs = 0xFFFF;
            }
            continue;
        }
        s->count = static_cast<uint8_t>(s->count + 1);
        // The closing flag of a frame with L = 255 comes at count 256, which the 8-bit count shows as 0.
        const int since_flag = (s->state == 7 && s->count == 0) ? 256 : s->count;
        if (b == kFlag && s->state > 2 && since_flag > s->expected_len) {
            const uint16_t fcs = static_cast<uint16_t>(~s->fcs);
            if (s->rx_fcs == fcs && s->buf.size() > 2) {
                QByteArray message = s->buf.left(s->buf.size() - 2);
                reset_frame(s);
                s->pending_pos = i + 1;
                return message;
            }
            reset_frame(s);
            continue;
        }
        if (s->state == 1 || s->state == 2 ||
            (s->state == 7 && static_cast<int>(s->count) < static_cast<int>(s->expected_len) - 1)) {
            s->fcs = DLMS_crc_byte(s->fcs, b);
        }
        switch (s->state) {
            case 1:
                if (b == kFlag) {
                    s->fcs = 0xFFFF;
                    s->count = static_cast<uint8_t>(s->count - 1);
                } else {
                    s->frame_type = static_cast<uint8_t>(b >> 4);
                    if (s->frame_type != kFrameType) {
                        reset_frame(s);
                        s->state = 1;
                    } else {
                        s->state = 2;
                    }
                }
                s->expected_len = 0;
                break;
            case 2:
                s->expected_len = b;
                s->state = 7;
                break;
            case 7:
                s->rx_fcs = static_cast<uint16_t>((b << 8) | (s->rx_fcs >> 8));
                s->buf.append(static_cast<char>(b));
                if (s->buf.size() > kMaxBody) {
                    reset_frame(s);
                }
                break;
            default:
                break;
        }
    }
    s->pending.clear();
    s->pending_pos = 0;
    return {};
}

void VUDODIV5_Clear(void* state) {
    auto* s = static_cast<type_slip_buf*>(state);
    reset_frame(s);
    s->pending.clear();
    s->pending_pos = 0;
}
