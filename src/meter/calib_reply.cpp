/*
 * Turns a reply into a calibration record through reply_parser, whose flag decides whether there
 * is a result at all. The channel list is built from the parser's table, so both hold the same
 * channels.
 */
#include "meter/calib_reply.h"

#include <algorithm>

#include "meter/reply_parser.h"

std::optional<calib_reply> calib_reply::decode(const QByteArray& reply) {
    const reply_parser::result r = reply_parser::decode(reply);
    if (!r.has_calib) {
        return std::nullopt;
    }
    calib_reply out;
    out.bytes = reply;
    out.hex = r.calib_record;
    out.table = r.calib_table;
    for (auto it = r.calib_table.cbegin(); it != r.calib_table.cend(); ++it) {
        // A value missing from a channel's map reads as 0; the channel is still listed.
        const QVariantMap ch = it.value().toMap();
        channel c;
        c.number = it.key().toInt();
        c.i = ch.value(QStringLiteral("i")).toUInt();
        c.v = ch.value(QStringLiteral("v")).toUInt();
        c.w = ch.value(QStringLiteral("w")).toUInt();
        c.var = ch.value(QStringLiteral("var")).toUInt();
        out.channels.append(c);
    }
    // The table's keys are texts ("16" before "2").
    std::sort(out.channels.begin(), out.channels.end(),
              [](const channel& a, const channel& b) { return a.number < b.number; });
    return out;
}
