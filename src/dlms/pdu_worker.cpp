#include "dlms/pdu_worker.h"

#include <QJsonDocument>
#include <QVariantMap>

namespace {

// Data object 0-0:96.1.254.255, attribute 2 (value), carries the VUDODIV5 messages.
constexpr int kTunnelClass = 1;
const char kTunnelInstance[] = "00006001FEFF";
constexpr int kTunnelAttribute = 2;
// Invoke id 1, confirmed service, high priority.
constexpr int kInvokeIdAndPriority = 0xC1;

// Logical-name referencing without ciphering; xDLMS initiate request for DLMS version 6, conformance
// 00 1E 1D, client receive size 65535. The link adds the authentication where the client needs it.
const char kAssociationRequest[] =
    R"({"aarq":{"application-context-name": 1,"user-information":"01000000065F1F0400001E1DFFFF"}})";

const char kIdentityCommand[] = "EF06";

}  // namespace

pdu_worker::pdu_worker(QObject* parent) : QObject(parent) {}

QVariantMap pdu_worker::association_request() {
    return QJsonDocument::fromJson(QByteArray(kAssociationRequest)).toVariant().toMap();
}

void pdu_worker::slot_vudodiv5_to_device(QByteArray arr) {
    const QVariantMap descriptor{{QStringLiteral("class-id"), kTunnelClass},
                                 {QStringLiteral("instance-id"), QString::fromLatin1(kTunnelInstance)},
                                 {QStringLiteral("attribute-id"), kTunnelAttribute}};
    const QVariantMap normal{
        {QStringLiteral("invoke-id-and-priority"), kInvokeIdAndPriority},
        {QStringLiteral("cosem-attribute-descriptor"), descriptor},
        {QStringLiteral("value"),
         QVariantMap{{QStringLiteral("octet-string"), QString::fromLatin1(arr.toHex().toUpper())}}}};
    const QVariantMap pdu{
        {QStringLiteral("set-request"), QVariantMap{{QStringLiteral("set-request-normal"), normal}}}};
    emit signal_PDU_to_device(QVariant(pdu));
}

void pdu_worker::slot_PDU_from_device(QVariant vpdu) {
    const QVariantMap map = vpdu.toMap();
    if (map.contains(QStringLiteral("UA"))) {
        emit signal_PDU_to_device(QVariant(association_request()));
        return;
    }
    if (map.contains(QStringLiteral("aare"))) {
        // The result is not looked at: a refused association answers the identity request without data.
        slot_vudodiv5_to_device(QByteArray::fromHex(kIdentityCommand));
        return;
    }
    if (map.contains(QStringLiteral("set-response"))) {
        const QVariant hex = map.value(QStringLiteral("set-response"))
                                 .toMap()
                                 .value(QStringLiteral("set-response-normal"))
                                 .toMap()
                                 .value(QStringLiteral("data"))
                                 .toMap()
                                 .value(QStringLiteral("octet-string"));
        const QByteArray bytes = QByteArray::fromHex(hex.toString().toLatin1());
        if (!bytes.isEmpty()) {
            emit signal_vudodiv5_from_device(bytes);
        }
    }
}
