// Whatever a station (or a broken line) sends must not upset a virtual meter, and no bench file
// may upset its reader. The first byte picks the target.
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/meter_line.h"
#include "sim/meter/virtual_meter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    if (data[0] & 1) {
        bench_config config;
        QString error;
        bench_file::parse(rest, &config, &error);
        return 0;
    }
    static bench_load load;
    meter_options options;
    options.hardware = (data[0] >> 1) & 1 ? 0x31 : 0x13;
    virtual_meter meter(options, &load);
    meter_line line;
    qint64 now = 1700000000000;
    // Raw bytes through the receiver, and each chunk also as a bare message.
    for (const QByteArray& message : line.feed(rest)) {
        meter.handle(message, now += 100);
    }
    for (int at = 0; at < rest.size(); at += 16) {
        const QByteArray reply = meter.handle(rest.mid(at, 16), now += 100);
        line.frame(reply, meter.faults(), 2);
    }
    meter.deliver_downlink(rest, 7, now);
    meter.base_station_records(now);
    return 0;
}
