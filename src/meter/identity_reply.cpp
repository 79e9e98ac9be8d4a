/*
 * Repackages the parser's result for an identity reply, deriving code and revision from the
 * hardware version text.
 */
#include "meter/identity_reply.h"

#include "meter/reply_parser.h"

std::optional<identity_reply> identity_reply::decode(const QByteArray& reply) {
    const reply_parser::result r = reply_parser::decode(reply);
    if (!r.has_identity) {
        return std::nullopt;
    }
    identity_reply out;
    out.hw_version = r.hw_version;
    out.sw_version = r.sw_version;
    out.hw_code = reply_parser::hardware_code(r.hw_version);
    out.hw_rev = reply_parser::hardware_revision(r.hw_version);
    // Tells a reply without a modem number from one whose number reads as 0.
    out.has_modem = r.has_modem;
    out.modem = r.modem;
    return out;
}
