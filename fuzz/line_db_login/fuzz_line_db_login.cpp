// Arbitrary bytes as the line database's connection setting. The setting is key=value pairs; whatever
// the text, a usable one never carries a password to the driver, and its pairs read back as the same
// pairs from the options the driver is given.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "line_db/line_db_login.h"
#include "logging/trace.h"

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
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    QString error;
    const QList<QPair<QString, QString>> pairs = line_db_login::parse(text, &error);
    const line_db_login login = line_db_login::of(text, QString());
    if (!login.usable()) {
        return 0;
    }
    check(error.isEmpty());
    QString again_error;
    const QList<QPair<QString, QString>> again = line_db_login::parse(login.options, &again_error);
    check(again_error.isEmpty());
    // The setting's pairs first, then the defaults it did not name; none of them a password.
    check(again.size() >= pairs.size());
    for (int i = 0; i < again.size(); ++i) {
        check(again.at(i).first != QLatin1String("password"));
        if (i < pairs.size()) {
            check(again.at(i) == pairs.at(i));
        }
    }
    return 0;
}
