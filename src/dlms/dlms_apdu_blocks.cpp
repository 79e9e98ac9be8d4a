/*
 * Converts DLMS block-transfer messages and error replies between bytes and nested maps, and reads
 * the initiate response. The encoders take a request map and build the PDU from front to back; the
 * decoder picks a reader by the first two bytes. Failure shows as an empty array or map, or as ok
 * not being set in the initiate response. The readers rest on byte_at() and u32_at(), which return
 * -1 past the end, so a truncated PDU is noticed by testing the fields read.
 */
#include "dlms/dlms_apdu_blocks.h"

#include "dlms/dlms_apdu_codec.h"
#include "logging/trace.h"

namespace {

// The cast keeps bytes from 0x80 up positive; with a signed char, 0xFF would come out as -1 and
// look like a missing byte.
int byte_at(const QByteArray& d, int i) {
    return (i >= 0 && i < d.size()) ? static_cast<uint8_t>(d[i]) : -1;
}

// A 32-bit big-endian number at i; -1 when the bytes end first.
qint64 u32_at(const QByteArray& d, int i) {
    if (i < 0 || i + 4 > d.size()) {
        return -1;
    }
    // 64 bits wide so that FF FF FF FF stays 4294967295 and cannot be confused with the -1 for
    // missing bytes.
    qint64 v = 0;
    for (int k = 0; k < 4; ++k) {
        v = (v << 8) | static_cast<uint8_t>(d[i + k]);
    }
    return v;
}

// Highest byte first: 258 becomes 00 00 01 02, which u32_at() reads back as 258.
void append_u32(QByteArray& out, quint32 v) {
    for (int k = 3; k >= 0; --k) {
        out.append(static_cast<char>((v >> (8 * k)) & 0xFF));
    }
}

QString hex_of(const QByteArray& b) {
    return QString::fromLatin1(b.toHex().toUpper());
}

// An absent key counts as 0. The byte is appended only when the value fits, but callers must still
// drop out on false, as it already holds the bytes put in before.
bool read_invoke(const QVariantMap& m, QByteArray& out) {
    const uint invoke = m.value(QStringLiteral("invoke-id-and-priority")).toUInt();
    if (invoke > 255) {
        TRACE_EXC << "error invoke-id-and-priority" << invoke;
        return false;
    }
    out.append(static_cast<char>(invoke));
    return true;
}

// last-block, block-number, raw-data of a datablock map.
bool encode_datablock(const QVariantMap& block, QByteArray& out) {
    // ok tells an absent or non-numeric block-number from a real 0, which is accepted.
    bool ok = false;
    const qint64 number = block.value(QStringLiteral("block-number")).toLongLong(&ok);
    if (!ok || number < 0 || number > 0xFFFFFFFFLL) {
        TRACE_EXC << "error block-number";
        return false;
    }
    const QByteArray raw = QByteArray::fromHex(block.value(QStringLiteral("raw-data")).toString().toLatin1());
    out.append(block.value(QStringLiteral("last-block")).toBool() ? '\x01' : '\x00');
    append_u32(out, static_cast<quint32>(number));
    out.append(DLMS_length_bytes(raw.size())).append(raw);
    return true;
}

// The raw-data octet string (length and bytes) at pos, which must end the PDU.
bool read_raw_data(const QByteArray& p, int pos, QString* hex) {
    const int n = DLMS_length_read(p, pos);
    // pos must stand on the first data byte by now. With 9 bytes in front, then 03 AA BB CC, pos
    // is 10, n is 3 and the size is 13; a byte more or less fails the test.
    if (n < 0 || pos + n != p.size()) {
        return false;
    }
    *hex = hex_of(p.mid(pos, n));
    return true;
}

// Fixed offsets: invoke byte at 2, last-block at 3, block number at 4 to 7, choice at 8, content
// from 9. C4 02 C1 01 00 00 00 02 00 03 AA BB CC gives last-block true, block number 2 and
// raw-data "AABBCC".
QVariantMap get_with_datablock(const QByteArray& p) {
    QVariantMap n{{QStringLiteral("invoke-id-and-priority"), byte_at(p, 2)}};
    const int last = byte_at(p, 3);
    const qint64 number = u32_at(p, 4);
    const int choice = byte_at(p, 8);
    QVariantMap result;
    if (last < 0 || number < 0 || choice < 0) {
        TRACE_EXC << "get-response-with-datablock truncated" << hex_of(p);
        return {};
    }
    result.insert(QStringLiteral("last-block"), last != 0);
    result.insert(QStringLiteral("block-number"), number);
    if (choice == 0) {
        QString raw;
        if (!read_raw_data(p, 9, &raw)) {
            TRACE_EXC << "get-response-with-datablock raw-data length" << hex_of(p);
            return {};
        }
        result.insert(QStringLiteral("result"), QVariantMap{{QStringLiteral("raw-data"), raw}});
    } else {
        // An unknown or absent code yields an empty inner map, while the block itself is still
        // returned with its number.
        result.insert(QStringLiteral("result"), DLMS_data_access_result(byte_at(p, 9)));
    }
    n.insert(QStringLiteral("result"), result);
    return {
        {QStringLiteral("get-response"), QVariantMap{{QStringLiteral("get-response-with-datablock"), n}}}};
}

QVariantMap set_response_block(const QByteArray& p) {
    QVariantMap n{{QStringLiteral("invoke-id-and-priority"), byte_at(p, 2)}};
    // Choice 3 carries a result byte in front of the block number and choice 2 does not, so the
    // number starts at 4 or at 3. C5 03 C1 00 00 00 00 05 is the last block, number 5, with
    // success; C5 02 C1 00 00 00 01 acknowledges block 1.
    const bool last = byte_at(p, 1) == 3;
    int pos = 3;
    if (last) {
        const int code = byte_at(p, pos++);
        if (code < 0) {
            return {};
        }
        n.insert(QStringLiteral("result"),
                 code == 0 ? QVariant(QStringLiteral("success")) : QVariant(DLMS_data_access_result(code)));
    }
    const qint64 number = u32_at(p, pos);
    if (number < 0 || p.size() != pos + 4) {
        TRACE_EXC << "set-response datablock length" << hex_of(p);
        return {};
    }
    n.insert(QStringLiteral("block-number"), number);
    const QString inner =
        last ? QStringLiteral("set-response-last-datablock") : QStringLiteral("set-response-datablock");
    return {{QStringLiteral("set-response"), QVariantMap{{inner, n}}}};
}

// 0E, the service (1 initiate error, 5 read, 6 write, ...), the service-error choice, its value.
QVariantMap confirmed_service_error(const QByteArray& p) {
    const int service = byte_at(p, 1);
    const int error = byte_at(p, 2);
    const int code = byte_at(p, 3);
    // The code is the last byte needed, so its presence proves that the two before it are there as
    // well.
    if (code < 0) {
        TRACE_EXC << "confirmed-service-error truncated" << hex_of(p);
        return {};
    }
    return {{QStringLiteral("confirmed-service-error"),
             QVariantMap{{QStringLiteral("confirmed-service"), service},
                         {QStringLiteral("service-error"), error},
                         {QStringLiteral("code"), code}}}};
}

// D8, the state error, the service error; an invocation-counter error carries the expected counter.
QVariantMap exception_response(const QByteArray& p) {
    const int state = byte_at(p, 1);
    const int service = byte_at(p, 2);
    if (service < 0) {
        TRACE_EXC << "exception-response truncated" << hex_of(p);
        return {};
    }
    QVariantMap m{{QStringLiteral("state-error"), state}, {QStringLiteral("service-error"), service}};
    const qint64 counter = u32_at(p, 3);
    // The counter is optional: without four more bytes u32_at() gives -1, and the reply is
    // returned without that key.
    if (service == 6 && counter >= 0) {
        m.insert(QStringLiteral("invocation-counter"), counter);
    }
    return {{QStringLiteral("exception-response"), m}};
}

}  // namespace

