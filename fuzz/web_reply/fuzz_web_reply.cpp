// Arbitrary bytes as a server reply body, read as every kind of reply the station reads, and the
// settings reply carried on to the minimum build and the presets.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "server/web_reply.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the kind of reply, so each run parses once.
    const QByteArray body(reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1));
    switch (data[0] % 9) {
        case 0: {
            const QVariantMap settings = web_reply::settings(body);
            web_reply::min_build(settings);
            web_reply::presets(settings);
            break;
        }
        case 1:
            web_reply::permissions(body);
            break;
        case 2:
            web_reply::etalons(body);
            break;
        case 3:
            web_reply::modem_info(body);
            break;
        case 4:
            web_reply::data_list(body);
            break;
        case 5:
            web_reply::api_key(body);
            break;
        case 6:
            if (web_reply::update_md5(body).size() > body.size()) {
                __builtin_trap();
            }
            break;
        case 7:
            web_reply::telecom_modem_info(body);
            break;
        default: {
            web_reply::object(body).toVariantMap();
            QString caption;
            if (web_reply::sign_in_caption(body, &caption) != body.contains('=')) {
                __builtin_trap();
            }
            if (caption.contains(QChar(0))) {
                __builtin_trap();  // the caption ends at a zero byte
            }
        }
    }
    return 0;
}
