// Arbitrary bytes as the server's device reply (get_modem_info), carried through the radio check as
// the calibration does: the verdict, its offset lines, the levels line and the downlink test. A verdict
// other than a pass always has its line; a pass has none. The verdict on the frequency offsets is the
// one the numbers the server sent give, however large they are or however they are written.
#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "calibration/radio_check.h"
#include "logging/trace.h"
#include "server/web_reply.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

struct header {
    uint32_t modem;
    uint32_t station;
    uint32_t now_s;  // the wall clock as 32 bits of seconds, as far as the meters count
    uint32_t downlink_s;
    int16_t ul_min;
    int16_t dl_min;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    header h{};
    if (size < sizeof h) {
        return 0;
    }
    std::memcpy(&h, data, sizeof h);
    const QByteArray body(reinterpret_cast<const char*>(data) + sizeof h, static_cast<int>(size - sizeof h));
    const QVariantMap info = web_reply::modem_info(body);
    const radio_check_result r = radio_check::evaluate(info, h.modem, h.station, h.now_s);
    check((r.what == radio_check_result::passed) == r.message.isEmpty());
    if (r.what != radio_check_result::wrong_modem) {
        int good = 0;
        int bad = 0;
        for (const QVariant& v : info.value(QStringLiteral("bs_data")).toList()) {
            const QVariantMap bs = v.toMap();
            if ((h.station != 0 && bs.value(QStringLiteral("bs_id")).toDouble() != double(h.station)) ||
                bs.value(QStringLiteral("last_hb_ts")).toLongLong() <
                    qint64(h.now_s) - radio_check::heartbeat_max_age_s) {
                continue;
            }
            const double offset = bs.value(QStringLiteral("f_offset")).toDouble();
            ++(std::fabs(offset) <= radio_check::max_f_offset ? good : bad);
        }
        check((r.what == radio_check_result::frequency_offset) == (good < bad));
        check((r.what == radio_check_result::no_recent_message) == (good >= bad && good == 0));
        check(r.offset_lines.size() == bad);
    }
    for (const QString& line : r.offset_lines) {
        check(!line.isEmpty());
    }
    check(!radio_check::levels_line(r).isEmpty());
    if (r.what == radio_check_result::passed) {
        radio_check::downlink_verdict(r, h.ul_min, h.dl_min, h.downlink_s, h.now_s);
    }
    return 0;
}
