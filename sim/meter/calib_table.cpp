/*
 * Keeps coefficients per channel as a factory set and a working set that starts equal to it, and
 * derives scale factors from the two. A binary record fills either set through parse; afterwards
 * write replaces the working set and apply_ratio adjusts it. A coefficient whose factory value
 * lies in the gain range scales by working over factory value, while the others use a separate
 * trim factor.
 */
#include "sim/meter/calib_table.h"

#include <cmath>

namespace {

constexpr int kEntrySize = 17;
constexpr quint32 kGainMin = 0x10000;
constexpr quint32 kGainMax = 0x7FFFFFFF;

bool is_gain(quint32 factory) {
    return factory >= kGainMin && factory <= kGainMax;
}

quint32 le32(const QByteArray& b, int at) {
    return quint32(quint8(b[at])) | (quint32(quint8(b[at + 1])) << 8) | (quint32(quint8(b[at + 2])) << 16) |
           (quint32(quint8(b[at + 3])) << 24);
}

void put_le32(QByteArray* b, quint32 v) {
    for (int i = 0; i < 4; ++i) {
        b->append(char((v >> (8 * i)) & 0xFF));
    }
}

}  // namespace

calib_table::calib_table(const QByteArray& factory_record) {
    parse(factory_record, &factory_);
    entries_ = factory_;
}

bool calib_table::parse(const QByteArray& record, QVector<entry>* out) {
    // The size test comes first so that the two marker bytes can be read. Sizes of 19 and 36 bytes
    // hold one and two entries; 20 is refused.
    if (record.size() < 2 + kEntrySize || quint8(record[0]) != 0xEF || quint8(record[1]) != 0x09 ||
        (record.size() - 2) % kEntrySize != 0) {
        return false;
    }
    QVector<entry> entries;
    for (int at = 2; at + kEntrySize <= record.size(); at += kEntrySize) {
        entry e;
        e.channel = quint8(record[at]);
        for (int c = 0; c < 4; ++c) {
            e.k[c] = le32(record, at + 1 + 4 * c);
        }
        entries.append(e);
    }
    *out = entries;
    return true;
}

const calib_table::entry* calib_table::find(const QVector<entry>& entries, int channel) {
    for (const entry& e : entries) {
        if (e.channel == channel) {
            return &e;
        }
    }
    return nullptr;
}

QByteArray calib_table::record() const {
    QByteArray out("\xEF\x09", 2);
    for (const entry& e : entries_) {
        out.append(char(e.channel));
        for (quint32 k : e.k) {
            put_le32(&out, k);
        }
    }
    return out;
}

bool calib_table::write(const QByteArray& record) {
    // A refused record leaves the table as it was, since parse assigns only at the end. Trims are
    // not part of the record, so an accepted one does not carry them over.
    return parse(record, &entries_);
}

quint32 calib_table::factory_value(int channel, coefficient c) const {
    const entry* f = find(factory_, channel);
    return f ? f->k[c] : 0;
}

double calib_table::scale(int channel, coefficient c) const {
    const entry* e = find(entries_, channel);
    if (!e) {
        return 0.0;
    }
    const quint32 factory = factory_value(channel, c);
    return is_gain(factory) ? double(e->k[c]) / double(factory) : e->trim[c];
}

bool calib_table::apply_ratio(int channel, coefficient c, double ratio) {
    // Written as a negation so that NaN is refused too.
    if (!(ratio > 0.0) || !std::isfinite(ratio)) {
        return false;
    }
    for (entry& e : entries_) {
        if (e.channel != channel) {
            continue;
        }
        if (is_gain(factory_value(channel, c))) {
            const double k = std::round(double(e.k[c]) * ratio);
            // Clamped before the cast, because converting an out-of-range double is undefined.
            // With factory and working value 0x20000, a ratio of 1.01 gives 132382.72, stored as
            // 132383.
            e.k[c] = k < 1.0 ? 1u : (k > 4294967295.0 ? 0xFFFFFFFFu : quint32(k));
        } else {
            e.trim[c] *= ratio;
        }
        return true;
    }
    return false;
}

quint32 calib_table::coefficient_value(int channel, coefficient c) const {
    const entry* e = find(entries_, channel);
    return e ? e->k[c] : 0;
}
