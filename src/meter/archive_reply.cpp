/*
 * Decodes a reply through reply_parser and picks two numbers from its nested map, where a missing
 * key reads as an empty value and so as 0.
 */
#include "meter/archive_reply.h"

#include <QVariantList>

#include "meter/reply_parser.h"

archive_reply archive_reply::decode(const QByteArray& reply) {
    const reply_parser::result r = reply_parser::decode(reply);
    archive_reply out;
    if (r.replace_decoded) {
        out.decoded = r.map;
    }
    out.index_head = static_cast<quint16>(
        out.decoded.value(QStringLiteral("data")).toMap().value(QStringLiteral("index_head")).toUInt());
    // The list may be empty, and first() needs an element.
    const QVariantList events = out.decoded.value(QStringLiteral("event")).toList();
    out.first_event = static_cast<quint8>(
        events.isEmpty() ? 0 : events.first().toMap().value(QStringLiteral("event")).toUInt());
    return out;
}
