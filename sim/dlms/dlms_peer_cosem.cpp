/*
 * Serves DLMS application requests one at a time and returns the answer, empty when there is none
 * to send. serve keeps the size records, and answer_apdu picks a handler by the first two bytes.
 * An AARQ decides whether associated_ is set; without it nothing is read or written. Both Set
 * paths end in store_value, which runs the meter model for the tunnel object and replaces stored
 * data for others. Long transfers span calls: set_key_, set_data_ and set_block_ gather an
 * incoming value, get_rest_ and get_block_ track an outgoing one, and release ends both.
 */
#include "sim/dlms/dlms_peer_cosem.h"

#include <utility>

namespace {

const QByteArray kTunnelObis("\x00\x00\x60\x01\xFE\xFF", 6);

// Data-access results.
constexpr uint8_t kReadWriteDenied = 3;
constexpr uint8_t kObjectUndefined = 4;
constexpr uint8_t kTypeUnmatched = 12;
constexpr uint8_t kNoLongGet = 17;
constexpr uint8_t kBlockNumberInvalid = 19;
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

quint32 be32(const QByteArray& b, int i) {
    // Widened before the shift, as a first byte of 0x80 or more shifted by 24 would not fit a
    // signed int. The caller makes sure that four bytes are there.
    return (quint32{u8(b, i)} << 24) | (quint32{u8(b, i + 1)} << 16) | (quint32{u8(b, i + 2)} << 8) |
           u8(b, i + 3);
}

void put32(QByteArray& b, quint32 v) {
    b.append(static_cast<char>(v >> 24)).append(static_cast<char>(v >> 16));
    b.append(static_cast<char>(v >> 8)).append(static_cast<char>(v));
}

// A-XDR length of an octet string.
QByteArray axdr_length(int n) {
    // 100 gives 64, 200 gives 81 C8 and 300 gives 82 01 2C. Two length bytes are the most it
    // writes, so n must stay below 65536.
    QByteArray out;
    if (n >= 256) {
        out.append('\x82').append(static_cast<char>(n >> 8));
    } else if (n >= 128) {
        out.append('\x81');
    }
    return out.append(static_cast<char>(n & 0xFF));
}

// Reads an A-XDR length at p (advancing it); -1 when the bytes end first.
int axdr_length_read(const QByteArray& b, int& p) {
    if (p >= b.size()) {
        return -1;
    }
    int n = u8(b, p++);
    if (n == 0x81 || n == 0x82) {
        // The low two bits give the count of length bytes, 1 or 2, which must all be there before
        // they are read.
        const int bytes = n & 0x03;
        if (p + bytes > b.size()) {
            return -1;
        }
        n = bytes == 1 ? u8(b, p) : (u8(b, p) << 8) | u8(b, p + 1);
        p += bytes;
    }
    return n;
}

// The bytes of an octet string element that fills `value` exactly; false otherwise.
bool octet_string(const QByteArray& value, QByteArray* out) {
    int p = 0;
    if (value.isEmpty() || u8(value, p++) != 0x09) {
        return false;
    }
    const int n = axdr_length_read(value, p);
    // Left-over bytes are refused as well: 09 02 41 42 passes, 09 01 41 42 does not.
    if (n < 0 || p + n != value.size()) {
        return false;
    }
    *out = value.mid(p, n);
    return true;
}

// The elements of an AARQ that the meter looks at.
struct aarq_fields {
    // -1 stands for an element that was not found, so comparing it with an expected number fails.
    int context = -1;
    bool authentication = false;
    int mechanism = -1;
    QByteArray password;
    QByteArray initiate;
};

// 60 len, then BER elements: tag, length, content. Lengths of 128 and more come in their long form, as
// a long password makes them.
aarq_fields read_aarq(const QByteArray& apdu) {
    aarq_fields a;
    int p = 1;
    const int outer = axdr_length_read(apdu, p);
    if (outer < 0) {
        return a;
    }
    const int end = qMin(apdu.size(), p + outer);
    while (p + 2 <= end) {
        const uint8_t tag = u8(apdu, p++);
        const int len = axdr_length_read(apdu, p);
        if (len < 0 || p + len > end) {
            break;
        }
        const QByteArray c = apdu.mid(p, len);
        p += len;
        // The inner element: its tag, its length, its bytes (cut where the outer one ends).
        int q = 1;
        const int inner = axdr_length_read(c, q);
        // Keeps u8(c, 0) below from reading an empty element.
        const bool filled = len >= 2 && inner >= 0;
        if (tag == 0xA1 && len == 9) {
            // The content is 06 07 and a seven-byte object identifier, whose last byte is the
            // context number.
            a.context = u8(c, 8);
        } else if (tag == 0x8A && c == QByteArray("\x07\x80", 2)) {
            a.authentication = true;
        } else if (tag == 0x8B && len == 7) {
            a.mechanism = u8(c, 6);
        } else if (tag == 0xAC && filled && u8(c, 0) == 0x80) {
            a.password = c.mid(q, inner);
        } else if (tag == 0xBE && filled && u8(c, 0) == 0x04) {
            a.initiate = c.mid(q, inner);
        }
    }
    return a;
}

}  // namespace

