// Arbitrary bytes as the devices/check_action reply body, read as both stations read it: the verdict
// for one modem (its decimal text as the key) and the trace of the whole answer. A body that is no JSON
// object gives no verdict at all.
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "logging/trace.h"
#include "server/web_reply.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    quint32 modem = 0;
    std::memcpy(&modem, data, 4);
    const QByteArray body(reinterpret_cast<const char*>(data) + 4, static_cast<int>(size - 4));
    bool is_object = true;
    const QVariantMap verdicts = web_reply::check_action(body, &is_object);
    if (!is_object && !verdicts.isEmpty()) {
        __builtin_trap();
    }
    const QString key = QString::number(modem);
    const bool known = verdicts.contains(key);
    const bool allowed = verdicts.value(key).toBool();
    if (allowed && !known) {
        __builtin_trap();
    }
    QJsonDocument(QJsonObject::fromVariantMap(verdicts)).toJson(QJsonDocument::Compact);
    return 0;
}
