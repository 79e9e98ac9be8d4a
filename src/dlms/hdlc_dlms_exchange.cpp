/*
 * Received bytes and outgoing maps meet here in one transmit and one receive buffer. A map is
 * encoded, copied into the transmit buffer and cut into frames by HDLC_Send. Bytes coming in pass
 * one by one through HDLC_MAC_LLC_parser, close_frame checks the sums, and
 * HDLC_MAC_parser_controller acts on the control byte, which may send the next frame. The sequence
 * variables for both directions sit in the transmit buffer, so a received frame changes what the
 * next sent one acknowledges. slot_connect has to come first, as it sets the addresses and resets
 * the rest.
 */
#include "dlms/hdlc_dlms_exchange.h"

#include <QMetaType>
#include <cstring>

#include "dlms/dlms_apdu_codec.h"
#include "link/DLMS_CRC.h"
#include "logging/trace.h"

using namespace hdlc;

namespace {

constexpr uint32_t kMaxAddress = (1u << 28) - 1;  // four bytes of seven bits

// The address field value with its length: none for 0, else 1, 2 or 4 bytes.
uint32_t make_address(uint32_t value) {
    // The length sits in the low four bits and the value above them, so 28 bits just fill the
    // word: 200 needs two groups of seven bits and becomes 0xC82. Three is skipped, so 16384
    // already takes four bytes.
    const unsigned len = value == 0 ? 0 : value < 128 ? 1 : value < 16384 ? 2 : 4;
    return (value << 4) | len;
}

void zero(HDLC_BUF* b) {
    std::memset(b, 0, sizeof *b);
}

}  // namespace

HDLC_DLMS_exchange::HDLC_DLMS_exchange(QObject* parent)
    : QObject(parent), tx_(new HDLC_BUF()), rx_(new HDLC_BUF()) {
    tx_frame_.reserve(256);
    // A queued call of slot_connect looks its argument types up by name, and Qt does not know this
    // typedef's name until it is registered.
    qRegisterMetaType<uint32_t>("uint32_t");
}

QByteArray HDLC_DLMS_exchange::DLMS_QVariantMap_to_PDU(QVariantMap pdu) {
    return DLMS_encode_request(pdu);
}

QVariantMap HDLC_DLMS_exchange::DLMS_PDU_to_QVariantMap(QByteArray pdu) {
    return DLMS_decode_pdu(pdu);
}

void HDLC_DLMS_exchange::slot_connect(uint32_t server, uint32_t client, QByteArray pass) {
    // Checked before anything is touched, so a refused call leaves the running link as it was.
    if (server > kMaxAddress || client > kMaxAddress) {
        TRACE_EXC << "HDLC address out of range" << server << client;
        return;
    }
    // Unlike HDLC_Clear this wipes the sequence variables too: after SNRM both directions count
    // from 0 again.
    zero(tx_.get());
    tx_->fcs_run = 0xFFFF;
    password_ = pass;
    tx_->dst = make_address(server);
    tx_->src = make_address(client);
    HDLC_Clear(rx_.get());
    rx_pdu_.clear();
    rx_pdu_dropped_ = false;
    params_ = link_parameters();
    negotiated_max_pdu_ = 0;
    blocks_.reset();
    disconnecting_ = false;
    HDLC_MAC_stringify_controller_cmd(SNRM);
}

void HDLC_DLMS_exchange::slot_disconnect() {
    if (tx_->dst == 0 && tx_->src == 0) {
        TRACE_EXC << "HDLC disconnect before any connect";
        return;
    }
    // Set before sending: with a direct connection the answer can arrive inside the call below,
    // and without the flag its UA would be taken for a new link.
    disconnecting_ = true;
    HDLC_MAC_stringify_controller_cmd(DISC);
}

void HDLC_DLMS_exchange::slot_reconnect() {
    if (tx_->dst == 0 && tx_->src == 0) {
        TRACE_EXC << "HDLC reconnect before any connect";
        return;
    }
    // The addresses are unpacked and the password copied into by-value arguments before
    // slot_connect zeroes the buffer they come from.
    slot_connect(address_value(tx_->dst), address_value(tx_->src), password_);
}

