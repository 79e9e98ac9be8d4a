// Arbitrary bytes from a client into the bench's DLMS meter peer, after a good SNRM.
// Checks that every frame the peer sends is well formed: flags, length, HCS and FCS.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/DLMS_CRC.h"
#include "logging/trace.h"
#include "sim/dlms/dlms_meter_peer.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

uint16_t crc(const QByteArray& f, int from, int len) {
    return DLMS_crc_buff(reinterpret_cast<const uint8_t*>(f.constData() + from), static_cast<unsigned>(len));
}

uint16_t le16(const QByteArray& f, int at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(f[at]) | (static_cast<uint8_t>(f[at + 1]) << 8));
}

void check_frame(const QByteArray& f) {
    check(f.size() >= 9 && f.front() == '\x7E' && f.back() == '\x7E');
    const int len = ((static_cast<uint8_t>(f[1]) & 7) << 8) | static_cast<uint8_t>(f[2]);
    check(len == f.size() - 2);
    check(le16(f, len - 1) == crc(f, 1, len - 2));
    // Client address (one byte), server address 1 (one byte), control: an HCS follows when longer.
    if (len > 7) {
        check(le16(f, 6) == crc(f, 1, 5));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    debug_level = 0;
    dlms_meter_peer::settings s;
    s.password = "pw";
    s.max_info_tx = 32;
    dlms_meter_peer peer([](const QByteArray& c) { return c + c; }, s);
    QObject::connect(&peer, &dlms_meter_peer::signal_bytes_to_client, &peer, &check_frame);
    peer.slot_bytes_from_client(QByteArray::fromHex("7EA0070321930F017E"));
    peer.slot_bytes_from_client(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    return 0;
}
