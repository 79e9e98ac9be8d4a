#include "sim/dlms/dlms_meter_peer.h"

#include "dlms/dlms_apdu_codec.h"
#include "link/DLMS_CRC.h"
#include "logging/trace.h"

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

const QByteArray kLlcRequest("\xE6\xE6\x00", 3);
const QByteArray kLlcAnswer("\xE6\xE7\x00", 3);
const QByteArray kTunnelObis("\x00\x00\x60\x01\xFE\xFF", 6);

// xDLMS initiate response: DLMS version 6, conformance 00 1E 1D, server receive size 512, VAA name 0007.
const QByteArray kInitiateResponse = QByteArray::fromHex("0800065F1F0400001E1D02000007");

// Data-access results.
constexpr uint8_t kReadWriteDenied = 3;
constexpr uint8_t kObjectUndefined = 4;
constexpr uint8_t kTypeUnmatched = 12;
constexpr uint8_t kOtherReason = 250;

// ACSE service-user diagnostics.
constexpr uint8_t kDiagNone = 0;
constexpr uint8_t kDiagNoReason = 1;
constexpr uint8_t kDiagContextNotSupported = 2;
constexpr uint8_t kDiagMechanismRequired = 11;
constexpr uint8_t kDiagAuthenticationFailure = 13;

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
    const int n = value < 128 ? 1 : value < 16384 ? 2 : 4;
    QByteArray out;
    for (int i = n - 1; i >= 0; --i) {
        out.append(static_cast<char>(((value >> (7 * i)) & 0x7F) << 1));
    }
    out[n - 1] = static_cast<char>(out[n - 1] | 1);
    return out;
}

// A-XDR length of an octet string.
QByteArray axdr_length(int n) {
    QByteArray out;
    if (n >= 256) {
        out.append('\x82').append(static_cast<char>(n >> 8));
    } else if (n >= 128) {
        out.append('\x81');
    }
    return out.append(static_cast<char>(n & 0xFF));
}