void HDLC_DLMS_exchange::slot_PDU_to_device(QVariant vpdu) {
    const QVariantMap map = DLMS_add_authentication(vpdu.toMap(), address_value(tx_->src), password_);
    QString refusal;
    const QByteArray pdu = blocks_.outgoing(map, &refusal);
    if (pdu.isEmpty()) {
        TRACE_EXC << refusal << ", not sent";
        return;
    }
    send_pdu_bytes(pdu);
}

void HDLC_DLMS_exchange::send_pdu_bytes(const QByteArray& pdu) {
    // The copy into the transmit buffer further on has no bound of its own, so a PDU has to pass
    // this check first.
    if (pdu.size() > HDLC_BUF::kInfoSize) {
        TRACE_EXC << "PDU too long, not sent" << pdu.size();
        return;
    }
    HDLC_MAC_stringify_controller_PDU(pdu);
}

void HDLC_DLMS_exchange::slot_HDLC_from_device(QByteArray data) {
    // A frame handler may make the peer answer at once (a direct connection); such bytes wait their turn.
    rx_queue_.append(data);
    if (rx_busy_) {
        return;
    }
    rx_busy_ = true;
    // The size is read again on each turn, so bytes appended by a nested call are parsed in this
    // same loop, after the ones before them.
    for (int i = 0; i < rx_queue_.size(); ++i) {
        HDLC_MAC_LLC_parser(static_cast<unsigned char>(rx_queue_.at(i)));
    }
    rx_queue_.clear();
    rx_busy_ = false;
}

// Leaves the receiver in state 0, hunting for a flag. A caller that is already behind a flag sets
// state 1 afterwards.
void HDLC_DLMS_exchange::HDLC_Clear(HDLC_BUF* b) {
    const uint8_t seq = b->seq;  // sequence variables outlive frames
    zero(b);
    b->seq = seq;
    b->fcs_run = 0xFFFF;
}

// Bytes covered by the checksum go through here; the flags and the FCS itself are appended
// directly so that they do not change it.
void HDLC_DLMS_exchange::HDLC_TX_add_byte(HDLC_BUF* b, unsigned char c) {
    tx_frame_.append(static_cast<char>(c));
    b->fcs_run = DLMS_crc_byte(b->fcs_run, c);
}

void HDLC_DLMS_exchange::HDLC_Send() {
    HDLC_BUF* t = tx_.get();
    tx_frame_.clear();
    // The five bytes are two of format, one of control and two of FCS. An information field adds
    // two for the HCS, and the first segment of a PDU three more for the LLC header.
    int header = static_cast<int>(address_length(t->dst) + address_length(t->src)) + 5;
    const bool with_info = t->info_offset < t->info_len && !(t->format & kSegmentBit);
    bool llc_header = false;
    bool segmented = false;
    int n = 0;
    if (with_info) {
        header += 2;
        if (t->info_offset == 0 && llc(t) != 0 && (t->control & 1) == 0) {
            header += 3;
            llc_header = true;
        }
        // With one-byte addresses and default parameters a PDU of 200 bytes goes out as 114 bytes
        // (header 12, frame length 126) and then 86 (header 9, length 95).
        const int rest = t->info_len - t->info_offset;
        // The information field (LLC header included) keeps to what the meter accepts.
        const int room = qMin(kMaxFrame - header, params_.max_info_rx - (llc_header ? 3 : 0));
        segmented = rest > room;
        n = segmented ? room : rest;
    }
    const int length = header + n;
    // The type is in the low four bits and the length starts at bit 5, as in the receiver: 126
    // gives 0x0FCA. This also drops the segment bit tested above; it is set again at the end only
    // if data is left.
    t->format = static_cast<uint16_t>(0x0A | (length << 5));

    tx_frame_.append('\x7E');
    t->fcs_run = 0xFFFF;
    HDLC_TX_add_byte(t, static_cast<unsigned char>(0xA0 | (segmented ? 0x08 : 0) | ((length >> 8) & 0x07)));
    HDLC_TX_add_byte(t, static_cast<unsigned char>(length & 0xFF));
    // The highest group of seven bits goes first, and the low bit marks the last byte: address 200
    // is sent as 02 91.
    for (const uint32_t a : {t->dst, t->src}) {
        const unsigned len = address_length(a);
        for (unsigned i = 0; i < len; ++i) {
            const unsigned group = (address_value(a) >> (7 * (len - 1 - i))) & 0x7F;
            HDLC_TX_add_byte(t, static_cast<unsigned char>((group << 1) | (i + 1 == len ? 1 : 0)));
        }
    }
    HDLC_TX_add_byte(t, t->control);
    if (with_info) {
        // The HCS covers the bytes from the format up to the control byte. It then runs into the
        // FCS like any other byte, low half first.
        t->hcs = static_cast<uint16_t>(~t->fcs_run);
        HDLC_TX_add_byte(t, t->hcs & 0xFF);
        HDLC_TX_add_byte(t, t->hcs >> 8);
        if (llc_header) {
            HDLC_TX_add_byte(t, 0xE6);
            HDLC_TX_add_byte(t, 0xE6);
            HDLC_TX_add_byte(t, 0x00);
        }
        for (int i = 0; i < n; ++i) {
            HDLC_TX_add_byte(t, t->info[t->info_offset + i]);
        }
        // What lies beyond the offset waits in the buffer for the meter's RR.
        t->info_offset = static_cast<uint16_t>(t->info_offset + n);
    }
    t->fcs = static_cast<uint16_t>(~t->fcs_run);
    tx_frame_.append(static_cast<char>(t->fcs & 0xFF)).append(static_cast<char>(t->fcs >> 8)).append('\x7E');
    if (segmented) {
        t->format |= kSegmentBit;
    }
}