dlms_initiate_response DLMS_initiate_response_read(const QByteArray& b) {
    dlms_initiate_response r;
    if (byte_at(b, 0) != 0x08) {
        return r;
    }
    int pos = 1;
    // The optional field takes two bytes when its flag is 01 and otherwise just the flag, so the
    // version is at index 3 or 2.
    if (byte_at(b, pos) == 0x01) {
        pos += 2;  // negotiated quality of service
    } else {
        pos += 1;
    }
    r.dlms_version = byte_at(b, pos++);
    // Conformance: application tag 31, length 4, no unused bits, 24 bits.
    if (byte_at(b, pos) != 0x5F || byte_at(b, pos + 1) != 0x1F || byte_at(b, pos + 2) != 0x04 ||
        byte_at(b, pos + 3) != 0x00 || pos + 10 > b.size()) {
        return r;
    }
    // The test above asked for ten bytes from the tag: four of header, three of conformance, two
    // of PDU size and at least one following. The reads below therefore cannot yield -1, which
    // would spoil the shifted values. 00 10 1D 04 00 gives conformance 0x00101D and max_pdu 1024.
    pos += 4;
    r.conformance =
        static_cast<uint32_t>((byte_at(b, pos) << 16) | (byte_at(b, pos + 1) << 8) | byte_at(b, pos + 2));
    r.max_pdu = (byte_at(b, pos + 3) << 8) | byte_at(b, pos + 4);
    r.ok = r.dlms_version >= 0;
    return r;
}

