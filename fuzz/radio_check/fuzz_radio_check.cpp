// Arbitrary bytes as the server's device reply (get_modem_info), carried through the radio check as
// the calibration does: the verdict, its offset lines, the levels line and the downlink test. A verdict
// other than a pass always has its line; a pass has none.
#include <QString>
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
    for (const QString& line : r.offset_lines) {
        check(!line.isEmpty());
    }
    check(!radio_check::levels_line(r).isEmpty());
    if (r.what == radio_check_result::passed) {
        radio_check::downlink_verdict(r, h.ul_min, h.dl_min, h.downlink_s, h.now_s);
    }
    return 0;
}
