/*
 * Turns a client's byte stream into HDLC frames and answers them as a meter would. Bytes gather in
 * in_, take_frame cuts frames out of them, and handle_frame checks each one and acts on its
 * control byte. Information from I-frames is joined in rx_pdu_ until a frame without the segment
 * bit completes the request, which cosem_ then serves. The answer waits in tx_rest_ and leaves one
 * segment at a time. SNRM must come first: it sets the client address and clears the sequence
 * numbers and buffers that the other steps share.
 */
#include "sim/dlms/dlms_meter_peer.h"

#include "link/DLMS_CRC.h"

#include <utility>

namespace {

constexpr char kFlag = 0x7E;
constexpr uint8_t kPf = 0x10;
constexpr uint8_t kSnrm = 0x83;  // without P/F
constexpr uint8_t kDisc = 0x43;
constexpr uint8_t kUa = 0x63;
constexpr uint8_t kDm = 0x0F;
constexpr uint8_t kRr = 0x01;
constexpr int kMaxRequest = 65535;

// The length is given because the literal holds a zero byte, where the plain constructor would
// stop.
const QByteArray kLlcRequest("\xE6\xE6\x00", 3);
const QByteArray kLlcAnswer("\xE6\xE7\x00", 3);
uint8_t u8(const QByteArray& b, int i) {
    return static_cast<uint8_t>(b.at(i));
}

uint16_t le16(const QByteArray& b, int i) {
    return static_cast<uint16_t>(u8(b, i) | (u8(b, i + 1) << 8));
}

void append_le16(QByteArray& b, uint16_t v) {
    b.append(static_cast<char>(v & 0xFF)).append(static_cast<char>(v >> 8));
}

uint16_t crc(const QByteArray& b, int len) {
    return DLMS_crc_buff(reinterpret_cast<const uint8_t*>(b.constData()), static_cast<unsigned>(len));
}

// An HDLC address field: 1, 2 or 4 bytes of seven bits, the last with bit 0 set.
QByteArray address_field(uint32_t value) {
    // High bits go first: 1 becomes 03, and 200 becomes 02 91 (200 >> 7 is 1, shifted to 02; the
    // low part 72 is shifted to 90 and gets the end bit). Bits from 28 up are lost.
    const int n = value < 128 ? 1 : value < 16384 ? 2 : 4;
    QByteArray out;
    for (int i = n - 1; i >= 0; --i) {
        out.append(static_cast<char>(((value >> (7 * i)) & 0x7F) << 1));
    }
    out[n - 1] = static_cast<char>(out[n - 1] | 1);
    return out;
}

// The UA's information field: the negotiated sizes of the information field in each direction and
// window sizes of 1.
QByteArray ua_parameters(int tx, int rx) {
    // With 128 both ways the result is 81 80 12 05 01 80 06 01 80 and the twelve fixed window
    // bytes; a size of 512 is written 02 02 00 after its tag.
    QByteArray params;
    for (const auto& p : {std::make_pair('\x05', tx), std::make_pair('\x06', rx)}) {
        params.append(p.first);
        if (p.second > 0xFF) {
            params.append('\x02').append(static_cast<char>(p.second >> 8));
        } else {
            params.append('\x01');
        }
        params.append(static_cast<char>(p.second & 0xFF));
    }
    params.append(QByteArray::fromHex("070400000001080400000001"));
    QByteArray out("\x81\x80", 2);
    return out.append(static_cast<char>(params.size())).append(params);
}

}  // namespace

// The match is exact, case included; on an unknown name *out keeps its value.
bool dlms_meter_peer::fault_by_name(const QString& name, fault* out) {
    static const struct {
        const char* name;
        fault value;
    } table[] = {{"none", fault::none},
                 {"silent", fault::silent},
                 {"bad_fcs_once", fault::bad_fcs_once},
                 {"bad_hcs_once", fault::bad_hcs_once},
                 {"reject_association", fault::reject_association},
                 {"exception_response", fault::exception_response},
                 {"service_error", fault::service_error},
                 {"skip_sequence_once", fault::skip_sequence_once}};
    for (const auto& row : table) {
        if (name == QLatin1String(row.name)) {
            *out = row.value;
            return true;
        }
    }
    return false;
}

