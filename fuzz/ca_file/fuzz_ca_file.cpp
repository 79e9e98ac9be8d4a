// Arbitrary bytes as the station's ca_file: the certificates taken are whole ones.
#include <QCoreApplication>
#include <QSslCertificate>
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "server/ca_bundle.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    debug_level = 0;
    // Static, so that the application object outlives this call and is still there for the inputs
    // run later.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray pem(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // Input that yields no certificates skips the loop and passes; a null entry, or one without
    // DER bytes, traps.
    for (const QSslCertificate& c : ca_bundle::from_pem(pem)) {
        if (c.isNull() || c.toDer().isEmpty()) {
            __builtin_trap();
        }
    }
    return 0;
}
