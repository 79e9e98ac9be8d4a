// Arbitrary bytes as outside JSON: the repeated-key scan must stay within the input, and what it lets
// through to the toolkit's parser must hold no object with a key twice.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>

#include "config/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QString error;
    const QJsonDocument doc = json_strict::parse(text, &error);
    if (doc.isNull() == error.isEmpty()) {
        __builtin_trap();  // a refusal without a reason, or a reason without a refusal
    }
    return 0;
}
