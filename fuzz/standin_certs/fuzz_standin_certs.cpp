// Arbitrary bytes as the four files of the stand-in's data folder (CA key, CA certificate, server key,
// server certificate, in that order, split at lines "=====" ): deciding what to keep never fails on
// them, and a server certificate is only kept beside a CA that is kept.
#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "sim/server/standin_certs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QList<QByteArray> parts;
    int from = 0;
    while (parts.size() < 3) {
        const int at = raw.indexOf("\n=====\n", from);
        if (at < 0) {
            break;
        }
        parts << raw.mid(from, at + 1 - from);
        from = at + 7;
    }
    parts << raw.mid(from);
    const standin_certs::pem_files files{parts.value(0), parts.value(1), parts.value(2), parts.value(3)};
    const standin_certs::verdict v = standin_certs::judge(files);
    if (v.cert_usable && !v.ca_usable) {
        __builtin_trap();
    }
    return 0;
}
