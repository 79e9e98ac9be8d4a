#pragma once

#include <QByteArray>
#include <QVariantMap>
#include <cstdint>

// The block-transfer services (Get-Request-Next, Get-Response-With-Datablock, Set-Request-With-First-
// Datablock, Set-Request-With-Datablock, Set-Response-Datablock, Set-Response-Last-Datablock), the
// error PDUs (confirmed-service-error, exception-response) and the xDLMS initiate response.

// Conformance bits as a 24-bit number, bit 0 of the block being the most significant.
namespace dlms_conformance {
constexpr uint32_t kBlockTransferWithGet = 1u << (23 - 11);
constexpr uint32_t kBlockTransferWithSet = 1u << (23 - 12);
}  // namespace dlms_conformance

// What the server accepted in its initiate response.
struct dlms_initiate_response {
    bool ok = false;
    int dlms_version = 0;
    uint32_t conformance = 0;
    int max_pdu = 0;  // server's maximum receive PDU size
};

// Reads the xDLMS initiate response (08 ...) carried in the AARE's user-information.
dlms_initiate_response DLMS_initiate_response_read(const QByteArray& bytes);

// Encode the "get-request-next" of a get-request map, or the "set-request-with-first-datablock" or
// "set-request-with-datablock" of a set-request map. Empty when the map holds none of them or a value is
// out of range.
QByteArray DLMS_encode_get_block(const QVariantMap& get);
QByteArray DLMS_encode_set_block(const QVariantMap& set);

// Decodes C4 02, C5 02, C5 03, 0E and D8; empty map for anything else.
QVariantMap DLMS_decode_block_or_error(const QByteArray& pdu);

// The data-access-result element: the code, or "object-undefined" for 4; empty for unknown codes.
QVariantMap DLMS_data_access_result(int code);
