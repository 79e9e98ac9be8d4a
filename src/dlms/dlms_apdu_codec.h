#pragma once

#include <QByteArray>
#include <QVariantMap>
#include <cstdint>

// DLMS/COSEM application PDUs <-> nested maps keyed by the ASN.1 element names. Byte strings travel as
// upper-case hexadecimal texts. Covered: AARQ, AARE, Get-Request/Response-Normal and
// Set-Request/Response-Normal here; the block-transfer and error PDUs in dlms_apdu_blocks.

// One data element read from the start of a byte run.
struct pdu_data_element {
    QVariantMap element;  // {type name: value}; empty when the bytes hold no readable element
    int size = 0;         // bytes the element occupies; 0 when nothing could be read
};

// Reads one data element. Never reads past data; a truncated array or structure keeps the elements
// that were complete, a truncated scalar or string gives an empty element.
pdu_data_element pdu_data_reader(const QByteArray& data);

// Encodes one data element map ({type name: value}); empty when the type or value is not encodable.
QByteArray DLMS_data_encode(const QVariantMap& element);

// Encodes the "get-request", "set-request" and "aarq" found in the map, in that order. Empty when a
// part cannot be encoded (for example an instance-id that is not six bytes).
QByteArray DLMS_encode_request(const QVariantMap& pdu);

// Decodes one received PDU by its first byte; empty map for an unknown PDU.
QVariantMap DLMS_decode_pdu(const QByteArray& pdu);

// Adds the authentication of an association request for client addresses of 17 and more
// (mechanism 2 for client 48, else 1); other maps and the public client (16) come back unchanged.
QVariantMap DLMS_add_authentication(QVariantMap pdu, uint32_t client, const QByteArray& password);

// Appends invoke-id-and-priority, class-id, instance-id and attribute-id of a get or set request map;
// false (with a trace line) when one of them cannot be encoded.
bool DLMS_encode_descriptor(const QVariantMap& normal, QByteArray& out);

// Length in the A-XDR/BER form: one byte below 128, else 0x81 n or 0x82 n n.
QByteArray DLMS_length_bytes(int n);

// Reads a length written by DLMS_length_bytes at pos (a byte 0x80 or 0x83 and above is taken as the
// length itself); advances pos. -1 when the bytes end first.
int DLMS_length_read(const QByteArray& data, int& pos);

// The OBIS bytes of an instance-id text: hexadecimal ("00006001FEFF") or decimal parts separated by
// dots ("0.0.96.1.254.255"). A good one gives six bytes; a dotted part that is not 0..255 gives none.
QByteArray DLMS_instance_id_bytes(const QString& text);
