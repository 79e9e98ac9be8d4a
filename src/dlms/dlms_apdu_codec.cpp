/*
 * Turns nested maps into DLMS request bytes and received bytes back into such maps.
 * DLMS_encode_request gives each part of its map to a matching encoder, DLMS_decode_pdu picks a
 * decoder from the first byte, and both paths leave the block-transfer and error forms to the
 * functions of dlms_apdu_blocks. Attribute values pass through the recursive pair encode_element
 * and read_element, and lengths through DLMS_length_bytes and DLMS_length_read, which moves the
 * caller's position. No state is kept between calls; failure is reported in the return value, such
 * as an empty byte array, a size of 0 or a length of -1.
 */
#include "dlms/dlms_apdu_codec.h"

#include <QStringList>
#include <QVariantList>

#include "dlms/dlms_apdu_blocks.h"
#include "logging/trace.h"

namespace {

// Deeper nesting than this is not read; it bounds the recursion on hostile input.
constexpr int kMaxDepth = 32;

// Application context 2.16.756.5.8.1.x and mechanism 2.16.756.5.8.2.x, without the last arc.
const char kContextPrefix[] = "\xA1\x09\x06\x07\x60\x85\x74\x05\x08\x01";
// The length bytes in both prefixes (09 above, 07 here) already count the one arc byte that
// encode_aarq appends, so exactly one byte must follow each prefix.
const char kMechanismPrefix[] = "\x8B\x07\x60\x85\x74\x05\x08\x02";

// Gives 0..255, or -1 outside the array, so callers can test for the end of the bytes and for a
// value in one step. The cast matters where char is signed: 0xC4 would otherwise come out negative
// and look like the end.
int byte_at(const QByteArray& d, int i) {
    return (i >= 0 && i < d.size()) ? static_cast<uint8_t>(d[i]) : -1;
}

QString hex_of(const QByteArray& b) {
    return QString::fromLatin1(b.toHex().toUpper());
}

// QByteArray::fromHex skips characters that are not hexadecimal digits, so a malformed text gives
// fewer bytes and no error; callers that need a fixed size check it afterwards.
QByteArray hex_bytes(const QVariant& v) {
    return QByteArray::fromHex(v.toString().toLatin1());
}

// Reads the element whose tag is at pos. The size stays 0 on every failing path and is at least 1
// on success, because the tag is counted; the array loop relies on this to know when to stop.
pdu_data_element read_element(const QByteArray& d, int pos, int depth) {
    pdu_data_element r;
    const int tag = byte_at(d, pos);
    if (tag < 0 || depth > kMaxDepth) {
        return r;
    }
    int p = pos + 1;
    // Captures p by reference, so it must be called after the contents were consumed: the size is
    // the distance from the tag to wherever p stands at that moment.
    auto done = [&](const char* name, const QVariant& v) {
        r.element.insert(QString::fromLatin1(name), v);
        r.size = p - pos;
        return r;
    };
    // Fixed-size contents; nullptr when the bytes end first.
    auto take = [&](int n) -> const char* {
        // p stays where it was when the contents are cut short, and no pointer beyond the array is
        // formed.
        if (p + n > d.size()) {
            return nullptr;
        }
        const char* c = d.constData() + p;
        p += n;
        return c;
    };
    switch (tag) {
        case 0:
            return done("null-data", QVariant());
        case 1:
        case 2: {
            // For arrays and structures the length is a number of elements, not of bytes, so the
            // end is found only by reading the elements one after another.
            const int count = DLMS_length_read(d, p);
            if (count < 0) {
                return r;
            }
            QVariantList list;
            for (int i = 0; i < count; ++i) {
                const pdu_data_element e = read_element(d, p, depth + 1);
                if (e.size == 0) {
                    // Truncated, or a type that is not read: every further element would start here again.
                    break;
                }
                list << e.element;
                p += e.size;
            }
            // The size covers only the elements kept. For 02 02 11 05 12 00 the second element is
            // cut short, so the list holds the unsigned 5 alone and the size is 4 of the 6 bytes;
            // a caller can notice the loss by comparing sizes.
            return done(tag == 1 ? "array" : "structure", list);
        }
        case 3: {
            const char* c = take(1);
            return c ? done("boolean", *c != 0) : r;
        }
        case 4: {
            const int bits = DLMS_length_read(d, p);
            // The length counts bits, so it is rounded up to bytes: 10 bits take 2 bytes. The text
            // is built from whole bytes and then has 16 characters, most significant bit first.
            const char* c = bits < 0 ? nullptr : take((bits + 7) / 8);
            if (!c) {
                return r;
            }
            QString text;
            for (int i = 0; i < (bits + 7) / 8; ++i) {
                text += QStringLiteral("%1").arg(static_cast<uint8_t>(c[i]), 8, 2, QLatin1Char('0'));
            }
            return done("bit-string", text);
        }
        case 9: {
            const int n = DLMS_length_read(d, p);
            const char* c = n < 0 ? nullptr : take(n);
            return c ? done("octet-string", hex_of(QByteArray(c, n))) : r;
        }
        case 15: {
            const char* c = take(1);
            return c ? done("integer", static_cast<int>(static_cast<int8_t>(*c))) : r;
        }
        case 16: {
            // The bytes are joined unsigned, high byte first, and only then narrowed to 16 bits to
            // get the sign: FF 38 is 65336 and becomes -200.
            const char* c = take(2);
            return c ? done("long", static_cast<int>(static_cast<int16_t>((static_cast<uint8_t>(c[0]) << 8) |
                                                                          static_cast<uint8_t>(c[1]))))
                     : r;
        }
        case 17:
        case 22: {
            const char* c = take(1);
            return c ? done(tag == 17 ? "unsigned" : "enum", static_cast<int>(static_cast<uint8_t>(*c))) : r;
        }
        case 18: {
            const char* c = take(2);
            return c ? done("long-unsigned", (static_cast<uint8_t>(c[0]) << 8) | static_cast<uint8_t>(c[1]))
                     : r;
        }
        case 25: {
            const char* c = take(12);
            return c ? done("date-time", hex_of(QByteArray(c, 12))) : r;
        }
        // These tags are traced but not decoded. The size stays 0, so an enclosing array or
        // structure ends here, since the start of its next element is not known.
        case 5:
        case 6:
        case 10:
        case 12:
        case 13:
        case 19:
        case 20:
        case 21:
        case 23:
        case 24:
        case 26:
        case 27:
            TRACE_EXC << "unknow" << tag;
            return r;
        default:
            TRACE_EXC << "unknow !!!!! " << tag;
            return r;
    }
}

// Inverse of read_element for a map with exactly one entry, type name to value. Every valid
// encoding has at least its tag byte, so an empty result can only mean failure, at any nesting
// level.
QByteArray encode_element(const QVariantMap& element, int depth) {
    if (element.size() != 1 || depth > kMaxDepth) {
        return {};
    }
    const QString type = element.firstKey();
    const QVariant v = element.first();
    QByteArray out;
    // Checks the range before anything is cut to bytes, so a value that does not fit is refused
    // and not wrapped. Bytes go out high first: a long of -200 becomes 10 FF 38.
    auto number = [&](char tag, int bytes, qint64 lo, qint64 hi) -> QByteArray {
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        if (!ok || n < lo || n > hi) {
            return {};
        }
        out.append(tag);
        for (int i = bytes - 1; i >= 0; --i) {
            out.append(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        return out;
    };
    if (type == QLatin1String("null-data")) {
        return QByteArray(1, '\0');
    }
    if (type == QLatin1String("array") || type == QLatin1String("structure")) {
        const QVariantList list = v.toList();
        out.append(type == QLatin1String("array") ? '\x01' : '\x02').append(DLMS_length_bytes(list.size()));
        for (const QVariant& e : list) {
            const QByteArray b = encode_element(e.toMap(), depth + 1);
            // One bad element fails the whole container. The count is already written, and leaving
            // an element out would make the receiver take the following bytes as its missing
            // element.
            if (b.isEmpty()) {
                return {};
            }
            out.append(b);
        }
        return out;
    }
    if (type == QLatin1String("boolean")) {
        return out.append('\x03').append(v.toBool() ? '\x01' : '\x00');
    }
    if (type == QLatin1String("bit-string")) {
        const QString bits = v.toString();
        // Character i goes to byte i / 8, starting at the top bit, and unused low bits stay 0:
        // "101" gives 04 03 A0. The length written is the number of bits, not of bytes.
        QByteArray bytes((bits.size() + 7) / 8, '\0');
        for (int i = 0; i < bits.size(); ++i) {
            if (bits[i] == QLatin1Char('1')) {
                bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
            } else if (bits[i] != QLatin1Char('0')) {
                return {};
            }
        }
        return out.append('\x04').append(DLMS_length_bytes(bits.size())).append(bytes);
    }
    if (type == QLatin1String("octet-string")) {
        const QByteArray bytes = hex_bytes(v);
        // The length counts decoded bytes, not hexadecimal characters: "0A0B" gives 09 02 0A 0B.
        return out.append('\x09').append(DLMS_length_bytes(bytes.size())).append(bytes);
    }
    if (type == QLatin1String("date-time")) {
        const QByteArray bytes = hex_bytes(v);
        // This type is written without a length, so any size other than 12 would shift everything
        // after it.
        return bytes.size() == 12 ? out.append('\x19').append(bytes) : QByteArray();
    }
    if (type == QLatin1String("integer")) {
        return number('\x0F', 1, -128, 127);
    }
    if (type == QLatin1String("long")) {
        return number('\x10', 2, -32768, 32767);
    }
    if (type == QLatin1String("unsigned")) {
        return number('\x11', 1, 0, 255);
    }
    if (type == QLatin1String("long-unsigned")) {
        return number('\x12', 2, 0, 65535);
    }
    if (type == QLatin1String("enum")) {
        return number('\x16', 1, 0, 255);
    }
    return {};
}

}  // namespace

// All checks come before the first append, so out is unchanged when the result is false. A missing
// number reads as 0 and passes the range checks, whereas a missing instance-id gives no bytes and
// is refused.
bool DLMS_encode_descriptor(const QVariantMap& normal, QByteArray& out) {
    const QVariantMap desc = normal.value(QStringLiteral("cosem-attribute-descriptor")).toMap();
    const uint invoke = normal.value(QStringLiteral("invoke-id-and-priority")).toUInt();
    const uint class_id = desc.value(QStringLiteral("class-id")).toUInt();
    const uint attribute = desc.value(QStringLiteral("attribute-id")).toUInt();
    if (invoke > 255 || class_id > 65535 || attribute > 255) {
        TRACE_EXC << "error descriptor" << invoke << class_id << attribute;
        return false;
    }
    const QByteArray obis = DLMS_instance_id_bytes(desc.value(QStringLiteral("instance-id")).toString());
    if (obis.size() != 6) {
        TRACE_EXC << "error len OBIS" << obis.size() << obis.toHex().toUpper();
        return false;
    }
    // Keys that have no place in the descriptor are only traced; the request is still encoded
    // without them.
    QStringList rest = desc.keys();
    rest.removeAll(QStringLiteral("class-id"));
    rest.removeAll(QStringLiteral("instance-id"));
    rest.removeAll(QStringLiteral("attribute-id"));
    if (!rest.isEmpty()) {
        TRACE_EXC << "cosem-attribute-descriptor keys not used" << rest;
    }
    // Appends ten bytes: invoke 1, class 2, instance 6, attribute 1. dlms_block_transfer cuts the
    // descriptor out of a finished PDU by these sizes, so a change here must be made there too.
    out.append(static_cast<char>(invoke));
    out.append(static_cast<char>(class_id >> 8)).append(static_cast<char>(class_id & 0xFF));
    out.append(obis).append(static_cast<char>(attribute));
    return true;
}

namespace {

QByteArray encode_get(const QVariantMap& get) {
    if (get.contains(QStringLiteral("get-request-next"))) {
        return DLMS_encode_get_block(get);
    }
    const QVariantMap normal = get.value(QStringLiteral("get-request-normal")).toMap();
    QByteArray out("\xC0\x01", 2);
    if (!DLMS_encode_descriptor(normal, out)) {
        return {};
    }
    // The byte after the descriptor tells whether a selection follows: 00 ends the request, 01 is
    // followed by the selector and its encoded parameters.
    if (!normal.contains(QStringLiteral("access-selection"))) {
        return out.append('\x00');
    }
    const QVariantMap sel = normal.value(QStringLiteral("access-selection")).toMap();
    const uint selector = sel.value(QStringLiteral("access-selector")).toUInt();
    const QByteArray params = encode_element(sel.value(QStringLiteral("access-parameters")).toMap(), 0);
    // A selection that was asked for but cannot be encoded fails the request; dropping it would
    // turn a selective read into a read of the whole attribute.
    if (params.isEmpty() || selector > 255) {
        TRACE_EXC << "error access-selection";
        return {};
    }
    return out.append('\x01').append(static_cast<char>(selector)).append(params);
}

QByteArray encode_set(const QVariantMap& set) {
    if (set.contains(QStringLiteral("set-request-with-first-datablock")) ||
        set.contains(QStringLiteral("set-request-with-datablock"))) {
        return DLMS_encode_set_block(set);
    }
    const QVariantMap normal = set.value(QStringLiteral("set-request-normal")).toMap();
    QByteArray out("\xC1\x01", 2);
    if (!DLMS_encode_descriptor(normal, out)) {
        return {};
    }
    // Sets are written without selective access, so the value starts at offset 13: two type bytes,
    // ten for the descriptor and this one.
    out.append('\x00');
    if (!normal.contains(QStringLiteral("value"))) {
        return out;
    }
    const QByteArray value = encode_element(normal.value(QStringLiteral("value")).toMap(), 0);
    if (value.isEmpty()) {
        TRACE_EXC << "error value";
        return {};
    }
    return out.append(value);
}

// Tag, length, content: a BER element whose content is one inner element (tag, length, bytes).
QByteArray wrapped(char tag, char inner_tag, const QByteArray& bytes) {
    QByteArray inner;
    inner.append(inner_tag).append(DLMS_length_bytes(bytes.size())).append(bytes);
    QByteArray out;
    return out.append(tag).append(DLMS_length_bytes(inner.size())).append(inner);
}

// The order of the elements is set by the sequence of these tests, not by the map, which sorts its
// keys by name. An empty map still gives the two bytes 60 00.
QByteArray encode_aarq(const QVariantMap& a) {
    QByteArray body;
    if (a.contains(QStringLiteral("application-context-name"))) {
        body.append(kContextPrefix, 10)
            .append(static_cast<char>(a.value(QStringLiteral("application-context-name")).toUInt()));
    }
    // Only the presence of the key counts here; its value is not used.
    if (a.contains(QStringLiteral("sender-acse-requirements"))) {
        body.append("\x8A\x02\x07\x80", 4);
    }
    if (a.contains(QStringLiteral("mechanism-name"))) {
        body.append(kMechanismPrefix, 8)
            .append(static_cast<char>(a.value(QStringLiteral("mechanism-name")).toUInt()));
    }
    if (a.contains(QStringLiteral("calling-authentication-value"))) {
        const QVariantMap v = a.value(QStringLiteral("calling-authentication-value")).toMap();
        // Both lengths are computed from the inside out: an 8-byte value gives AC 0A 80 08 and
        // then the bytes, the outer 0A counting the inner tag and length as well.
        body.append(wrapped('\xAC', '\x80', hex_bytes(v.value(QStringLiteral("charstring")))));
    }
    if (a.contains(QStringLiteral("user-information"))) {
        body.append(wrapped('\xBE', '\x04', hex_bytes(a.value(QStringLiteral("user-information")))));
    }
    QByteArray out;
    return out.append('\x60').append(DLMS_length_bytes(body.size())).append(body);
}

// AARQ (request) or AARE: tag, length, content elements after the PDU's own tag and length.
QVariantMap decode_acse(const QByteArray& p, bool request) {
    QVariantMap m;
    int pos = 1;
    const int outer = DLMS_length_read(p, pos);
    // The end is the nearer of the declared length and the bytes at hand. An unreadable length
    // gives 0, so the loop does not run and the result holds an empty inner map.
    const int end = outer < 0 ? 0 : qMin(p.size(), pos + outer);
    while (pos < end) {
        const int tag = byte_at(p, pos);
        int cpos = pos + 1;
        const int len = DLMS_length_read(p, cpos);
        if (len < 0 || cpos + len > end) {
            break;  // truncated element
        }
        const QByteArray c = p.mid(cpos, len);
        // The position moves on before the tag is looked at, so an unknown or oddly sized element
        // is skipped and the next one is still read.
        pos = cpos + len;
        // Is -1 for an element without content; the branches that use it test the exact length
        // first.
        const int last = byte_at(c, len - 1);
        if (tag == 0xA1) {
            if (len == 9) {
                m.insert(QStringLiteral("application-context-name"), last);
            }
        } else if (tag == 0xBE) {
            // Two bytes of inner tag and length are dropped and the other 14 are passed on as 28
            // hexadecimal characters. An element of another length leaves the key out.
            if (len == 16) {
                m.insert(QStringLiteral("user-information"), hex_of(c.mid(2, 14)));
            }
        } else if (request && tag == 0x8A) {
            if (len == 2 && c == QByteArray("\x07\x80", 2)) {
                m.insert(QStringLiteral("sender-acse-requirements"), 1);
            } else if (len == 2) {
                TRACE_EXC << "error 8A tag data";
            }
        } else if (request && tag == 0x8B) {
            if (len == 7) {
                m.insert(QStringLiteral("mechanism-name"), last);
            }
        } else if (request && tag == 0xAC) {
            // Starts at 1 to step over the inner tag, undoing what wrapped() built;
            // DLMS_length_read then leaves ipos on the first byte of the value.
            int ipos = 1;
            const int n = DLMS_length_read(c, ipos);
            if (len >= 2 && n >= 0) {
                const QVariantMap v{{QStringLiteral("charstring"), hex_of(c.mid(ipos, n))}};
                m.insert(QStringLiteral("calling-authentication-value"), v);
            }
        } else if (!request && tag == 0xA2) {
            if (len == 3) {
                m.insert(QStringLiteral("result"), last);
            }
        } else if (!request && tag == 0xA3) {
            if (len == 5 && byte_at(c, 0) == 0xA1) {
                m.insert(QStringLiteral("result-source-diagnostic"),
                         QVariantMap{{QStringLiteral("acse-service-user"), last}});
            }
        } else if (request) {
            TRACE_EXC << "unknow header AARQ" << tag;
        } else {
            TRACE_EXC << "unknow header AARE" << tag;
        }
    }
    return {{request ? QStringLiteral("aarq") : QStringLiteral("aare"), m}};
}

QVariantMap decode_response(const QByteArray& p, bool get) {
    // Type 2 is a datablock form in both directions, but type 3 goes to the block decoder only for
    // a set response; in a get response it is traced as unknown below.
    if (byte_at(p, 1) == 2 || (!get && byte_at(p, 1) == 3)) {
        return DLMS_decode_block_or_error(p);
    }
    const QString outer = get ? QStringLiteral("get-response") : QStringLiteral("set-response");
    if (byte_at(p, 1) != 1) {
        TRACE_EXC << "unknow" << outer << byte_at(p, 1);
        return {{outer, QVariantMap()}};
    }
    QVariantMap n;
    const int invoke = byte_at(p, 2);
    if (invoke >= 0) {
        n.insert(QStringLiteral("invoke-id-and-priority"), invoke);
    }
    // Zero means success or data, anything above it an error, and -1 a PDU that ends early, which
    // then gets no result entry.
    const int choice = byte_at(p, 3);
    if (choice > 0) {
        // A get error has a choice byte and then the code: C4 01 C1 01 04 gives code 4. A set
        // response may stop one byte sooner: in C5 01 C1 04 there is no byte 4, so the choice byte
        // itself is the code.
        int code = byte_at(p, 4);
        if (code < 0 && !get) {
            code = choice;  // the plain Set-Response-Normal carries the result code itself
        }
        if (code >= 0) {
            n.insert(QStringLiteral("result"), DLMS_data_access_result(code));
        }
    } else if (choice == 0 && get) {
        n.insert(QStringLiteral("result"),
                 QVariantMap{{QStringLiteral("data"), pdu_data_reader(p.mid(4)).element}});
    } else if (choice == 0) {
        n.insert(QStringLiteral("result"), QStringLiteral("success"));
        // Bytes after a successful set result are optional and are read as a data element when
        // present.
        if (p.size() > 4) {
            n.insert(QStringLiteral("data"), pdu_data_reader(p.mid(4)).element);
        }
    }
    const QString inner = get ? QStringLiteral("get-response-normal") : QStringLiteral("set-response-normal");
    return {{outer, QVariantMap{{inner, n}}}};
}

}  // namespace

// Bytes after the first element are not an error here; a caller that expects the element to fill
// the data compares size with the length of the data.
pdu_data_element pdu_data_reader(const QByteArray& data) {
    return read_element(data, 0, 0);
}

QByteArray DLMS_data_encode(const QVariantMap& element) {
    return encode_element(element, 0);
}

// The parts are joined into one byte run. A get or set part that fails discards the parts encoded
// before it, so the caller gets either everything or nothing.
QByteArray DLMS_encode_request(const QVariantMap& pdu) {
    QByteArray out;
    if (pdu.contains(QStringLiteral("get-request"))) {
        const QByteArray b = encode_get(pdu.value(QStringLiteral("get-request")).toMap());
        if (b.isEmpty()) {
            return {};
        }
        out.append(b);
    }
    if (pdu.contains(QStringLiteral("set-request"))) {
        const QByteArray b = encode_set(pdu.value(QStringLiteral("set-request")).toMap());
        if (b.isEmpty()) {
            return {};
        }
        out.append(b);
    }
    if (pdu.contains(QStringLiteral("aarq"))) {
        out.append(encode_aarq(pdu.value(QStringLiteral("aarq")).toMap()));
    }
    return out;
}

QVariantMap DLMS_decode_pdu(const QByteArray& pdu) {
    // Empty input gives -1 here and ends in the default branch like an unknown first byte.
    switch (byte_at(pdu, 0)) {
        case 0x60:
            return decode_acse(pdu, true);
        case 0x61:
            return decode_acse(pdu, false);
        case 0xC4:
            return decode_response(pdu, true);
        case 0xC5:
            return decode_response(pdu, false);
        case 0x0E:
        case 0xD8:
            return DLMS_decode_block_or_error(pdu);
        default:
            TRACE_EXC << "unknow" << pdu.left(1).toHex().toUpper() << pdu.toHex().toUpper();
            return {};
    }
}

// Works on its own copy of the map and must run before DLMS_encode_request, since encode_aarq
// writes the authentication elements only when their keys are present.
QVariantMap DLMS_add_authentication(QVariantMap pdu, uint32_t client, const QByteArray& password) {
    if (client < 17 || !pdu.contains(QStringLiteral("aarq"))) {
        return pdu;
    }
    QVariantMap aarq = pdu.value(QStringLiteral("aarq")).toMap();
    aarq.insert(QStringLiteral("sender-acse-requirements"), 1);
    aarq.insert(QStringLiteral("mechanism-name"), client == 48 ? 2 : 1);
    // The password is stored as hexadecimal text because encode_aarq turns this entry back into
    // bytes with hex_bytes.
    aarq.insert(QStringLiteral("calling-authentication-value"),
                QVariantMap{{QStringLiteral("charstring"), hex_of(password)}});
    // toMap() gave a separate copy, so the changed inner map has to be put back.
    pdu.insert(QStringLiteral("aarq"), aarq);
    return pdu;
}

// Uses the shortest form: 127 gives 7F, 200 gives 81 C8 and 300 gives 82 01 2C. The two-byte form
// reaches up to 65535.
QByteArray DLMS_length_bytes(int n) {
    QByteArray out;
    if (n < 0x80) {
        out.append(static_cast<char>(n));
    } else if (n <= 0xFF) {
        out.append('\x81').append(static_cast<char>(n));
    } else {
        out.append('\x82').append(static_cast<char>((n >> 8) & 0xFF)).append(static_cast<char>(n & 0xFF));
    }
    return out;
}

// On success pos ends on the first byte after the length, so 81 C8 gives 200 and moves pos by 2;
// on -1 it does not move. Whether that many bytes really follow is left to the caller.
int DLMS_length_read(const QByteArray& data, int& pos) {
    const int b = byte_at(data, pos);
    if (b == 0x81) {
        const int v = byte_at(data, pos + 1);
        if (v >= 0) {
            pos += 2;
        }
        return v;
    }
    if (b == 0x82) {
        const int hi = byte_at(data, pos + 1);
        const int lo = byte_at(data, pos + 2);
        if (hi < 0 || lo < 0) {
            return -1;
        }
        pos += 3;
        return (hi << 8) | lo;
    }
    if (b >= 0) {
        pos += 1;
    }
    return b;
}

// The number of bytes is not checked here, so callers must test for six. Spaces around a dotted
// part are accepted, but an empty part, as in "1..2", fails the conversion and gives no bytes.
QByteArray DLMS_instance_id_bytes(const QString& text) {
    if (!text.contains(QLatin1Char('.'))) {
        return QByteArray::fromHex(text.toLatin1());
    }
    QByteArray out;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        bool ok = false;
        const uint v = part.trimmed().toUInt(&ok);
        if (!ok || v > 255) {
            return {};
        }
        out.append(static_cast<char>(v));
    }
    return out;
}
