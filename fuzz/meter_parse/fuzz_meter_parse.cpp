// Arbitrary bytes as meter replies: the whole input as one reply on a fresh meter object, then the
// input cut into replies (<length byte> <reply>...) on one object, so that replies meet the state
// earlier ones left.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/radio_status_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    debug_level = 0;
    // A copy of exactly the input bytes, so that the sanitizer sees any read past them.
    const QByteArray whole(reinterpret_cast<const char*>(data), static_cast<int>(size));
    {
        device_calib dev;
        dev.parse(whole);
        dev.use_count_d();
        (void)dev.getSoftwareVersionFloat();
        (void)fromByteArray(whole);
    }
    device_calib dev;
    size_t pos = 0;
    while (pos < size) {
        const size_t n = data[pos++];
        const size_t take = n < size - pos ? n : size - pos;
        dev.parse(QByteArray(reinterpret_cast<const char*>(data + pos), static_cast<int>(take)));
        pos += take;
    }
    dev.use_count_d();
    return 0;
}