dlms_peer_cosem::dlms_peer_cosem(meter_model model, const config& c) : model_(std::move(model)), config_(c) {}

QString dlms_peer_cosem::object_key(int class_id, const QByteArray& obis, int attribute) {
    return QStringLiteral("%1/%2/%3")
        .arg(class_id)
        .arg(QString::fromLatin1(obis.toHex().toUpper()))
        .arg(attribute);
}

// Ends the association and a transfer under way; stored objects stay. The block numbers need no
// reset, as an empty set_key_ or get_rest_ already bars a continuation.
void dlms_peer_cosem::release() {
    associated_ = false;
    set_key_.clear();
    set_data_.clear();
    get_rest_.clear();
}

// Neither side's size may be exceeded: 512 here and 256 at the client give 256.
int dlms_peer_cosem::send_limit() const {
    return qMin(config_.max_pdu, client_max_pdu_);
}

QByteArray dlms_peer_cosem::serve(const QByteArray& apdu, uint32_t client) {
    if (apdu.isEmpty()) {
        return {};
    }
    stats_.largest_request = qMax(stats_.largest_request, static_cast<int>(apdu.size()));
    QByteArray answer = answer_apdu(apdu, client);
    stats_.largest_answer = qMax(stats_.largest_answer, static_cast<int>(answer.size()));
    return answer;
}

QByteArray dlms_peer_cosem::answer_apdu(const QByteArray& apdu, uint32_t client) {
    const uint8_t tag = u8(apdu, 0);
    // Comes ahead of the size check because the sizes are agreed by this very exchange.
    if (tag == 0x60) {
        return answer_aarq(apdu, client);
    }
    if (apdu.size() > config_.max_pdu) {
        ++stats_.too_long;
        return QByteArray::fromHex("D80104");  // service not allowed: PDU too long
    }
    if (tag != 0xC0 && tag != 0xC1) {
        return QByteArray::fromHex("D80202");  // service unknown: not supported
    }
    // The two error modes act before the handlers, so a Set answered this way stores nothing.
    if (config_.mode == answer_mode::exception_response) {
        return QByteArray::fromHex("D80101");  // service not allowed: operation not possible
    }
    if (config_.mode == answer_mode::service_error) {
        // read or write, service error "service", service unsupported
        return QByteArray::fromHex(tag == 0xC0 ? "0E050302" : "0E060302");
    }
    // The handlers read the invoke byte at index 2 without a check of their own.
    if (apdu.size() < 3) {
        return {};
    }
    switch ((tag << 8) | u8(apdu, 1)) {
        case 0xC001:
            return answer_get(apdu);
        case 0xC002:
            return answer_get_next(apdu);
        case 0xC101:
            return answer_set(apdu);
        case 0xC102:
        case 0xC103:
            return answer_set_block(apdu);
        default:
            return QByteArray::fromHex("D80202");
    }
}

