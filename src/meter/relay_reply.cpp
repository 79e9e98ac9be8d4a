/*
 * Compares the whole reply with the two known ones, so a missing or extra byte gives unknown.
 */
#include "meter/relay_reply.h"

#include "meter/meter_commands.h"

relay_reply::state relay_reply::decode(const QByteArray& reply) {
    if (reply == QByteArray::fromHex(meter_commands::relay_on)) {
        return state::closed;
    }
    if (reply == QByteArray::fromHex(meter_commands::relay_off)) {
        return state::open;
    }
    return state::unknown;
}