void HDLC_DLMS_exchange::HDLC_MAC_stringify_controller_cmd(control_field_enum cmd) {
    HDLC_BUF* t = tx_.get();
    // HDLC_Send reads the bit as an order to leave the data out. Without it an RR sent while
    // segments are waiting would carry the next one.
    t->format |= kSegmentBit;  // no information field
    // RR is only a selector, its control byte being built from V(R); SNRM and DISC are sent as
    // their enum values.
    t->control =
        cmd == RR ? static_cast<uint8_t>(0x01 | kControlPf | (vr(t) << 5)) : static_cast<uint8_t>(cmd);
    HDLC_Send();
    emit_frame();
}

void HDLC_DLMS_exchange::HDLC_MAC_stringify_controller_PDU(QByteArray pdu) {
    HDLC_BUF* t = tx_.get();
    if (t->info_offset < t->info_len) {
        TRACE_EXC << "HDLC segments of the previous PDU dropped" << (t->info_len - t->info_offset);
    }
    if (!rx_pdu_.isEmpty() || rx_pdu_dropped_) {
        // A new request: the rest of an answer cut short will not come.
        TRACE_EXC << "HDLC part of an answer dropped" << rx_pdu_.size();
        rx_pdu_.clear();
        rx_pdu_dropped_ = false;
    }
    std::memcpy(t->info, pdu.constData(), static_cast<size_t>(pdu.size()));
    t->info_len = static_cast<uint16_t>(pdu.size());
    t->info_offset = 0;
    // Tells HDLC_Send to put the LLC header in front of the first segment.
    set_llc(t, 1);
    send_information_frame();
}

// The next (or first) segment of the PDU in the transmit buffer, as an I-frame with the poll bit.
void HDLC_DLMS_exchange::send_information_frame() {
    HDLC_BUF* t = tx_.get();
    t->format &= static_cast<uint16_t>(~kSegmentBit);
    // With V(S) 2 and V(R) 3 the sequence bits make 0x64, and the poll bit is added to that.
    t->control = static_cast<uint8_t>((vs(t) << 1) | kControlPf | (vr(t) << 5));
    HDLC_Send();
    // V(S) moves on before the frame leaves, because the answer may come during the emit and its
    // N(R) is compared with the new value.
    set_seq(t, vs(t) + 1, vr(t));
    emit_frame();
}

void HDLC_DLMS_exchange::emit_frame() {
    // Information frames built here stay within 128 bytes, flags included, so this is a last
    // barrier should the limits above change.
    if (tx_frame_.size() > kMaxSentFrame) {
        TRACE_EXC << "HDLC frame too long, not sent" << tx_frame_.size();
        return;
    }
    emit signal_HDLC_to_device(tx_frame_);
}