QByteArray dlms_peer_cosem::answer_aarq(const QByteArray& apdu, uint32_t client) {
    const aarq_fields a = read_aarq(apdu);
    uint8_t diag = kDiagNone;
    // The first failing check sets the diagnostic: context, then initiate request, then, for
    // clients from 17 up, mechanism and password. In the 14-byte initiate request, index 4 is the
    // version and 12 and 13 are the client's receive size.
    if (a.context != 1) {
        diag = kDiagContextNotSupported;
    } else if (a.initiate.size() != 14 || u8(a.initiate, 0) != 0x01 || u8(a.initiate, 4) != 6) {
        diag = kDiagNoReason;  // not an initiate request for DLMS version 6
    } else if (client >= 17) {
        if (a.mechanism != 1 && a.mechanism != 2) {
            diag = kDiagMechanismRequired;
        } else if (!a.authentication || a.password != config_.password) {
            diag = kDiagAuthenticationFailure;
        }
    }
    // A forced refusal does not hide a diagnostic found above.
    if (config_.reject && diag == kDiagNone) {
        diag = kDiagNoReason;
    }
    // release clears associated_, so it has to run before the new value is set; a refused AARQ
    // thus also ends an earlier association.
    release();
    associated_ = diag == kDiagNone;
    associated_ ? ++stats_.associations : ++stats_.refusals;
    if (associated_) {
        client_max_pdu_ = (u8(a.initiate, 12) << 8) | u8(a.initiate, 13);
    }

    QByteArray body = QByteArray::fromHex("A109060760857405080101");
    body.append(QByteArray::fromHex("A203020100"));
    body[body.size() - 1] = static_cast<char>(associated_ ? 0 : 1);
    body.append(QByteArray::fromHex("A305A103020100"));
    body[body.size() - 1] = static_cast<char>(diag);
    if (associated_) {
        // Initiate response: DLMS version 6, the conformance, the server's receive size, VAA name 0007.
        QByteArray initiate = QByteArray::fromHex("0800065F1F0400");
        // High byte first: 0x001E1D goes out as 00 1E 1D, and bits above 23 are dropped.
        initiate.append(static_cast<char>(config_.conformance >> 16))
            .append(static_cast<char>(config_.conformance >> 8))
            .append(static_cast<char>(config_.conformance));
        initiate.append(static_cast<char>(config_.max_pdu >> 8)).append(static_cast<char>(config_.max_pdu));
        initiate.append('\x00').append('\x07');
        // The initiate response is 14 bytes long, so the wrapper reads BE 10 04 0E.
        body.append('\xBE').append(static_cast<char>(initiate.size() + 2)).append('\x04');
        body.append(static_cast<char>(initiate.size())).append(initiate);
    }
    QByteArray out("\x61", 1);
    // One length byte is enough: the body has 23 bytes when refused and 41 when accepted.
    return out.append(static_cast<char>(body.size())).append(body);
}

// The Set-Response (normal, or last datablock with its number): the tunnel answers with the meter's
// reply, a stored object takes the value.
QByteArray dlms_peer_cosem::store_value(uint8_t invoke, const QString& key, const QByteArray& value,
                                        bool last_block, quint32 block) {
    QByteArray out(last_block ? "\xC5\x03" : "\xC5\x01", 2);
    out.append(static_cast<char>(invoke));
    uint8_t code = 0;
    QByteArray reply;
    // The tunnel is tested ahead of the stored objects and needs no entry among them.
    if (key == object_key(1, kTunnelObis, 2)) {
        QByteArray command;
        if (!octet_string(value, &command)) {
            code = kTypeUnmatched;
        } else if (model_) {
            // An empty reply leaves code at 0, so the client sees success without data.
            reply = model_(command);
        }
    } else if (!config_.objects.contains(key)) {
        // A Set replaces a value but does not create an object.
        code = kObjectUndefined;
    } else if (value.isEmpty()) {
        code = kTypeUnmatched;
    } else {
        config_.objects.insert(key, value);
    }
    out.append(static_cast<char>(code));
    if (last_block) {
        put32(out, block);  // a last-datablock answer carries no data
    } else if (code == 0 && !reply.isEmpty()) {
        out.append('\x09').append(axdr_length(reply.size())).append(reply);
    }
    return out;
}

// C1 01 invoke class(2) instance(6) attribute access-selection(0) value
QByteArray dlms_peer_cosem::answer_set(const QByteArray& apdu) {
    QByteArray out("\xC5\x01", 2);
    out.append(apdu.at(2));
    auto refuse = [&](uint8_t code) { return out.append('\x01').append(static_cast<char>(code)); };
    // The fixed part takes 13 bytes: two of tag and type, invoke, two of class, six of OBIS,
    // attribute and access selection.
    if (apdu.size() < 13) {
        return refuse(kOtherReason);
    }
    if (!associated_) {
        return refuse(kReadWriteDenied);
    }
    if (u8(apdu, 12) != 0) {
        return refuse(kOtherReason);
    }
    const QString key = object_key((u8(apdu, 3) << 8) | u8(apdu, 4), apdu.mid(5, 6), u8(apdu, 11));
    return store_value(u8(apdu, 2), key, apdu.mid(13), false, 0);
}

