// Arbitrary bytes, in arbitrary read splits, into the client's HDLC receiver.
// Checks that what the link reports does not depend on the splits, and that every frame it sends in
// answer (RR, further segments) is well formed and within the size limit.
#include <QByteArray>
#include <QList>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dlms/hdlc_dlms_exchange.h"
#include "link/DLMS_CRC.h"
#include "logging/trace.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

void check_frame(const QByteArray& f) {
    check(f.size() >= 9 && f.size() <= HDLC_DLMS_exchange::kMaxFrame + 2);
    check(f.front() == '\x7E' && f.back() == '\x7E');
    const int len = ((static_cast<uint8_t>(f[1]) & 7) << 8) | static_cast<uint8_t>(f[2]);
    check(len == f.size() - 2);
    const uint16_t fcs =
        DLMS_crc_buff(reinterpret_cast<const uint8_t*>(f.constData() + 1), static_cast<unsigned>(len - 2));
    check((static_cast<uint8_t>(f[len - 1]) | (static_cast<uint8_t>(f[len]) << 8)) == fcs);
}

struct run {
    HDLC_DLMS_exchange link;
    QList<QVariantMap> reported;
    int frames = 0;

    run() {
        QObject::connect(&link, &HDLC_DLMS_exchange::signal_HDLC_to_device, &link,
                         [this](const QByteArray& f) {
                             check_frame(f);
                             ++frames;
                         });
        QObject::connect(&link, &HDLC_DLMS_exchange::signal_PDU_from_device, &link,
                         [this](const QVariant& v) { reported << v.toMap(); });
        link.slot_connect(1, 16, "pw");
        // A request long enough for segments, so that RRs in the input send more of it.
        const QVariantMap normal{
            {"invoke-id-and-priority", 193},
            {"cosem-attribute-descriptor",
             QVariantMap{{"class-id", 1}, {"instance-id", "00006001FEFF"}, {"attribute-id", 2}}},
            {"value", QVariantMap{{"octet-string", QString(QByteArray(300, '\x7E').toHex())}}}};
        link.slot_PDU_to_device(QVariantMap{{"set-request", QVariantMap{{"set-request-normal", normal}}}});
    }
};

}  // namespace

// Input: a split byte k, then the stream; reads are cut at lengths taken from the stream itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    debug_level = 0;
    if (size == 0) {
        return 0;
    }
    const uint8_t k = data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    run whole;
    whole.link.slot_HDLC_from_device(stream);

    run split;
    int pos = 0;
    while (pos < stream.size()) {
        int n = (static_cast<uint8_t>(stream[pos]) ^ k) % 17;
        if (n == 0) {
            split.link.slot_HDLC_from_device(QByteArray());  // an empty read
            n = 1;
        }
        split.link.slot_HDLC_from_device(stream.mid(pos, n));
        pos += n;
    }
    check(whole.reported == split.reported);
    check(whole.frames == split.frames);
    return 0;
}