namespace {

dlms_peer_cosem::config cosem_config(const dlms_meter_peer::settings& s) {
    dlms_peer_cosem::config c;
    c.password = s.password;
    c.max_pdu = s.max_pdu;
    c.conformance = s.conformance;
    c.objects = s.objects;
    return c;
}

}  // namespace

dlms_meter_peer::dlms_meter_peer(meter_model model, const settings& s, QObject* parent)
    : QObject(parent), settings_(s), cosem_(std::move(model), cosem_config(s)) {
    // cosem_config leaves the fault out, so this call hands it to cosem_.
    set_fault(s.fault_mode);
}

// Splits a fault between the layers: refusals and error answers are switched in cosem_, while the
// others are read from settings_.fault_mode as frames are handled and sent. Both switches are set
// on every call, so a new fault also ends the one before.
void dlms_meter_peer::set_fault(fault f) {
    settings_.fault_mode = f;
    cosem_.set_reject(f == fault::reject_association);
    cosem_.set_mode(f == fault::exception_response ? dlms_peer_cosem::answer_mode::exception_response
                    : f == fault::service_error    ? dlms_peer_cosem::answer_mode::service_error
                                                   : dlms_peer_cosem::answer_mode::normal);
}

dlms_meter_peer::counters dlms_meter_peer::stats() const {
    counters c = stats_;
    const dlms_peer_cosem::counters& a = cosem_.stats();
    c.associations = a.associations;
    c.refusals = a.refusals;
    c.blocks_received = a.blocks_received;
    c.blocks_sent = a.blocks_sent;
    c.too_long = a.too_long;
    c.largest_request = a.largest_request;
    c.largest_answer = a.largest_answer;
    return c;
}

void dlms_meter_peer::slot_bytes_from_client(QByteArray data) {
    in_.append(data);
    if (busy_) {
        return;  // an answer of ours made the client send again at once; the outer call takes it
    }
    // Bytes that arrive during an emit are then only added to in_, so a second frame cannot change
    // the sequence state in the middle of the first.
    busy_ = true;
    while (take_frame()) {
    }
    busy_ = false;
}

// Takes one frame, or one byte that cannot start a frame, off the front of in_. False when more
// bytes are needed. The length field, not a flag, ends a frame: there is no byte stuffing.
bool dlms_meter_peer::take_frame() {
    const int flag = in_.indexOf(kFlag);
    if (flag < 0) {
        in_.clear();
        return false;
    }
    int p = flag;
    while (p + 1 < in_.size() && in_.at(p + 1) == kFlag) {
        ++p;  // shared or repeated flags
    }
    in_.remove(0, p);
    if (in_.size() < 3) {
        return false;
    }
    const uint8_t f0 = u8(in_, 1);
    // Eleven bits of length, counted from the format byte through the FCS without the flags: A8 8A
    // gives 138.
    const int len = ((f0 & 0x07) << 8) | u8(in_, 2);
    // The least is 7: two format bytes, two addresses, the control byte and two of FCS.
    if ((f0 & 0xF0) != 0xA0 || len < 7) {
        ++stats_.bad_frames;
        // Dropping the flag alone restarts the search at the next flag, which may lie inside the
        // false frame.
        in_.remove(0, 1);
        return true;
    }
    if (in_.size() < len + 2) {
        return false;
    }
    if (in_.at(len + 1) != kFlag) {
        ++stats_.bad_frames;
        in_.remove(0, 1);
        return true;
    }
    const QByteArray frame = in_.mid(1, len);
    in_.remove(0, len + 1);  // the closing flag stays: it may open the next frame
    handle_frame(frame);
    return true;
}

