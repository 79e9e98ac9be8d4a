#pragma once

#include <QByteArray>
#include <QVector>

// Event archive 4 of a virtual meter: seal and magnet events (code and time). Record indices count
// every event ever written; the oldest records drop out beyond the capacity.
class event_archive {
public:
    static constexpr quint8 kArchive = 4;
    static constexpr int kCapacity = 1024;
    static constexpr int kRecordsPerReply = 8;

    void add(quint8 event, quint32 time);
    // The index the next record gets.
    quint32 head() const { return head_; }

    // Reply to "EF0F" + archive number: EF 0F n, head, sent index and seconds before sending,
    // each 32-bit little-endian. Archives other than 4 are empty.
    QByteArray pointer_reply(quint8 archive) const;

    // Reply to "EF10" + archive number + offset (record index × 16, big-endian): header 0x4F and
    // the records from that index on (time big-endian, event code), at most kRecordsPerReply.
    QByteArray records_reply(quint8 archive, quint16 offset) const;

private:
    struct record {
        quint32 time = 0;
        quint8 event = 0;
    };

    QVector<record> records_;  // records head_ - size() .. head_ - 1
    quint32 head_ = 0;
};
