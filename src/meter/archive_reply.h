#pragma once

#include <QByteArray>
#include <QVariantMap>
#include <cstdint>

// What the seal check reads from the event archive: the head index of an "EF0F" archive-info reply
// and the first event code of an archive record reply. Every other reply gives zeros.
struct archive_reply {
    // The decoded reply as it is traced; empty for a reply that decodes to nothing (an empty one).
    QVariantMap decoded;
    // "data"."index_head" of an archive-info reply; 0 when absent.
    quint16 index_head = 0;
    // "event" of the first record of an event-archive reply; 0 when it has none.
    quint8 first_event = 0;

    static archive_reply decode(const QByteArray& reply);
};