QByteArray DLMS_encode_get_block(const QVariantMap& get) {
    if (!get.contains(QStringLiteral("get-request-next"))) {
        return {};
    }
    const QVariantMap next = get.value(QStringLiteral("get-request-next")).toMap();
    // The explicit length states that these are two raw bytes, not text. Invoke 193 and block
    // number 2 give C0 02 C1 00 00 00 02.
    QByteArray out("\xC0\x02", 2);
    bool ok = false;
    const qint64 number = next.value(QStringLiteral("block-number")).toLongLong(&ok);
    if (!read_invoke(next, out) || !ok || number < 0 || number > 0xFFFFFFFFLL) {
        return {};
    }
    append_u32(out, static_cast<quint32>(number));
    return out;
}

QByteArray DLMS_encode_set_block(const QVariantMap& set) {
    QByteArray out;
    if (set.contains(QStringLiteral("set-request-with-first-datablock"))) {
        const QVariantMap m = set.value(QStringLiteral("set-request-with-first-datablock")).toMap();
        out.append("\xC1\x02", 2);
        if (!DLMS_encode_descriptor(m, out)) {
            return {};
        }
        out.append('\x00');  // no selective access
        // encode_datablock() may fail after the header is in out, so the partial PDU is dropped
        // and the caller gets an empty array.
        return encode_datablock(m.value(QStringLiteral("datablock")).toMap(), out) ? out : QByteArray();
    }
    if (set.contains(QStringLiteral("set-request-with-datablock"))) {
        const QVariantMap m = set.value(QStringLiteral("set-request-with-datablock")).toMap();
        out.append("\xC1\x03", 2);
        if (!read_invoke(m, out)) {
            return {};
        }
        return encode_datablock(m.value(QStringLiteral("datablock")).toMap(), out) ? out : QByteArray();
    }
    return {};
}

// An empty map means either a PDU of another kind or one that its reader rejected; the trace lines
// tell most of these apart. Empty input gives tag -1, which matches nothing.
QVariantMap DLMS_decode_block_or_error(const QByteArray& pdu) {
    const int tag = byte_at(pdu, 0);
    const int choice = byte_at(pdu, 1);
    if (tag == 0xC4 && choice == 2) {
        return get_with_datablock(pdu);
    }
    if (tag == 0xC5 && (choice == 2 || choice == 3)) {
        return set_response_block(pdu);
    }
    if (tag == 0x0E) {
        return confirmed_service_error(pdu);
    }
    if (tag == 0xD8) {
        return exception_response(pdu);
    }
    return {};
}

// Code 4 is returned by name, the other known codes as numbers: 3 gives data-access-result 3. The
// -1 of a missing byte is not a known code and gives an empty map. 0 is a number here too, which
// is why set_response_block() handles success itself.
QVariantMap DLMS_data_access_result(int code) {
    const bool known = (code >= 0 && code <= 4) || code == 9 || (code >= 11 && code <= 19) || code == 250;
    if (!known) {
        return {};
    }
    const QVariant v = code == 4 ? QVariant(QStringLiteral("object-undefined")) : QVariant(code);
    return {{QStringLiteral("data-access-result"), v}};
}