// Takes one byte through the states: 0 hunts for a flag, 1 and 2 read the format, 3 and 4 the
// addresses, 5 the control byte, 6 the header check, 7 the data and FCS.
void HDLC_DLMS_exchange::HDLC_MAC_LLC_parser(unsigned char b) {
    HDLC_BUF* r = rx_.get();
    const unsigned st = state(r);
    if (st == 0) {
        if (b == 0x7E) {
            HDLC_Clear(r);
            set_state(r, 1);
        }
        return;
    }
    // Complete only from state 3 on, which is why the tests on it ask for that state. There is no
    // byte stuffing, so only the count tells a closing flag from data; a length byte of 126 is
    // itself 0x7E.
    const int len = static_cast<int>(frame_length(r));
    if (b == 0x7E) {
        if (st == 1) {
            r->fcs_run = 0xFFFF;  // another opening flag
            return;
        }
        if (st >= 3 && r->count >= len) {
            close_frame();
            return;
        }
        // Before the length is reached a flag is data.
    }
    if (st >= 3 && r->count >= len) {
        HDLC_Clear(r);  // more bytes than the length says and no closing flag: hunt again
        return;
    }
    ++r->count;
    // The last two bytes are the FCS and stay out of the sum. In states 1 and 2 the length is not
    // known yet, so those bytes are added unasked.
    if (st < 3 || r->count <= len - 2) {
        r->fcs_run = DLMS_crc_byte(r->fcs_run, b);
    }
    if (st >= 3) {
        // Keeps the latest two bytes, low half first, so at the end of the frame it holds the FCS:
        // 34 then 12 leave 0x1234.
        r->fcs = static_cast<uint16_t>((r->fcs >> 8) | (b << 8));
    }
    switch (st) {
        case 1:
            if ((b & 0xF0) == 0xA0) {
                r->format =
                    static_cast<uint16_t>((b >> 4) | ((b & 0x08) ? kSegmentBit : 0) | ((b & 0x07) << 13));
                set_state(r, 2);
            } else {
                HDLC_Clear(r);
                set_state(r, 1);
            }
            break;
        case 2:
            r->format = static_cast<uint16_t>(r->format | (b << 5));
            set_state(r, 3);
            break;
        case 3:
        case 4: {
            uint32_t* a = st == 3 ? &r->dst : &r->src;
            // Builds the same packed form as make_address: 02 gives 0x11, and 91 after it gives
            // 0xC82. The low bit of a byte ends the address.
            const unsigned n = address_length(*a);
            if (n >= 4) {
                HDLC_Clear(r);  // an address of more than four bytes
                return;
            }
            *a = (((address_value(*a) << 7) | (b >> 1u)) << 4) | (n + 1);
            if (b & 1) {
                set_state(r, st + 1);
            }
            break;
        }
        case 5:
            r->control = b;
            // The sum already includes the control byte at this point, as it is updated before the
            // switch.
            r->hcs_expected = static_cast<uint16_t>(~r->fcs_run);
            set_state(r, 6);
            break;
        case 6:
            r->hcs = static_cast<uint16_t>((r->hcs >> 8) | (b << 8));
            // Two bytes past the control byte. In a frame without information these are the FCS,
            // which equals the expected HCS because both cover the same bytes, so the check in
            // close_frame holds for both kinds.
            if (r->count >= address_length(r->dst) + address_length(r->src) + 5) {
                set_state(r, 7);
            }
            break;
        default:
            if (r->count > len - 2) {
                break;  // FCS
            }
            // The LLC header starts the first segment of an answer only.
            if (r->info_len == 0 && (r->control & 1) == 0 && rx_pdu_.isEmpty() && !rx_pdu_dropped_) {
                // E6 E7 00 is matched byte by byte and kept out of the data. After the third
                // nothing matches any more, so an E6 in the PDU itself is stored.
                const unsigned l = llc(r);
                if ((l == 0 && b == 0xE6) || (l == 1 && b == 0xE7) || (l == 2 && b == 0x00)) {
                    set_llc(r, l + 1);
                    break;
                }
            }
            if (r->info_len < HDLC_BUF::kInfoSize) {
                r->info[r->info_len++] = b;
            } else {
                // Parsing goes on so that the end of the frame is still found; the frame is
                // dropped later, once its sums have been checked.
                r->flags |= kOverflow;
            }
            break;
    }
}

