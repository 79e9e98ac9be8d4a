/*
 * Checks how pdu_worker translates between VUDODIV5 messages and DLMS PDUs, in both directions.
 * Each row drives one slot of a new worker and watches its signals through QSignalSpy. Outgoing
 * requests leave the worker as maps, so they are encoded and compared as hexadecimal text;
 * incoming events are maps written as JSON or decoded from PDU bytes.
 */
#include <QtTest>

#include "dlms/dlms_apdu_codec.h"
#include "dlms/pdu_worker.h"
#include "dlms_test_util.h"

using namespace dlms_test;

namespace {

// Ends with the octet-string tag 09, the length 02 and the message EF06. Other messages keep the
// same prefix and change only length and content: an empty one gives 0900.
const char kSetEf06[] =
    "C101C1000100006001FEFF0200"
    "0902EF06";
const char kAarq[] = "601DA109060760857405080101BE10040E01000000065F1F0400001E1DFFFF";

}  // namespace

class tst_pdu_worker : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs a slot ending in _data first, then the slot of the same name once per row, so
    // the two names must stay paired.
    void message_becomes_set_request_data();
    void message_becomes_set_request();
    void link_events_data();
    void link_events();
};

void tst_pdu_worker::message_becomes_set_request_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("pdu");
    QTest::newRow("EF 06") << hex("EF06") << QByteArray(kSetEf06);
    QTest::newRow("empty message") << QByteArray() << QByteArray("C101C1000100006001FEFF02000900");
    // Both bytes must pass through unescaped and without ending the message: the length is 03 and
    // 7E00EF follows as it is.
    QTest::newRow("message with 7E and 00")
        << hex("7E00EF") << QByteArray("C101C1000100006001FEFF020009037E00EF");
}

void tst_pdu_worker::message_becomes_set_request() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, pdu);
    pdu_worker worker;
    QSignalSpy spy(&worker, &pdu_worker::signal_PDU_to_device);
    worker.slot_vudodiv5_to_device(message);
    // QCOMPARE returns from the function on failure, so spy[0][0] is read only when a signal was
    // recorded.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(hex_of(DLMS_encode_request(spy[0][0].toMap())), pdu);
}

void tst_pdu_worker::link_events_data() {
    QTest::addColumn<QVariantMap>("event");
    QTest::addColumn<QByteArray>("request");  // PDU sent in answer, hexadecimal; empty for none
    QTest::addColumn<QByteArray>("message");  // VUDODIV5 message emitted; empty for none

    QTest::newRow("UA brings the association request")
        << map_of(R"({"UA":{}})") << QByteArray(kAarq) << QByteArray();
    QTest::newRow("UA and aare together: UA only")
        << map_of(R"({"UA":{},"aare":{"result":0}})") << QByteArray(kAarq) << QByteArray();
    QTest::newRow("AARE brings EF06")
        << map_of(R"({"aare":{"result":0}})") << QByteArray(kSetEf06) << QByteArray();
    // The expected request is the same as for result 0.
    QTest::newRow("refused AARE brings EF06 too")
        << map_of(R"({"aare":{"result":1}})") << QByteArray(kSetEf06) << QByteArray();
    // After C501C100, the tag 09 and length 03 are stripped and only EF0601 is emitted.
    QTest::newRow("Set-Response with EF 06 01") << DLMS_decode_pdu(hex("C501C100"
                                                                       "0903EF0601"))
                                                << QByteArray() << hex("EF0601");
    QTest::newRow("Set-Response without data")
        << DLMS_decode_pdu(hex("C501C100")) << QByteArray() << QByteArray();
    QTest::newRow("Set-Response with an empty octet string")
        << DLMS_decode_pdu(hex("C501C1000900")) << QByteArray() << QByteArray();
    QTest::newRow("Set-Response with data-access-result")
        << DLMS_decode_pdu(hex("C501C10104")) << QByteArray() << QByteArray();
    // The data has tag 11 where an octet string has 09.
    QTest::newRow("Set-Response whose data is not an octet string")
        << DLMS_decode_pdu(hex("C501C1001105")) << QByteArray() << QByteArray();
    QTest::newRow("Get-Response ignored") << DLMS_decode_pdu(hex("C401C100"
                                                                 "0902ABCD"))
                                          << QByteArray() << QByteArray();
    QTest::newRow("empty map ignored") << QVariantMap() << QByteArray() << QByteArray();
}

void tst_pdu_worker::link_events() {
    QFETCH(QVariantMap, event);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, message);
    // A new worker for each row: the AARE rows get their answer with no UA before them.
    pdu_worker worker;
    QSignalSpy requests(&worker, &pdu_worker::signal_PDU_to_device);
    QSignalSpy messages(&worker, &pdu_worker::signal_vudodiv5_from_device);
    worker.slot_PDU_from_device(QVariant(event));
    // An empty column demands that the signal stays silent; an emission with empty content would
    // fail too.
    QCOMPARE(requests.count(), request.isEmpty() ? 0 : 1);
    if (!request.isEmpty()) {
        QCOMPARE(hex_of(DLMS_encode_request(requests[0][0].toMap())), request);
    }
    QCOMPARE(messages.count(), message.isEmpty() ? 0 : 1);
    if (!message.isEmpty()) {
        QCOMPARE(messages[0][0].toByteArray(), message);
    }
}

// Runs on QCoreApplication, so no display is needed. The .moc include must follow because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_pdu_worker)
#include "tst_pdu_worker.moc"
