/*
 * Turns the bytes of one meter reply into named map entries and typed facts. decode puts the
 * payload and the header byte into the map, then hands the same result to the decoder that the
 * header selects; for 0xEF the second byte selects again. Each decoder checks the length before it
 * reads, because the byte helpers do not. A reply that cannot be decoded shows as an error entry,
 * an unset flag or a map with nothing added. Nothing is carried from one call to the next, so
 * replies can be decoded in any order.
 */
#include "meter/reply_parser.h"

#include <QVariantList>
#include <array>

#include "logging/trace.h"

namespace {

const uint8_t* bytes_of(const QByteArray& a) {
    return reinterpret_cast<const uint8_t*>(a.constData());
}

// Callers check that the bytes are there.
uint32_t be32(const uint8_t* p) {
    // Each byte is widened before the shift: promoted to int, a byte of 0x80 or more moved up by
    // 24 would not fit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// Least significant byte first, as the calibration records and the 15-byte archive reply have it:
// 01 00 00 00 is 1 here and 16777216 in be32.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
int be16(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

enum : uint8_t {
    header_values = 0x40,
    header_events = 0x4F,
    header_identity = 0xEE,
    header_ef = 0xEF,
};

// Where each value of the measurement set comes from, and what goes in when the reply lacks it.
struct measure_source {
    // Twelve hexadecimal digits, A first, the form obis_key writes.
    const char* key;
    float if_missing;
    float divisor;
};
// Row i fills place i of the frame, so rows cannot be reordered on their own. The two rows with
// divisor 1000 have C = 0x51, which is 81; 81 % 20 is 1, so decode_values leaves their numbers
// unscaled in the map and divides them for the frame.
const measure_source measure_sources[measure_set::count] = {
    {"0100200700FF", -1, 1},    {"0100340700FF", -1, 1},    {"0100480700FF", -1, 1}, {"01001F0701FF", -1, 1},
    {"0100330701FF", -1, 1},    {"0100470701FF", -1, 1},    {"01005B0700FF", -1, 1}, {"01000E0700FF", -1, 1},
    {"010051070AFF", -1, 1000}, {"0100510715FF", -1, 1000}, {"0100150700FF", 0, 1},  {"0100290700FF", 0, 1},
    {"01003D0700FF", 0, 1},     {"0100170700FF", 0, 1},     {"01002B0700FF", 0, 1},  {"01003F0700FF", 0, 1},
};

// The six code bytes of a measured quantity as one number, A in the top byte.
uint64_t code_of(const OBIS_obj& o) {
    return (uint64_t{o.A} << 40) | (uint64_t{o.B} << 32) | (uint64_t{o.C} << 24) | (uint64_t{o.D} << 16) |
           (uint64_t{o.E} << 8) | uint64_t{o.F};
}

// Gives the same number as the overload above, so table keys and received codes compare as
// integers. The key must have at least 12 characters, as exactly 12 are read.
uint64_t code_of(const char* key) {
    return QByteArray::fromRawData(key, 12).toULongLong(nullptr, 16);
}

// Position of the code in the measurement set, or -1.
int measure_index(uint64_t code) {
    // Built at the first call and kept, so the keys are not parsed again for every value.
    static const auto codes = [] {
        std::array<uint64_t, measure_set::count> c{};
        for (int i = 0; i < measure_set::count; ++i) {
            c[size_t(i)] = code_of(measure_sources[i].key);
        }
        return c;
    }();
    for (int i = 0; i < measure_set::count; ++i) {
        if (codes[size_t(i)] == code) {
            return i;
        }
    }
    return -1;
}

const char hex_digits[] = "0123456789ABCDEF";

// Upper-case hexadecimal of the bytes in one pass.
QByteArray upper_hex(const QByteArray& bytes) {
    const int n = bytes.size();
    QByteArray out(2 * n, Qt::Uninitialized);
    const uint8_t* b = bytes_of(bytes);
    char* o = out.data();
    for (int i = 0; i < n; ++i) {
        *o++ = hex_digits[b[i] >> 4];
        *o++ = hex_digits[b[i] & 0x0F];
    }
    return out;
}

// Record size of an event archive type; 0 when no layout is known.
int event_record_size(int type) {
    // Every known layout begins with four time bytes and an event byte, 5 in all. Type 0 adds two
    // 16-bit values (9), type 3 one byte (6), types 5 and 11 two bytes (7). A size changed here
    // must match the offsets decode_events reads.
    switch (type) {
        case 0:
            return 9;
        case 3:
            return 6;
        case 5:
        case 11:
            return 7;
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
            return 5;
        default:
            return 0;
    }
}

}  // namespace

QString reply_parser::version_text(uint8_t hi, uint8_t lo) {
    return QStringLiteral("%1.%2.").arg(hi >> 4).arg(hi & 0x0F) +
           QStringLiteral("%1.%2").arg(lo >> 4).arg(lo & 0x0F);
}

int reply_parser::hardware_code(const QString& hw_version) {
    bool ok = false;
    const int v = hw_version.left(3).remove(QLatin1Char('.')).toInt(&ok, 16);
    return ok ? v : 0;
}

int reply_parser::hardware_revision(const QString& hw_version) {
    bool ok = false;
    const int v = hw_version.mid(4, 3).remove(QLatin1Char('.')).toInt(&ok, 16);
    return ok ? v : 0;
}

QString reply_parser::obis_key(const OBIS_obj& o) {
    const uint8_t raw[6] = {o.A, o.B, o.C, o.D, o.E, o.F};
    QString key(12, Qt::Uninitialized);
    QChar* k = key.data();
    for (const uint8_t byte : raw) {
        *k++ = QLatin1Char(hex_digits[byte >> 4]);
        *k++ = QLatin1Char(hex_digits[byte & 0x0F]);
    }
    return key;
}

reply_parser::result reply_parser::decode(const QByteArray& reply) {
    result out;
    if (reply.isEmpty()) {
        out.map.insert(QStringLiteral("error"), QStringLiteral("no header"));
        out.replace_decoded = false;
        return out;
    }
    const uint8_t header = bytes_of(reply)[0];
    out.map.insert(QStringLiteral("payload"), upper_hex(reply));
    out.map.insert(QStringLiteral("header"), int{header});
    switch (header) {
        case header_values:
            decode_values(reply, out);
            break;
        case header_events:
            decode_events(reply, out);
            break;
        case header_identity:
            decode_identity(reply, out);
            break;
        case header_ef:
            decode_ef(reply, out);
            break;
        // An unlisted header is no error: the map keeps the payload and the header.
        default:
            break;
    }
    return out;
}

// 40 <frame index> <head> <time:4> then records <packed OBIS> <value:4, MSB first>.
void reply_parser::decode_values(const QByteArray& reply, result& out) {
    const int n = reply.size();
    const uint8_t* b = bytes_of(reply);
    if (n <= 6) {
        out.map.insert(QStringLiteral("error"), QStringLiteral("no header data"));
        return;
    }
    out.map.insert(QStringLiteral("index_send"), int{b[1]});
    out.map.insert(QStringLiteral("index_head"), int{b[2]});
    out.map.insert(QStringLiteral("timestamp"), uint{be32(b + 3)});

    QVariantMap values;
    // The measurement set is filled as the values come: a code seen twice keeps its last value.
    measure_set frame;
    // Filled beforehand, so a code absent from the reply leaves its default of -1 or 0.
    for (int i = 0; i < measure_set::count; ++i) {
        frame[i] = measure_sources[i].if_missing;
    }
    int pos = 7;
    if (n >= 13) {
        while (n - pos >= 6) {
            OBIS_obj obis;
            const int len = ElectroGet_OBIS(b + pos, n - pos, &obis);
            // Stops at a code that took no bytes or a value cut short. pos then stays at the
            // record's start, short of n, and the tail check below reports it.
            if (len == 0 || n - pos - len < 4) {
                break;
            }
            const uint32_t raw = be32(b + pos + len);
            double value;
            if (obis.D == 7) {
                // Instantaneous values are signed; voltages, currents and frequency come in thousandths.
                const int32_t s = static_cast<int32_t>(raw);
                // C picks the scale by its remainder: 32 % 20 is 12, so 230000 becomes 230.0; 21 %
                // 20 is 1, so the number stays as it came. A raw 0xFFFFFC18 is -1000 before
                // scaling.
                value = obis.C % 20 > 4 ? s / 1000.0 : double(s);
            } else {
                value = raw / 1000.0;
            }
            values.insert(obis_key(obis), value);
            const int at = measure_index(code_of(obis));
            if (at >= 0) {
                frame[at] = static_cast<float>(value) / measure_sources[at].divisor;
            }
            pos += len + 4;
        }
    }
    if (values.isEmpty()) {
        out.map.clear();
        out.replace_decoded = false;
        return;
    }
    out.map.insert(QStringLiteral("data"), values);
    // With a tail left over the values stay in the map, but the frame is handed over only when the
    // records use up the reply.
    if (pos == n) {
        out.has_frame = true;
        out.frame_index = b[1];
        out.frame = frame;
    } else {
        out.map.insert(QStringLiteral("error"), QStringLiteral("not null tail"));
    }
}

// 4F <index 11..4> <index 3..0 | head> <type> <base time:4> then records by type.
void reply_parser::decode_events(const QByteArray& reply, result& out) {
    const int n = reply.size();
    const uint8_t* b = bytes_of(reply);
    if (n < 8) {
        out.map.insert(QStringLiteral("error"), QStringLiteral("no header data"));
        return;
    }
    // Twelve bits: bytes 12 34 give 0x12 * 16 + 3 = 291 (0x123) and a head of 4.
    const int first = b[1] * 16 + (b[2] >> 4);
    const int head = b[2] & 0x0F;
    TRACE_EXC << first << head;
    const int type = b[3];
    const uint32_t base = be32(b + 4);
    const int size = event_record_size(type);

    QVariantList events;
    int pos = 8;
    // 13 is the header of 8 plus the smallest record of 5. A size of 0 must not enter the loop,
    // which would not advance.
    if (n >= 13 && size > 0) {
        bool have_ref = false;
        uint32_t ref = 0;
        int index = first;
        while (n - pos >= size) {
            const uint8_t* r = b + pos;
            const uint32_t time = be32(r);
            // The first non-zero time becomes the reference; zero times before it leave ref at 0
            // and so get the base time itself.
            if (!have_ref && time != 0) {
                have_ref = true;
                ref = time;
            }
            QVariantMap e;
            e.insert(QStringLiteral("timestamp"), uint{time});
            e.insert(QStringLiteral("event"), int{r[4]});
            if (type == 0) {
                e.insert(QStringLiteral("OBIS_12_7_0"), be16(r + 5));
                e.insert(QStringLiteral("OBIS_12_7_4"), be16(r + 7));
            } else if (type == 3) {
                e.insert(QStringLiteral("OBIS_96_12_4"), int{r[5]});
            } else if (type == 5 || type == 11) {
                e.insert(QStringLiteral("OBIS_96_12_4"), int{r[5]});
                e.insert(QStringLiteral("OBIS_96_12_6"), int{r[6]});
            }
            // Shifts the record's time so that the reference falls on the base: base 1000 and
            // reference 50 turn 80 into 1030. Unsigned arithmetic lets an earlier time of 20 give
            // 970.
            e.insert(QStringLiteral("timework"), uint{static_cast<uint32_t>(base + time - ref)});
            e.insert(QStringLiteral("index_send"), index);
            e.insert(QStringLiteral("index_head"), head);
            e.insert(QStringLiteral("type"), type);
            events.append(e);
            index = (index + 1) % 65536;
            pos += size;
        }
    }
    out.map.insert(QStringLiteral("event"), events);
    // An unknown type leaves pos at 8, so any longer reply ends here with an empty list and the
    // error.
    if (pos != n) {
        out.map.insert(QStringLiteral("error"), QStringLiteral("not null tail"));
    }
}

// EE 00 <hw:2> <sw:2> [<modem:4, MSB first>] or EE 01 <serial number...>.
void reply_parser::decode_identity(const QByteArray& reply, result& out) {
    const int n = reply.size();
    const uint8_t* b = bytes_of(reply);
    // The limit holds for the serial number form too; a shorter reply leaves just the payload and
    // header.
    if (n < 6) {
        return;
    }
    if (b[1] == 0) {
        out.has_identity = true;
        out.hw_version = version_text(b[2], b[3]);
        out.sw_version = version_text(b[4], b[5]);
        QVariantMap data;
        data.insert(QStringLiteral("sw"), out.sw_version);
        data.insert(QStringLiteral("hw"), out.hw_version);
        if (n >= 10) {
            // Read as a signed number: a top bit set is no valid modem number and reads as 0.
            const uint32_t raw = be32(b + 6);
            // Set even when the number reads as 0, so has_modem means that the bytes were there.
            out.has_modem = true;
            out.modem = raw >= 0x80000000u ? 0 : raw;
            data.insert(QStringLiteral("modem"), uint{out.modem});
        }
        out.map.insert(QStringLiteral("data"), data);
        out.map.insert(QStringLiteral("setting"), QStringLiteral("version"));
    } else if (b[1] == 1) {
        out.map.insert(QStringLiteral("setting"), QStringLiteral("sn"));
        // Everything after the second byte, in lower case, unlike the payload entry.
        out.map.insert(QStringLiteral("data"), reply.mid(2).toHex());
    } else {
        TRACE_EXC << "unknow sub_header" << QByteArray::number(b[1], 16).toUpper() << reply.toHex().toUpper();
    }
}

void reply_parser::decode_ef(const QByteArray& reply, result& out) {
    if (reply.size() < 2) {
        return;
    }
    switch (bytes_of(reply)[1]) {
        case 0x09:
            decode_calib(reply, out);
            break;
        case 0x0F:
            decode_arch_info(reply, out);
            break;
        default:
            break;
    }
}

// EF 09 then 17-byte channel records: <channel> <i:4> <v:4> <w:4> <var:4>, LSB first.
void reply_parser::decode_calib(const QByteArray& reply, result& out) {
    const int n = reply.size();
    const uint8_t* b = bytes_of(reply);
    // Set before any record is seen: a bare EF 09 counts, with an empty table.
    out.has_calib = true;
    out.calib_record = upper_hex(reply);
    out.map.insert(QStringLiteral("calib"), out.calib_record);
    // A rest of fewer than 17 bytes is dropped without an error: 40 bytes give two records and 4
    // unused bytes.
    for (int pos = 2; n - pos >= 17; pos += 17) {
        const uint8_t* r = b + pos;
        // A channel byte with this bit set is skipped, as 0x11, while 0x01 is kept; the loop still
        // moves on by 17.
        if (r[0] & 0x10) {
            continue;
        }
        QVariantMap ch;
        ch.insert(QStringLiteral("i"), uint{le32(r + 1)});
        ch.insert(QStringLiteral("v"), uint{le32(r + 5)});
        ch.insert(QStringLiteral("w"), uint{le32(r + 9)});
        ch.insert(QStringLiteral("var"), uint{le32(r + 13)});
        // The key is the channel in decimal; a channel seen twice keeps its later record.
        out.calib_table.insert(QString::number(r[0]), ch);
    }
}

// EF 0F: pointer form (15 bytes), one descriptor (16..19 bytes) or a list of descriptors (20 and more).
void reply_parser::decode_arch_info(const QByteArray& reply, result& out) {
    const int n = reply.size();
    const uint8_t* b = bytes_of(reply);
    if (n < 15) {
        return;
    }
    QVariant data;
    QString setting = QStringLiteral("arch_info_") + QString::number(b[2]);
    // This form has 32-bit numbers, least significant byte first; the descriptors below have
    // 16-bit ones the other way round.
    if (n == 15) {
        QVariantMap m;
        m.insert(QStringLiteral("index_head"), uint{le32(b + 3)});
        m.insert(QStringLiteral("index_send"), uint{le32(b + 7)});
        m.insert(QStringLiteral("sec_before_send"), uint{le32(b + 11)});
        data = m;
    } else if (n < 20) {
        QVariantMap m;
        m.insert(QStringLiteral("index"), int{b[2]});
        m.insert(QStringLiteral("rec_size"), int{b[3]});
        m.insert(QStringLiteral("count_max"), be16(b + 4));
        m.insert(QStringLiteral("index_send"), be16(b + 6));
        m.insert(QStringLiteral("index_head"), be16(b + 8));
        m.insert(QStringLiteral("index_last"), be16(b + 10));
        m.insert(QStringLiteral("sec_before_send_max"), be16(b + 12));
        m.insert(QStringLiteral("sec_before_send"), be16(b + 14));
        data = m;
    } else {
        // With 20 bytes, positions 2 and 10 give two descriptors and the last two bytes go unused.
        QVariantList list;
        // A descriptor counts only when at least one more byte follows it.
        for (int pos = 2; n - pos >= 9; pos += 8) {
            const uint8_t* d = b + pos;
            QVariantMap m;
            m.insert(QStringLiteral("index"), int{d[0]});
            m.insert(QStringLiteral("rec_size"), int{d[1]});
            m.insert(QStringLiteral("count_max"), be16(d + 2));
            m.insert(QStringLiteral("index_send"), be16(d + 4));
            m.insert(QStringLiteral("index_head"), be16(d + 6));
            list.append(m);
        }
        data = list;
        setting = QStringLiteral("arch_info");
    }
    out.map.insert(QStringLiteral("data"), data);
    out.map.insert(QStringLiteral("state"), 0);
    out.map.insert(QStringLiteral("setting"), setting);
}