void HDLC_DLMS_exchange::close_frame() {
    HDLC_BUF* r = rx_.get();
    const bool good = state(r) == 7 && r->hcs == r->hcs_expected &&
                      r->fcs == static_cast<uint16_t>(~r->fcs_run) && (r->control != 0 || r->info_len != 0);
    HDLC_BUF frame{};
    if (good) {
        frame = *r;
    }
    // The closing flag may also open the next frame. The handler works on the copy, so that
    // whatever it sets off cannot disturb the receiver.
    HDLC_Clear(r);
    set_state(r, 1);
    if (good) {
        HDLC_MAC_parser_controller(&frame);
    }
}

void HDLC_DLMS_exchange::HDLC_MAC_parser_controller(HDLC_BUF* frame) {
    HDLC_BUF* t = tx_.get();
    const uint8_t c = frame->control;
    const bool segment = frame->format & kSegmentBit;
    if ((c & 0x01) == 0) {
        if (frame->flags & kOverflow) {
            TRACE_EXC << "HDLC information field longer than" << HDLC_BUF::kInfoSize
                      << "bytes, frame dropped";
            return;
        }
        const unsigned ns = (c >> 1) & 7;
        // Adding 7 modulo 8 is one step back: with V(R) 0 the repeated frame has number 7.
        if (ns == ((vr(t) + 7) & 7)) {
            // The meter sent its last frame again: our RR got lost. Acknowledge it again, keep it once.
            if (segment) {
                HDLC_MAC_stringify_controller_cmd(RR);
            }
            return;
        }
        if (ns != vr(t)) {
            // A frame is missing in between: keep nothing and tell the meter which one we wait for.
            TRACE_EXC << "HDLC I-frame out of sequence" << ns << vr(t);
            HDLC_MAC_stringify_controller_cmd(RR);
            return;
        }
        // V(R) moves first, since both the RR below and a request sent from deliver_pdu
        // acknowledge the frame with it.
        set_seq(t, vs(t), ns + 1);
        if (!rx_pdu_dropped_ && rx_pdu_.size() + frame->info_len > kMaxReceivedPdu) {
            TRACE_EXC << "HDLC answer longer than" << kMaxReceivedPdu << "bytes, dropped";
            rx_pdu_.clear();
            // Later segments are still counted and acknowledged, so the link stays in step while
            // their data is thrown away.
            rx_pdu_dropped_ = true;
        }
        if (!rx_pdu_dropped_) {
            rx_pdu_.append(reinterpret_cast<const char*>(frame->info), frame->info_len);
        }
        if (segment) {
            HDLC_MAC_stringify_controller_cmd(RR);
            return;
        }
        // Taken out before delivery: a request sent from there would find the old bytes and report
        // them as an answer cut short.
        const QByteArray pdu = rx_pdu_;
        const bool dropped = rx_pdu_dropped_;
        rx_pdu_.clear();
        rx_pdu_dropped_ = false;
        if (!dropped) {
            deliver_pdu(pdu);
        }
        return;
    }
    const bool ua = (c & ~kControlPf) == kControlUa;
    const bool dm = (c & ~kControlPf) == kControlDm;
    // Comes before the plain UA case, which would report a fresh link. A DM also ends the wait, as
    // it too says that the link is down.
    if (disconnecting_ && (ua || dm)) {
        disconnecting_ = false;
        rx_pdu_.clear();
        rx_pdu_dropped_ = false;
        blocks_.reset();
        const QVariantMap m{{QStringLiteral("frame"), ua ? QStringLiteral("UA") : QStringLiteral("DM")}};
        emit signal_PDU_from_device(QVariant(QVariantMap{{QStringLiteral("disconnected"), m}}));
        return;
    }
    if (ua) {
        rx_pdu_.clear();
        rx_pdu_dropped_ = false;
        // Read before the signal, because the receiver may send a request at once and HDLC_Send
        // sizes its segments by these values.
        read_ua_parameters(frame);
        emit signal_PDU_from_device(QVariant(QVariantMap{{QStringLiteral("UA"), QVariantMap()}}));
        return;
    }
    if (dm) {
        TRACE_EXC << "HDLC DM: the meter is not connected";
        return;
    }
    if ((c & 0x0F) == 0x01 && t->info_offset < t->info_len) {
        // N(R) names the frame the meter expects next, so it equals V(S) only when the last
        // segment has arrived.
        if (((c >> 5) & 7) == vs(t)) {
            send_information_frame();  // the meter took the last segment
        } else {
            TRACE_EXC << "HDLC RR out of sequence" << ((c >> 5) & 7) << vs(t);
        }
    }
}