// The UA's information field: the negotiated sizes of the information field in each direction and
// window sizes of 1.
QByteArray ua_parameters(int tx, int rx) {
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

bool dlms_meter_peer::fault_by_name(const QString& name, fault* out) {
    static const struct {
        const char* name;
        fault value;
    } table[] = {{"none", fault::none},
                 {"silent", fault::silent},
                 {"bad_fcs_once", fault::bad_fcs_once},
                 {"bad_hcs_once", fault::bad_hcs_once},
                 {"reject_association", fault::reject_association}};
    for (const auto& row : table) {
        if (name == QLatin1String(row.name)) {
            *out = row.value;
            return true;
        }
    }
    return false;
}

dlms_meter_peer::dlms_meter_peer(meter_model model, const settings& s, QObject* parent)
    : QObject(parent), model_(std::move(model)), settings_(s) {}

void dlms_meter_peer::set_fault(fault f) {
    settings_.fault_mode = f;
}

void dlms_meter_peer::slot_bytes_from_client(QByteArray data) {
    in_.append(data);
    if (busy_) {
        return;  // an answer of ours made the client send again at once; the outer call takes it
    }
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
    const int len = ((f0 & 0x07) << 8) | u8(in_, 2);
    if ((f0 & 0xF0) != 0xA0 || len < 7) {
        ++stats_.bad_frames;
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
        client_ = src;
        connected_ = true;
        associated_ = false;
        vs_ = vr_ = 0;
        rx_pdu_.clear();
        rx_dropping_ = false;
        tx_rest_.clear();
        send_frame(kUa | kPf, ua_parameters(settings_.max_info_tx, settings_.max_info_rx), false);
        return;
    }
    if (plain == kDisc) {
        send_supervisory(static_cast<uint8_t>((connected_ ? kUa : kDm) | kPf));
        connected_ = associated_ = false;
        return;
    }
    if (!connected_ || src != client_) {
        if (control & kPf) {
            send_supervisory(kDm | kPf);
        }
        return;
    }
    const unsigned nr = (control >> 5) & 7;
    if ((control & 0x01) == 0) {
        const unsigned ns = (control >> 1) & 7;
        if (ns != vr_ || nr != vs_) {
            ++stats_.sequence_errors;
        }
        vr_ = (ns + 1) & 7;
        handle_information(control, segment, info);
        return;
    }
    if ((control & 0x0F) == kRr) {
        ++stats_.rr_received;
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

void dlms_meter_peer::handle_information(uint8_t control, bool segment, const QByteArray& info) {
    if (!(control & kPf)) {
        ++stats_.bad_frames;  // a client's I-frame always polls
    }
    if (info.isEmpty()) {
        ++stats_.bad_frames;
        return;
    }
    QByteArray part = info;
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
        send_supervisory(static_cast<uint8_t>(kRr | kPf | (vr_ << 5)));
        return;
    }
    const QByteArray apdu = rx_pdu_;
    const bool dropped = rx_dropping_;
    rx_pdu_.clear();
    rx_dropping_ = false;
    const QByteArray answer = dropped ? QByteArray() : serve(apdu);
    if (answer.isEmpty()) {
        send_supervisory(static_cast<uint8_t>(kRr | kPf | (vr_ << 5)));
    } else {
        send_pdu(answer);
    }
}

QByteArray dlms_meter_peer::serve(const QByteArray& apdu) {
    if (apdu.isEmpty()) {
        return {};
    }
    switch (u8(apdu, 0)) {
        case 0x60:
            return answer_aarq(apdu);
        case 0xC1:
            return answer_set(apdu);
        case 0xC0:
            return answer_get(apdu);
        default:
            TRACE_EXC << "dlms peer: APDU not served" << u8(apdu, 0);
            return {};
    }
}

QByteArray dlms_meter_peer::answer_aarq(const QByteArray& apdu) {
    const QVariantMap aarq = DLMS_decode_pdu(apdu).value(QStringLiteral("aarq")).toMap();
    const QByteArray initiate =
        QByteArray::fromHex(aarq.value(QStringLiteral("user-information")).toString().toLatin1());
    uint8_t diag = kDiagNone;
    if (aarq.value(QStringLiteral("application-context-name")).toInt() != 1) {
        diag = kDiagContextNotSupported;
    } else if (initiate.size() != 14 || u8(initiate, 0) != 0x01 || u8(initiate, 4) != 6) {
        diag = kDiagNoReason;  // not an initiate request for DLMS version 6
    } else if (client_ >= 17) {
        const int mechanism = aarq.value(QStringLiteral("mechanism-name")).toInt();
        const QByteArray given =
            QByteArray::fromHex(aarq.value(QStringLiteral("calling-authentication-value"))
                                    .toMap()
                                    .value(QStringLiteral("charstring"))
                                    .toString()
                                    .toLatin1());
        if (mechanism != 1 && mechanism != 2) {
            diag = kDiagMechanismRequired;
        } else if (!aarq.contains(QStringLiteral("sender-acse-requirements")) ||
                   given != settings_.password) {
            diag = kDiagAuthenticationFailure;
        }
    }
    if (settings_.fault_mode == fault::reject_association && diag == kDiagNone) {
        diag = kDiagNoReason;
    }
    associated_ = diag == kDiagNone;
    associated_ ? ++stats_.associations : ++stats_.refusals;

    QByteArray body = QByteArray::fromHex("A109060760857405080101");
    body.append(QByteArray::fromHex("A203020100"));
    body[body.size() - 1] = static_cast<char>(associated_ ? 0 : 1);
    body.append(QByteArray::fromHex("A305A103020100"));
    body[body.size() - 1] = static_cast<char>(diag);
    if (associated_) {
        body.append('\xBE').append('\x10').append('\x04').append('\x0E').append(kInitiateResponse);
    }
    QByteArray out("\x61", 1);
    return out.append(static_cast<char>(body.size())).append(body);
}

// C1 01 invoke class(2) instance(6) attribute access-selection(0) value
QByteArray dlms_meter_peer::answer_set(const QByteArray& apdu) {
    if (apdu.size() < 13 || u8(apdu, 1) != 0x01) {
        return {};
    }
    QByteArray out("\xC5\x01", 2);
    out.append(apdu.at(2));
    auto refuse = [&](uint8_t code) { return out.append('\x01').append(static_cast<char>(code)); };
    if (!associated_) {
        return refuse(kReadWriteDenied);
    }
    const int class_id = (u8(apdu, 3) << 8) | u8(apdu, 4);
    if (class_id != 1 || apdu.mid(5, 6) != kTunnelObis || u8(apdu, 11) != 2) {
        return refuse(kObjectUndefined);
    }
    if (u8(apdu, 12) != 0) {
        return refuse(kOtherReason);
    }
    // The value: an octet string, A-XDR length, filling the rest of the APDU exactly.
    int p = 13;
    if (p >= apdu.size() || u8(apdu, p++) != 0x09 || p >= apdu.size()) {
        return refuse(kTypeUnmatched);
    }
    int n = u8(apdu, p++);
    if (n == 0x81 || n == 0x82) {
        const int bytes = n & 0x03;
        if (p + bytes > apdu.size()) {
            return refuse(kTypeUnmatched);
        }
        n = bytes == 1 ? u8(apdu, p) : (u8(apdu, p) << 8) | u8(apdu, p + 1);
        p += bytes;
    }
    if (p + n != apdu.size()) {
        return refuse(kTypeUnmatched);
    }
    const QByteArray reply = model_ ? model_(apdu.mid(p, n)) : QByteArray();
    out.append('\x00');
    if (!reply.isEmpty()) {
        out.append('\x09').append(axdr_length(reply.size())).append(reply);
    }
    return out;
}

// Only the tunnel's value can be set; nothing can be read.
QByteArray dlms_meter_peer::answer_get(const QByteArray& apdu) {
    if (apdu.size() < 13 || u8(apdu, 1) != 0x01) {
        return {};
    }
    QByteArray out("\xC4\x01", 2);
    out.append(apdu.at(2)).append('\x01');
    return out.append(static_cast<char>(associated_ ? kObjectUndefined : kReadWriteDenied));
}

void dlms_meter_peer::send_pdu(const QByteArray& apdu) {
    tx_rest_ = kLlcAnswer + apdu;
    send_next_segment();
}

void dlms_meter_peer::send_next_segment() {
    const QByteArray part = tx_rest_.left(settings_.max_info_tx);
    tx_rest_.remove(0, part.size());
    const uint8_t control = static_cast<uint8_t>((vs_ << 1) | kPf | (vr_ << 5));
    vs_ = (vs_ + 1) & 7;
    send_frame(control, part, !tx_rest_.isEmpty());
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
    const int len = 2 + dst.size() + src.size() + 1 + (info.isEmpty() ? 0 : 2 + info.size()) + 2;
    QByteArray f;
    f.append(static_cast<char>(0xA0 | (segment ? 0x08 : 0) | ((len >> 8) & 0x07)));
    f.append(static_cast<char>(len & 0xFF)).append(dst).append(src).append(static_cast<char>(control));
    if (!info.isEmpty()) {
        uint16_t hcs = crc(f, f.size());
        if (settings_.fault_mode == fault::bad_hcs_once) {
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
