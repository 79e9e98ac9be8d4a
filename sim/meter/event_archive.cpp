/*
 * Holds the newest events in a sliding window and answers reads by absolute index. The head counts
 * on when old records drop out, so the index of the first kept record is the head minus the number
 * kept. A request names only the low 12 bits of an index, which are resolved against the current
 * head.
 */
#include "sim/meter/event_archive.h"

namespace {

// The reply header carries 12 bits of the first index.
constexpr quint32 kIndexSpan = 4096;

void put_be32(QByteArray* b, quint32 v) {
    for (int i = 3; i >= 0; --i) {
        b->append(char((v >> (8 * i)) & 0xFF));
    }
}

void put_le32(QByteArray* b, quint32 v) {
    for (int i = 0; i < 4; ++i) {
        b->append(char((v >> (8 * i)) & 0xFF));
    }
}

}  // namespace

void event_archive::add(quint8 event, quint32 time) {
    records_.append({time, event});
    if (records_.size() > kCapacity) {
        records_.remove(0, records_.size() - kCapacity);
    }
    ++head_;
}

QByteArray event_archive::pointer_reply(quint8 archive) const {
    const quint32 head = archive == kArchive ? head_ : 0;
    QByteArray out("\xEF\x0F", 2);
    out.append(char(archive));
    put_le32(&out, head);
    put_le32(&out, head);  // everything is sent at once
    put_le32(&out, 0);
    return out;
}

QByteArray event_archive::records_reply(quint8 archive, quint16 offset) const {
    const quint32 index = offset >> 4;
    const quint32 head = archive == kArchive ? head_ : 0;
    QByteArray out;
    out.append(char(0x4F));
    out.append(char((index >> 4) & 0xFF));
    out.append(char(((index & 0x0F) << 4) | (head & 0x0F)));
    out.append(char(archive));

    // The absolute index below the head that the 12 bits name.
    const quint32 back = (head - index) % kIndexSpan;
    // With head 5000, index 900 gives back 4 and first 4996. Index 904 gives back 0, which means
    // nothing new.
    const quint32 first = head - back;
    const quint32 oldest = head_ - quint32(records_.size());
    QByteArray body;
    quint32 base_time = 0;
    // An index reaching below record 0 is refused: head 3 with index 5 gives back 4094.
    if (archive == kArchive && back != 0 && head_ >= back) {
        for (quint32 a = first; a < head && a < first + kRecordsPerReply; ++a) {
            if (a < oldest) {
                // Dropped records still use up the range of eight, so a reply can be short.
                continue;
            }
            const record& r = records_[int(a - oldest)];
            if (body.isEmpty()) {
                base_time = r.time;
            }
            put_be32(&body, r.time);
            body.append(char(r.event));
        }
    }
    put_be32(&out, base_time);
    return out + body;
}
