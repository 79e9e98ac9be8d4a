// Arbitrary bytes as the calibration-log outbox file a station reads at start: either every line is
// taken with a modem number that fits 32 bits and a time that is not negative, or nothing is taken and
// the refusal names why. What is taken, written back as the outbox writes it, reads again the same.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "server/outbox_file.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QList<outbox_file::entry> entries;
    QString why;
    const bool ok = outbox_file::parse(bytes, &entries, &why);
    check(ok == why.isEmpty());
    if (!ok) {
        check(entries.isEmpty());
        return 0;
    }
    QJsonArray lines;
    for (const outbox_file::entry& e : entries) {
        check(e.time_ms >= 0);
        lines.append(QJsonObject{{QStringLiteral("modem_id"), static_cast<qint64>(e.modem)},
                                 {QStringLiteral("log"), e.text},
                                 {QStringLiteral("time"), e.time_ms}});
    }
    const QByteArray again = QJsonDocument(QJsonObject{{QStringLiteral("lines"), lines}}).toJson();
    QList<outbox_file::entry> reread;
    check(outbox_file::parse(again, &reread, &why));
    check(reread.size() == entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        check(reread[i].modem == entries[i].modem && reread[i].text == entries[i].text &&
              reread[i].time_ms == entries[i].time_ms);
    }
    return 0;
}