// C1 02 invoke class(2) instance(6) attribute access(0) last block(4) raw-data
// C1 03 invoke last block(4) raw-data
QByteArray dlms_peer_cosem::answer_set_block(const QByteArray& apdu) {
    const bool first = u8(apdu, 1) == 2;
    const uint8_t invoke = u8(apdu, 2);
    int p = first ? 13 : 3;
    QByteArray out("\xC5\x03", 2);
    out.append(static_cast<char>(invoke));
    // A refusal also drops the transfer, so the client has to begin again with a first datablock.
    auto refuse = [&](uint8_t code, quint32 block) {
        set_key_.clear();
        set_data_.clear();
        out.append(static_cast<char>(code));
        put32(out, block);
        return out;
    };
    // The last flag, four number bytes and at least one length byte must follow the header.
    if (apdu.size() < p + 6) {
        return refuse(kOtherReason, 0);
    }
    if (!associated_) {
        return refuse(kReadWriteDenied, 0);
    }
    const bool last = u8(apdu, p) != 0;
    const quint32 block = be32(apdu, p + 1);
    p += 5;
    const int n = axdr_length_read(apdu, p);
    if (n < 0 || p + n != apdu.size() || (first && u8(apdu, 12) != 0)) {
        return refuse(kOtherReason, block);
    }
    if (first) {
        // A first datablock replaces a transfer that was left unfinished.
        set_key_ = object_key((u8(apdu, 3) << 8) | u8(apdu, 4), apdu.mid(5, 6), u8(apdu, 11));
        set_data_.clear();
        set_block_ = 0;
    }
    // Numbers run 1, 2, 3 without gaps or repeats; an empty set_key_ means that no transfer is
    // open.
    if (set_key_.isEmpty() || block != set_block_ + 1) {
        return refuse(kBlockNumberInvalid, block);
    }
    ++stats_.blocks_received;
    set_block_ = block;
    set_data_.append(apdu.mid(p, n));
    if (!last) {
        QByteArray ack("\xC5\x02", 2);
        ack.append(static_cast<char>(invoke));
        put32(ack, block);
        return ack;
    }
    // Copied out so that the transfer is closed before the value is stored, whatever the result.
    const QString key = set_key_;
    const QByteArray value = set_data_;
    set_key_.clear();
    set_data_.clear();
    return store_value(invoke, key, value, true, block);
}

// C0 01 invoke class(2) instance(6) attribute access-selection
QByteArray dlms_peer_cosem::answer_get(const QByteArray& apdu) {
    QByteArray out("\xC4\x01", 2);
    out.append(apdu.at(2));
    auto refuse = [&](uint8_t code) { return out.append('\x01').append(static_cast<char>(code)); };
    if (apdu.size() < 13) {
        return refuse(kOtherReason);
    }
    if (!associated_) {
        return refuse(kReadWriteDenied);
    }
    const QString key = object_key((u8(apdu, 3) << 8) | u8(apdu, 4), apdu.mid(5, 6), u8(apdu, 11));
    if (!config_.objects.contains(key)) {
        return refuse(kObjectUndefined);
    }
    const QByteArray data = config_.objects.value(key);
    get_rest_.clear();
    // Four bytes stand before the data, so a limit of 128 lets 124 bytes through in one piece.
    if (out.size() + 1 + data.size() <= send_limit()) {
        return out.append('\x00').append(data);
    }
    get_rest_ = data;
    get_block_ = 0;
    return get_block(u8(apdu, 2));
}

// C0 02 invoke block(4)
QByteArray dlms_peer_cosem::answer_get_next(const QByteArray& apdu) {
    const uint8_t invoke = u8(apdu, 2);
    // The client names the block it received last, which must be get_block_, the last one sent.
    // After the final block get_rest_ is empty, and a further request is refused.
    if (apdu.size() != 7 || get_rest_.isEmpty() || be32(apdu, 3) != get_block_) {
        QByteArray out("\xC4\x02", 2);
        out.append(static_cast<char>(invoke)).append('\x01');
        put32(out, apdu.size() == 7 ? be32(apdu, 3) : 0);
        // Chosen before get_rest_ is cleared, since its content tells the two cases apart.
        const uint8_t code = get_rest_.isEmpty() ? kNoLongGet : kBlockNumberInvalid;
        get_rest_.clear();
        return out.append('\x01').append(static_cast<char>(code));
    }
    return get_block(invoke);
}

// C4 02 invoke last block(4) 00 raw-data
QByteArray dlms_peer_cosem::get_block(uint8_t invoke) {
    // The 12 bytes are C4 02, invoke, last flag, four of number, 00 and up to three of length.
    // With a limit of 128, 300 bytes go as 116, 116 and 68. The minimum of 1 keeps a tiny limit
    // from stalling the transfer.
    const int chunk = qMax(1, send_limit() - 12);
    const QByteArray part = get_rest_.left(chunk);
    get_rest_.remove(0, part.size());
    ++get_block_;
    ++stats_.blocks_sent;
    QByteArray out("\xC4\x02", 2);
    // The part is already taken off, so an empty rest marks the last block.
    out.append(static_cast<char>(invoke)).append(get_rest_.isEmpty() ? '\x01' : '\x00');
    put32(out, get_block_);
    return out.append('\x00').append(axdr_length(part.size())).append(part);
}
