// Arbitrary bytes as a stand-in seed file: a refusal always names its reason, and what is accepted
// holds only checked values. A user with a plain password is left out: hashing it takes tens of
// milliseconds, which would leave the fuzzer a few runs a second (the hash has its own tests).
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>

#include "config/json_strict.h"
#include "logging/trace.h"
#include "sim/server/standin_seed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QJsonDocument doc = json_strict::parse(text);
    for (const QJsonValue& u : doc.object().value(QStringLiteral("users")).toArray()) {
        if (u.toObject().contains(QStringLiteral("password"))) {
            return 0;
        }
    }
    standin_seed seed;
    QString error;
    const bool ok = standin_seed::parse(text, &seed, &error);
    if (ok == !error.isEmpty()) {
        __builtin_trap();
    }
    if (ok) {
        for (const standin_seed::user& u : seed.users) {
            if (u.name.isEmpty() || u.password_hash.isEmpty()) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