void dlms_meter_peer::handle_frame(const QByteArray& f) {
    const int len = f.size();
    if (crc(f, len - 2) != le16(f, len - 2)) {
        ++stats_.bad_frames;
        return;
    }
    // Destination: this meter's address, 1, 2 or 4 bytes.
    int p = 2;
    uint32_t dst = 0;
    int n = 0;
    // Seven bits a byte, high part first, until bit 0 is set: 02 91 gives (1 << 7) | 72 = 200. A
    // fifth step is allowed so that an overlong address ends with n = 5 and is refused below.
    while (p < len - 2 && n < 5) {
        const uint8_t b = u8(f, p++);
        dst = (dst << 7) | (b >> 1);
        ++n;
        if (b & 1) {
            break;
        }
    }
    if ((n != 1 && n != 2 && n != 4) || !(u8(f, p - 1) & 1)) {
        ++stats_.bad_frames;
        return;
    }
    // Source: the client, one byte.
    if (p >= len - 3 || !(u8(f, p) & 1)) {
        ++stats_.bad_frames;
        return;
    }
    const uint32_t src = u8(f, p++) >> 1;
    const uint8_t control = u8(f, p++);
    QByteArray info;
    // Without information only the FCS follows the control byte, so len is p + 2. Anything longer
    // must start with an HCS over the p bytes before it.
    if (len > p + 2) {
        if (len < p + 4 || crc(f, p) != le16(f, p)) {
            ++stats_.bad_frames;  // no room for an HCS, or a wrong one
            return;
        }
        info = f.mid(p + 2, len - 2 - (p + 2));
    }
    if (dst != settings_.server_address) {
        return;  // another meter's frame
    }
    stats_.largest_info = qMax(stats_.largest_info, static_cast<int>(info.size()));
    if (info.size() > settings_.max_info_rx) {
        ++stats_.bad_frames;
        return;
    }
    ++stats_.frames;
    if (settings_.fault_mode == fault::silent) {
        return;
    }
    const bool segment = u8(f, 0) & 0x08;
    const uint8_t plain = control & ~kPf;
    if (plain == kSnrm) {
        // SNRM starts afresh even on an open link: the sender becomes the client, and the
        // association, a half-received request and an unsent answer are dropped.
        client_ = src;
        connected_ = true;
        cosem_.release();
        vs_ = vr_ = 0;
        rx_pdu_.clear();
        rx_dropping_ = false;
        tx_rest_.clear();
        last_info_.clear();
        send_frame(kUa | kPf,
                   settings_.ua_parameters ? ua_parameters(settings_.max_info_tx, settings_.max_info_rx)
                                           : QByteArray(),
                   false);
        return;
    }
    if (plain == kDisc) {
        ++stats_.disconnects;
        // Sent before connected_ is cleared, as the choice between UA and DM depends on it.
        send_supervisory(static_cast<uint8_t>((connected_ ? kUa : kDm) | kPf));
        connected_ = false;
        cosem_.release();
        return;
    }
    if (!connected_ || src != client_) {
        if (control & kPf) {
            send_supervisory(kDm | kPf);
        }
        return;
    }
    const unsigned nr = (control >> 5) & 7;
    // N(R) is the number the client expects next, so equality with vs_ acknowledges our last
    // I-frame.
    if (nr == vs_) {
        last_info_.clear();  // the client took it
    }
    if ((control & 0x01) == 0) {
        const unsigned ns = (control >> 1) & 7;
        // A wrong number is counted but the frame is still taken, and vr_ then follows the
        // client's own count.
        if (ns != vr_ || nr != vs_) {
            ++stats_.sequence_errors;
        }
        // Adding 7 modulo 8 gives the number before vs_, also across the wrap: 0 gives 7.
        if (nr == ((vs_ + 7) & 7) && nr != vs_) {
            // The client never got our last frame and has moved on: that answer is given up.
            vs_ = nr;
            tx_rest_.clear();
            last_info_.clear();
        }
        vr_ = (ns + 1) & 7;
        handle_information(control, segment, info);
        return;
    }
    if ((control & 0x0F) == kRr) {
        ++stats_.rr_received;
        if (nr == ((vs_ + 7) & 7) && !last_info_.isEmpty()) {
            // The client lacks our last I-frame: send it again under the number it waits for.
            ++stats_.retransmissions;
            // vs_ stays as it is: with vs_ at 3, an RR asking for 2 gets frame 2 again, with the
            // current vr_.
            send_frame(static_cast<uint8_t>((nr << 1) | kPf | (vr_ << 5)), last_info_, last_segment_);
            return;
        }
        if (nr != vs_) {
            ++stats_.sequence_errors;
        }
        if (!tx_rest_.isEmpty()) {
            send_next_segment();
        } else if (control & kPf) {
            send_supervisory(static_cast<uint8_t>(kRr | kPf | (vr_ << 5)));
        }
        return;
    }
    ++stats_.bad_frames;  // no other frame is expected of a client
}

