// Arbitrary request pieces as the stand-in reads them, against a store loaded from the demo seed: the
// sign-in form, JSON bodies through the strict reader and the checked number readers, the telecom
// query values and update names looked up in the store. The first byte picks the piece.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <cstddef>
#include <cstdint>

#include "link/json_strict.h"
#include "logging/trace.h"
#include "sim/server/standin_seed.h"
#include "sim/server/standin_store.h"

namespace {

standin_store* store = nullptr;

void json_body(const QByteArray& text) {
    const QJsonDocument doc = json_strict::parse(text);
    if (!doc.isObject()) {
        return;
    }
    const QJsonObject body = doc.object();
    quint32 modem = 0;
    qint64 status = 0;
    if (standin_seed::modem_from_json(body.value(QStringLiteral("modem_id")), &modem)) {
        store->device_known(modem);
    }
    if (standin_seed::int_from_json(body.value(QStringLiteral("status_id")), INT32_MIN, INT32_MAX, &status)) {
        for (const QJsonValue& v : body.value(QStringLiteral("modem_ids")).toArray()) {
            bool allowed = false;
            if (standin_seed::modem_from_json(v, &modem)) {
                store->check_action(modem, static_cast<int>(status), &allowed);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    static QTemporaryDir dir;
    standin_seed seed;
    QString error;
    store = new standin_store;
    if (!dir.isValid() || !store->open(dir.filePath(QStringLiteral("store.sqlite")), &error) ||
        !standin_seed::parse(R"({"users":[{"name":"op","password_hash":
            "pbkdf2-sha256$1$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
            "permissions":["workman"]}],"devices":[{"modem_id":1001,"allow":[1,2]}],
            "updates":[{"name":"fw/app.bin","text":"x"}]})",
                             &seed, &error) ||
        !store->apply_seed(seed, &error)) {
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1));
    switch (data[0] % 4) {
        case 0: {
            // The station percent-encodes the form whole; '+' is a plus sign.
            const QUrlQuery form{QString::fromUtf8(rest)};
            const QString identity = form.queryItemValue(QStringLiteral("identity"), QUrl::FullyDecoded);
            form.queryItemValue(QStringLiteral("credential"), QUrl::FullyDecoded);
            standin_store::user_record user;
            store->find_user(identity, &user);
            break;
        }
        case 1:
            json_body(rest);
            break;
        case 2:
            for (const QString& part : QString::fromUtf8(rest).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                quint32 id = 0;
                if (standin_seed::modem_from_text(part.trimmed(), &id)) {
                    store->device_known(id);
                }
            }
            break;
        default: {
            QByteArray content;
            store->update_file(QString::fromUtf8(rest), &content);
        }
    }
    return 0;
}
