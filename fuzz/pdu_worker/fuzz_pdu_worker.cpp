// Arbitrary bytes as a PDU from the meter, decoded and handed to the tunnel worker: whatever it
// passes on as a message came from the reply's octet string, and it answers only the link's UA and an
// association reply with a request of its own.
#include <QByteArray>
#include <QVariant>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>

#include "dlms/dlms_apdu_codec.h"
#include "dlms/pdu_worker.h"
#include "logging/trace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QVariantMap pdu = DLMS_decode_pdu(bytes);
    pdu_worker worker;
    int to_device = 0;
    int from_device = 0;
    QObject::connect(&worker, &pdu_worker::signal_PDU_to_device, [&](const QVariant& out) {
        ++to_device;
        if (DLMS_encode_request(out.toMap()).isEmpty()) {
            __builtin_trap();  // the worker's own request must encode
        }
    });
    QObject::connect(&worker, &pdu_worker::signal_vudodiv5_from_device, [&](const QByteArray& message) {
        ++from_device;
        if (message.isEmpty() || message.size() > bytes.size()) {
            __builtin_trap();
        }
    });
    worker.slot_PDU_from_device(QVariant(pdu));
    if (to_device + from_device > 1 ||
        (to_device == 1 && !pdu.contains(QStringLiteral("aare")) && !pdu.contains(QStringLiteral("UA")))) {
        __builtin_trap();
    }
    return 0;
}