// The UA's information field: 81 80, the length, then parameters as identifier, length, value
// (big-endian); a missing or unreadable one keeps its default.
void HDLC_DLMS_exchange::read_ua_parameters(const HDLC_BUF* frame) {
    params_ = link_parameters();
    const int len = frame->info_len;
    const uint8_t* p = frame->info;
    if (len < 3 || p[0] != 0x81 || p[1] != 0x80) {
        return;
    }
    // The stated length is cut to what was received. For 81 80 03 06 01 80 the end is 6, and the
    // one parameter, 06, gets the value 128.
    const int end = qMin(len, 3 + p[2]);
    for (int i = 3; i + 2 <= end;) {
        const uint8_t id = p[i];
        const int n = p[i + 1];
        i += 2;
        if (n < 1 || n > 4 || i + n > end) {
            TRACE_EXC << "HDLC UA parameter" << id << "of length" << n << "not read";
            return;
        }
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
            v = (v << 8) | p[i + k];
        }
        i += n;
        // Four bytes can exceed an int, so the value is capped while still unsigned.
        const int value = static_cast<int>(qMin<uint32_t>(v, 0xFFFF));
        switch (id) {
            case 0x05:
                params_.max_info_tx = value;
                if (value > HDLC_BUF::kInfoSize) {
                    TRACE_EXC << "HDLC the meter may send fields of" << value << "bytes, kept are"
                              << HDLC_BUF::kInfoSize;
                }
                break;
            case 0x06:
                // A field shorter than the LLC header and one byte cannot carry anything.
                params_.max_info_rx = qMax(value, 4);
                break;
            case 0x07:
                params_.window_tx = value;
                break;
            case 0x08:
                params_.window_rx = value;
                break;
            default:
                TRACE_EXC << "HDLC UA parameter" << id << "not known";
                break;
        }
    }
}

// A complete received PDU: decoded, kept to the transfer under way, handed on.
void HDLC_DLMS_exchange::deliver_pdu(const QByteArray& pdu) {
    const QVariantMap decoded = DLMS_PDU_to_QVariantMap(pdu);
    if (decoded.contains(QStringLiteral("aare"))) {
        const QVariantMap aare = decoded.value(QStringLiteral("aare")).toMap();
        // A missing result reads as -1 and so counts as a refusal.
        const int result = aare.value(QStringLiteral("result"), -1).toInt();
        if (result != 0) {
            TRACE_EXC << "AARE: association refused, result" << result << "diagnostic"
                      << aare.value(QStringLiteral("result-source-diagnostic"))
                             .toMap()
                             .value(QStringLiteral("acse-service-user"), -1)
                             .toInt();
        }
        const dlms_initiate_response r = DLMS_initiate_response_read(
            QByteArray::fromHex(aare.value(QStringLiteral("user-information")).toString().toLatin1()));
        // The limits are set before the AARE is handed on, so a request made in answer to it
        // already keeps to them. A refusal puts the defaults back.
        blocks_.set_negotiated(result == 0 ? r : dlms_initiate_response());
        negotiated_max_pdu_ = result == 0 && r.ok ? r.max_pdu : 0;
    }
    const dlms_block_transfer::step s = blocks_.incoming(decoded);
    if (!s.send.isEmpty()) {
        send_pdu_bytes(s.send);
    }
    // A PDU that belongs to no transfer is passed on as decoded, a finished transfer as its
    // assembled result; a block in the middle of one gives no signal.
    if (!s.consumed || !s.deliver.isEmpty()) {
        emit signal_PDU_from_device(QVariant(s.consumed ? s.deliver : decoded));
    }
}
