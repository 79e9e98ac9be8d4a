// Arbitrary bytes as a DLMS password file. The password is the first line without its line end; the
// station's codec puts it into an AARQ of an authenticating client, and the bench's DLMS meter, given
// the same file, accepts that association. A password the codec cannot carry is refused, never sent.
#include <QByteArray>
#include <QJsonDocument>
#include <cstddef>
#include <cstdint>

#include "dlms/dlms_apdu_codec.h"
#include "logging/trace.h"
#include "sim/dlms/dlms_peer_cosem.h"
#include "sim/dlms/password_file.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

const char* const kAarq =
    R"({"aarq":{"application-context-name": 1,"user-information":"01000000065F1F0400001E1DFFFF"}})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray contents(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QByteArray password = password_line(contents);
    check(contents.startsWith(password) && !password.contains('\n') && !password.endsWith('\r'));

    static const QVariantMap aarq = QJsonDocument::fromJson(kAarq).toVariant().toMap();
    const QByteArray apdu = DLMS_encode_request(DLMS_add_authentication(aarq, 17, password));
    if (apdu.isEmpty()) {
        return 0;
    }
    dlms_peer_cosem::config c;
    c.password = password;
    dlms_peer_cosem peer([](const QByteArray& command) { return command; }, c);
    const QVariantMap aare = DLMS_decode_pdu(peer.serve(apdu, 17)).value(QStringLiteral("aare")).toMap();
    check(aare.value(QStringLiteral("result")).toInt() == 0 && peer.associated());
    return 0;
}
