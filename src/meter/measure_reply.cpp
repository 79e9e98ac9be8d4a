/*
 * Hands on the parser's frame with its index and timestamp.
 */
#include "meter/measure_reply.h"

#include "meter/reply_parser.h"

std::optional<measure_reply> measure_reply::decode(const QByteArray& reply) {
    const reply_parser::result r = reply_parser::decode(reply);
    if (!r.has_frame) {
        return std::nullopt;
    }
    measure_reply out;
    out.frame_index = r.frame_index;
    // Gives 0 when the map has no timestamp or it does not convert.
    out.timestamp = r.map.value(QStringLiteral("timestamp")).toUInt();
    out.values = r.frame;
    return out;
}
