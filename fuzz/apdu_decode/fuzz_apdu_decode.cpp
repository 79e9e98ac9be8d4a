// Arbitrary bytes as a received PDU (also through the block transfer) and as a data element.
// Checks that the reader never claims more bytes than it was given and that what it read encodes
// back to bytes that read as the same element.
#include <QByteArray>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dlms/dlms_apdu_blocks.h"
#include "dlms/dlms_apdu_codec.h"
#include "dlms/dlms_block_transfer.h"
#include "logging/trace.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    debug_level = 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QVariantMap decoded = DLMS_decode_pdu(bytes);

    // The answer as the block transfer takes it, twice (a second block after the first).
    dlms_block_transfer blocks;
    blocks.set_negotiated(DLMS_initiate_response_read(bytes));
    check(blocks.max_pdu() > 0 && blocks.max_pdu() <= dlms_block_transfer::kMaxOwnPdu);
    for (int i = 0; i < 2; ++i) {
        const dlms_block_transfer::step s = blocks.incoming(decoded);
        check(s.send.size() <= dlms_block_transfer::kMaxOwnPdu);
        check(s.consumed || s.deliver == decoded);
    }

    const pdu_data_element e = pdu_data_reader(bytes);
    check(e.size >= 0 && e.size <= bytes.size());
    check((e.size == 0) == e.element.isEmpty());
    if (e.size > 0) {
        const QByteArray again = DLMS_data_encode(e.element);
        check(!again.isEmpty());
        const pdu_data_element back = pdu_data_reader(again);
        check(back.size == again.size());
        check(back.element == e.element);
    }
    return 0;
}