// Joins the segments of a request and has it served when the last one arrives. handle_frame has
// already advanced vr_, so an RR sent here acknowledges this very frame.
void dlms_meter_peer::handle_information(uint8_t control, bool segment, const QByteArray& info) {
    if (!(control & kPf)) {
        ++stats_.bad_frames;  // a client's I-frame always polls
    }
    if (info.isEmpty()) {
        ++stats_.bad_frames;
        return;
    }
    QByteArray part = info;
    // The LLC header is expected on the first segment alone; an empty rx_pdu_ marks that one.
    if (rx_pdu_.isEmpty() && !rx_dropping_) {
        if (!part.startsWith(kLlcRequest)) {
            ++stats_.bad_frames;
            rx_dropping_ = true;
        }
        part.remove(0, kLlcRequest.size());
    }
    if (!rx_dropping_ && rx_pdu_.size() + part.size() > kMaxRequest) {
        rx_pdu_.clear();
        rx_dropping_ = true;
    }
    if (!rx_dropping_) {
        rx_pdu_.append(part);
    }
    if (segment) {
        ++stats_.segments_received;
        // Sent for a skipped request too, so that the client goes on to its last segment.
        send_supervisory(static_cast<uint8_t>(kRr | kPf | (vr_ << 5)));
        return;
    }
    const QByteArray apdu = rx_pdu_;
    const bool dropped = rx_dropping_;
    rx_pdu_.clear();
    rx_dropping_ = false;
    const QByteArray answer = dropped ? QByteArray() : cosem_.serve(apdu, client_);
    if (answer.isEmpty()) {
        // A skipped request, or one that cosem_ has no answer for, still gets its poll answered.
        send_supervisory(static_cast<uint8_t>(kRr | kPf | (vr_ << 5)));
    } else {
        send_pdu(answer);
    }
}

void dlms_meter_peer::send_pdu(const QByteArray& apdu) {
    // The header counts against the first segment: with max_info_tx at 128, a 300-byte answer goes
    // out as 128, 128 and 47 bytes.
    tx_rest_ = kLlcAnswer + apdu;
    send_next_segment();
}

void dlms_meter_peer::send_next_segment() {
    const QByteArray part = tx_rest_.left(settings_.max_info_tx);
    tx_rest_.remove(0, part.size());
    unsigned ns = vs_;
    if (settings_.fault_mode == fault::skip_sequence_once) {
        ns = (ns + 1) & 7;
        settings_.fault_mode = fault::none;
    }
    const uint8_t control = static_cast<uint8_t>((ns << 1) | kPf | (vr_ << 5));
    // vs_ advances as if the right number had gone out. With skip_sequence_once and vs_ at 2, the
    // frame carries 3 and vs_ becomes 3, so the client's RR for 2 leads to the resend in
    // handle_frame.
    vs_ = (vs_ + 1) & 7;
    // This is the bare information field, so a resend gets freshly computed checks.
    last_info_ = part;
    last_segment_ = !tx_rest_.isEmpty();
    send_frame(control, part, last_segment_);
}

void dlms_meter_peer::send_supervisory(uint8_t control) {
    if ((control & 0x0F) == kRr) {
        ++stats_.rr_sent;
    }
    send_frame(control, QByteArray(), false);
}

void dlms_meter_peer::send_frame(uint8_t control, const QByteArray& info, bool segment) {
    const QByteArray dst = address_field(client_);
    const QByteArray src = address_field(settings_.server_address);
    // Must agree with what is appended below: client 16 and server 1 give 7 for an RR, and 29 with
    // 20 information bytes.
    const int len = 2 + dst.size() + src.size() + 1 + (info.isEmpty() ? 0 : 2 + info.size()) + 2;
    QByteArray f;
    f.append(static_cast<char>(0xA0 | (segment ? 0x08 : 0) | ((len >> 8) & 0x07)));
    f.append(static_cast<char>(len & 0xFF)).append(dst).append(src).append(static_cast<char>(control));
    if (!info.isEmpty()) {
        uint16_t hcs = crc(f, f.size());
        if (settings_.fault_mode == fault::bad_hcs_once) {
            // Spoiled before the FCS is computed, so the FCS covers the wrong HCS and is itself
            // right.
            hcs ^= 0x0100;
            settings_.fault_mode = fault::none;
        }
        append_le16(f, hcs);
        f.append(info);
    }
    uint16_t fcs = crc(f, f.size());
    if (settings_.fault_mode == fault::bad_fcs_once) {
        fcs ^= 0x0001;
        settings_.fault_mode = fault::none;
    }
    append_le16(f, fcs);
    emit signal_bytes_to_client(kFlag + f + kFlag);
}
