/*
 * Checks the conversion between DLMS application messages and nested QVariantMaps, in both
 * directions. Encoding rows compare the bytes built from a map as upper-case hexadecimal; decoding
 * rows compare the map built from bytes as compact JSON, so key order and number types do not
 * matter. The data reader, the initiate response and the added authentication have their own
 * tables, and unusable input is expected to give an empty result or the part read before the
 * fault. A last test drives a whole link and searches its trace lines for the password.
 */
#include <QtTest>

#include "dlms/dlms_apdu_blocks.h"
#include "dlms/dlms_apdu_codec.h"
#include "dlms/hdlc_dlms_exchange.h"
#include "dlms_test_util.h"
#include "logging/trace.h"

using namespace dlms_test;

namespace {

const char kGetDotted[] =
    R"({"get-request":{"get-request-normal":{"invoke-id-and-priority":193,"cosem-attribute-descriptor":
       {"class-id":1,"instance-id":"0.0.96.1.254.255","attribute-id":2}}}})";
const char kAarqPlain[] =
    R"({"aarq":{"application-context-name":1,"user-information":"01000000065F1F0400001E1DFFFF"}})";
// Has to match the text inside kAarqPlain, because the expected association requests are put
// together from it. Its 14 bytes give the inner length 0E and the outer length 10, which is 14
// plus a tag and a length byte.
const char kUserInformation[] = "01000000065F1F0400001E1DFFFF";

// toMap() returns a copy, so each level is taken out, the innermost one is changed, and the levels
// are put back from the inside out; leaving out one step would lose the change.
QVariantMap get_request(const QString& instance) {
    QVariantMap m = map_of(kGetDotted);
    QVariantMap get = m["get-request"].toMap();
    QVariantMap normal = get["get-request-normal"].toMap();
    QVariantMap desc = normal["cosem-attribute-descriptor"].toMap();
    desc["instance-id"] = instance;
    normal["cosem-attribute-descriptor"] = desc;
    get["get-request-normal"] = normal;
    m["get-request"] = get;
    return m;
}

// An empty map leaves the value key out altogether, which is how the row for a set without value
// gets its input.
QVariantMap set_request(const QVariantMap& value) {
    QVariantMap normal{{"invoke-id-and-priority", 193},
                       {"cosem-attribute-descriptor",
                        QVariantMap{{"class-id", 1}, {"instance-id", "00006001FEFF"}, {"attribute-id", 2}}}};
    if (!value.isEmpty()) {
        normal["value"] = value;
    }
    return {{"set-request", QVariantMap{{"set-request-normal", normal}}}};
}

}  // namespace

class tst_dlms_apdu_codec : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the function with the _data suffix first and then the test itself once for each
    // row, so the two names must stay in step.
    void encode_data();
    void encode();
    void encode_long_octet_string();
    void decode_data();
    void decode();
    void data_reader_data();
    void data_reader();
    void data_reader_never_reads_past_its_bytes();
    void data_element_round_trip_data();
    void data_element_round_trip();
    void initiate_response_data();
    void initiate_response();
    void authentication_data();
    void authentication();
    void password_stays_out_of_trace_lines();
};

void tst_dlms_apdu_codec::encode_data() {
    QTest::addColumn<QVariantMap>("pdu");
    QTest::addColumn<QByteArray>("expected");

    // C0 01 selects the normal get request, C1 is the invoke id 193, 0001 the class, then come six
    // instance bytes, attribute 02 and 00 for no access selection. The three spellings of the
    // instance must all end in these bytes.
    const QByteArray get = "C001C1000100006001FEFF0200";
    QTest::newRow("get, dotted instance-id") << map_of(kGetDotted) << get;
    QTest::newRow("get, hexadecimal instance-id") << get_request("00006001FEFF") << get;
    QTest::newRow("get, hexadecimal with blanks") << get_request("0000 6001 FEFF") << get;
    // An instance name has six bytes. A wrong length gives no request at all instead of a padded
    // or cut one.
    QTest::newRow("get, five hexadecimal bytes") << get_request("00006001FE") << QByteArray();
    QTest::newRow("get-request-next")
        << map_of(R"({"get-request":{"get-request-next":{"invoke-id-and-priority":193,"block-number":1}}})")
        << QByteArray("C002C100000001");
    // 4294967296 is 2 to the power 32 and would become block 0 in the four-byte field, so it is
    // refused.
    QTest::newRow("get-request-next, block number beyond 32 bits")
        << map_of(
               R"({"get-request":{"get-request-next":{"invoke-id-and-priority":193,"block-number":4294967296}}})")
        << QByteArray();
    // After the attribute and its 00 come 00 for not the last block, 00000001 for the block number
    // and 02 as the length of AABB.
    QTest::newRow("set-request-with-first-datablock")
        << map_of(R"({"set-request":{"set-request-with-first-datablock":{"invoke-id-and-priority":193,
            "cosem-attribute-descriptor":{"class-id":1,"instance-id":"0.0.96.1.1.255","attribute-id":2},
            "datablock":{"last-block":false,"block-number":1,"raw-data":"AABB"}}}})")
        << QByteArray(
               "C102C1000100006001"
               "01FF0200"
               "0000000001"
               "02AABB");
    QTest::newRow("set-request-with-datablock, last")
        << map_of(R"({"set-request":{"set-request-with-datablock":{"invoke-id-and-priority":193,
            "datablock":{"last-block":true,"block-number":2,"raw-data":"CC"}}}})")
        << QByteArray(
               "C103C1"
               "0100000002"
               "01CC");
    QTest::newRow("set-request-with-datablock, negative block number")
        << map_of(R"({"set-request":{"set-request-with-datablock":{"invoke-id-and-priority":193,
            "datablock":{"last-block":true,"block-number":-1,"raw-data":"CC"}}}})")
        << QByteArray();
    QTest::newRow("get, seven hexadecimal bytes") << get_request("00006001FEFF00") << QByteArray();
    QTest::newRow("get, five dotted parts") << get_request("0.0.96.1.254") << QByteArray();
    QTest::newRow("get, dotted part above 255") << get_request("0.0.96.1.256.255") << QByteArray();
    QTest::newRow("get, dotted part not a number") << get_request("0.0.x.1.254.255") << QByteArray();
    {
        // The final 00 of the plain request turns into 01, followed by selector 01 and the
        // parameter 11 05, an unsigned 5.
        QVariantMap m = map_of(kGetDotted);
        QVariantMap get_map = m["get-request"].toMap();
        QVariantMap normal = get_map["get-request-normal"].toMap();
        normal["access-selection"] =
            QVariantMap{{"access-selector", 1}, {"access-parameters", QVariantMap{{"unsigned", 5}}}};
        get_map["get-request-normal"] = normal;
        m["get-request"] = get_map;
        QTest::newRow("get with access-selection") << m
                                                   << QByteArray(
                                                          "C001C1000100006001FEFF02010111"
                                                          "05");
    }
    // The length 1D is 29: 11 bytes for the context element and 18 for the user information with
    // its headers.
    QTest::newRow("aarq, context and user information")
        << map_of(kAarqPlain) << QByteArray("601DA109060760857405080101BE10040E") + kUserInformation;
    // 36 is 54: the 29 bytes of the plain request plus 4 for the requirements, 9 for the mechanism
    // and 12 for the password with its headers. The order of the elements is part of the
    // expectation.
    QTest::newRow("aarq with low-level authentication")
        << DLMS_add_authentication(map_of(kAarqPlain), 32, "12345678")
        << QByteArray(
               "6036A109060760857405080101"
               "8A020780"
               "8B0760857405080201"
               "AC0A80083132333435363738"
               "BE10040E") +
               kUserInformation;
    QTest::newRow("set, octet string EF 06") << set_request({{"octet-string", "EF06"}})
                                             << QByteArray(
                                                    "C101C1000100006001FEFF0200"
                                                    "0902EF06");
    QTest::newRow("set without value") << set_request({}) << QByteArray("C101C1000100006001FEFF0200");
    QTest::newRow("set, long-unsigned value") << set_request({{"long-unsigned", 0x1234}})
                                              << QByteArray(
                                                     "C101C1000100006001FEFF0200"
                                                     "121234");
    // One value that cannot be encoded cancels the whole request; a header without its value would
    // read as a set without data.
    QTest::newRow("set, value type not encodable") << set_request({{"float64", 1}}) << QByteArray();
    QTest::newRow("no request in the map") << map_of(R"({"aare":{}})") << QByteArray();
}

void tst_dlms_apdu_codec::encode() {
    QFETCH(QVariantMap, pdu);
    QFETCH(QByteArray, expected);
    QCOMPARE(hex_of(HDLC_DLMS_exchange::DLMS_QVariantMap_to_PDU(pdu)), expected);
}

void tst_dlms_apdu_codec::encode_long_octet_string() {
    // 200 bytes do not fit a one-byte length below 128: the long form 0x81 n is used.
    const QByteArray payload(200, '\x5A');
    // 200 is C8. The first 16 bytes are 13 of header, then tag 09 and the length 81 C8.
    const QByteArray pdu = DLMS_encode_request(set_request({{"octet-string", QString(payload.toHex())}}));
    QCOMPARE(hex_of(pdu.left(16)), QByteArray("C101C1000100006001FEFF02000981C8"));
    QCOMPARE(pdu.mid(16), payload);
    // Offset 13 is where the data tag sits; the reader must count 1 tag byte, 2 length bytes and
    // 200 payload bytes, 203 in all.
    const pdu_data_element back = pdu_data_reader(pdu.mid(13));
    QCOMPARE(back.size, 203);
    QCOMPARE(back.element["octet-string"].toString().toLatin1(), hex_of(payload));
}

void tst_dlms_apdu_codec::decode_data() {
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QByteArray>("expected");

    auto row = [](const char* name, const char* pdu_hex, const char* expected_json) {
        QTest::newRow(name) << hex(pdu_hex) << normalized(expected_json);
    };
    row("set-response with data",
        "C501C100"
        "0902ABCD",
        R"({"set-response":{"set-response-normal":{"invoke-id-and-priority":193,"result":"success",
            "data":{"octet-string":"ABCD"}}}})");
    row("set-response without data", "C501C100",
        R"({"set-response":{"set-response-normal":{"invoke-id-and-priority":193,"result":"success"}}})");
    // Here 01 announces an access result and 03 is its value; the next row has 03 directly in that
    // place, and both forms must decode alike.
    row("set-response, data-access-result", "C501C10103",
        R"({"set-response":{"set-response-normal":{"invoke-id-and-priority":193,
            "result":{"data-access-result":3}}}})");
    row("set-response, plain result byte", "C501C103",
        R"({"set-response":{"set-response-normal":{"invoke-id-and-priority":193,
            "result":{"data-access-result":3}}}})");
    row("get-response, data-access-result 4", "C401C10104",
        R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,
            "result":{"data-access-result":"object-undefined"}}}})");
    // 4 has a name and 250 is passed on as a number, while 5 in the next row gives an empty
    // result.
    row("get-response, data-access-result 250", "C401C101FA",
        R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,
            "result":{"data-access-result":250}}}})");
    row("get-response, unlisted data-access-result", "C401C10105",
        R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,"result":{}}}})");
    // 82 says that two length bytes follow, so 0002 is a count of two elements.
    row("get-response, array with a 0x82 count",
        "C401C100"
        "01820002"
        "1105"
        "120100",
        R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,
            "result":{"data":{"array":[{"unsigned":5},{"long-unsigned":256}]}}}}})");
    // The count claims 65535 elements but the bytes hold two; reading stops at the end and keeps
    // what was found.
    row("get-response, count beyond the bytes",
        "C401C100"
        "0182FFFF"
        "1105"
        "1106",
        R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,
            "result":{"data":{"array":[{"unsigned":5},{"unsigned":6}]}}}}})");
    row("get-response, truncated octet string",
        "C401C100"
        "0905ABCD",
        R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,"result":{"data":{}}}}})");
    // A normal response keeps the fields that were complete before the cut. A block response, as
    // in the row for C402C100, gives nothing, because half a block cannot be joined to the others.
    row("get-response cut after the invoke id", "C401C1",
        R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193}}})");
    row("get-response cut before the result code", "C401C101",
        R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193}}})");
    row("get-response with datablock, cut short", "C402C100", "{}");
    row("get-response with datablock, raw data",
        "C402C1"
        "0000000001"
        "00"
        "03090141",
        R"({"get-response":{"get-response-with-datablock":{"invoke-id-and-priority":193,
            "result":{"last-block":false,"block-number":1,"result":{"raw-data":"090141"}}}}})");
    row("get-response with datablock, last, data-access-result",
        "C402C1"
        "0100000002"
        "0113",
        R"({"get-response":{"get-response-with-datablock":{"invoke-id-and-priority":193,
            "result":{"last-block":true,"block-number":2,"result":{"data-access-result":19}}}}})");
    row("get-response with datablock, raw data beyond the bytes",
        "C402C1"
        "0000000001"
        "00"
        "050901",
        "{}");
    row("set-response-datablock", "C502C100000001",
        R"({"set-response":{"set-response-datablock":{"invoke-id-and-priority":193,"block-number":1}}})");
    row("set-response-last-datablock", "C503C10000000003",
        R"({"set-response":{"set-response-last-datablock":{"invoke-id-and-priority":193,"result":"success",
            "block-number":3}}})");
    row("set-response-last-datablock, object undefined", "C503C10400000003",
        R"({"set-response":{"set-response-last-datablock":{"invoke-id-and-priority":193,
            "result":{"data-access-result":"object-undefined"},"block-number":3}}})");
    row("set-response-datablock, block number cut", "C502C1000000", "{}");
    row("confirmed-service-error, initiate: DLMS version too low", "0E010601",
        R"({"confirmed-service-error":{"confirmed-service":1,"service-error":6,"code":1}})");
    row("confirmed-service-error, cut short", "0E06", "{}");
    row("exception-response", "D80102", R"({"exception-response":{"state-error":1,"service-error":2}})");
    row("exception-response, invocation counter", "D8010600000010",
        R"({"exception-response":{"state-error":1,"service-error":6,"invocation-counter":16}})");
    row("exception-response, cut short", "D801", "{}");
    row("aare accepted",
        "6129A109060760857405080101A203020100A305A103020100BE10040E0800065F1F0400001E1D04000007",
        R"({"aare":{"application-context-name":1,"result":0,"result-source-diagnostic":{"acse-service-user":0},
            "user-information":"0800065F1F0400001E1D04000007"}})");
    // 88 is not an element the decoder reports, yet its length 02 lets it step over to A2, which
    // holds the result 01.
    row("aare refused, unknown element skipped",
        "6114"
        "A109060760857405080101"
        "88020780"
        "A203020101",
        R"({"aare":{"application-context-name":1,"result":1}})");
    // A2 inside A3 marks the other kind of diagnostic, which is not reported; the accepted
    // response above has A1 in that place.
    row("aare diagnostic of the service provider", "6107A305A203020102", R"({"aare":{}})");
    row("aarq with authentication",
        "6036A109060760857405080101"
        "8A020780"
        "8B0760857405080201"
        "AC0A80083132333435363738"
        "BE10040E01000000065F1F0400001E1DFFFF",
        R"({"aarq":{"application-context-name":1,"sender-acse-requirements":1,"mechanism-name":1,
            "calling-authentication-value":{"charstring":"3132333435363738"},
            "user-information":"01000000065F1F0400001E1DFFFF"}})");
    row("aarq, other acse requirements",
        "6004"
        "8A020700",
        R"({"aarq":{}})");
    // Nine bytes are announced and three are there, so the element is left out, but the map still
    // says that an association request arrived.
    row("aarq, element longer than the pdu",
        "601D"
        "A109060760",
        R"({"aarq":{}})");
    // 0B is 11, the size of the first element; 8A lies beyond it and must be ignored although its
    // bytes are there.
    row("aarq, outer length shorter than the elements",
        "600B"
        "A109060760857405080101"
        "8A020780",
        R"({"aarq":{"application-context-name":1}})");
    row("aarq, no length", "60", R"({"aarq":{}})");
    row("unknown pdu", "C70102", "{}");
    row("empty", "", "{}");
}

void tst_dlms_apdu_codec::decode() {
    QFETCH(QByteArray, pdu);
    QFETCH(QByteArray, expected);
    QCOMPARE(json(HDLC_DLMS_exchange::DLMS_PDU_to_QVariantMap(pdu)), expected);
}

// size is the number of bytes the element took, not the length of the input, and 0 means that
// nothing was read.
void tst_dlms_apdu_codec::data_reader_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("size");

    auto row = [](const char* name, const char* bytes_hex, const char* expected_json, int size) {
        QTest::newRow(name) << hex(bytes_hex) << normalized(expected_json) << size;
    };
    row("null-data", "00", R"({"null-data":null})", 1);
    row("boolean", "0302", R"({"boolean":true})", 2);
    // 0A counts bits, not bytes: ten bits need two bytes, and all 16 digits come back, padding
    // included.
    row("bit-string, 10 bits", "040AC040", R"({"bit-string":"1100000001000000"})", 4);
    row("octet-string, empty", "0900", R"({"octet-string":""})", 2);
    // A length below 128 is accepted in the long form too; 1 tag, 2 length and 3 content bytes
    // make 6.
    row("octet-string, 0x81 length", "098103010203", R"({"octet-string":"010203"})", 6);
    row("integer", "0FFF", R"({"integer":-1})", 2);
    row("long", "10FFFE", R"({"long":-2})", 3);
    row("unsigned", "11FF", R"({"unsigned":255})", 2);
    row("long-unsigned", "12FFFE", R"({"long-unsigned":65534})", 3);
    row("enum", "1603", R"({"enum":3})", 2);
    row("date-time", "1907E6010A01000000FF800000", R"({"date-time":"07E6010A01000000FF800000"})", 13);
    row("structure holding an array",
        "0202"
        "1101"
        "0101"
        "1102",
        R"({"structure":[{"unsigned":1},{"array":[{"unsigned":2}]}]})", 8);
    row("trailing bytes not counted", "1101AA", R"({"unsigned":1})", 2);
    row("double-long is not read", "0500000001", "{}", 0);
    row("tag 7 is not a type", "07", "{}", 0);
    row("long-unsigned cut short", "1201", "{}", 0);
    row("date-time cut short", "1907E6", "{}", 0);
    row("octet-string, length cut short", "0981", "{}", 0);
    row("octet-string longer than the bytes", "0904AABB", "{}", 0);
    row("bit-string longer than the bytes", "0420FF", "{}", 0);
    row("array count cut short", "0182", "{}", 0);
    // Three elements are announced. The first takes two bytes and the second has a tag that is not
    // read, so the size is 2 for the array header plus 2.
    row("array stops at an element not read",
        "0103"
        "1101"
        "05000000",
        R"({"array":[{"unsigned":1}]})", 4);
    row("empty", "", "{}", 0);
}

void tst_dlms_apdu_codec::data_reader() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    QFETCH(int, size);
    const pdu_data_element e = pdu_data_reader(bytes);
    QCOMPARE(json(e.element), expected);
    QCOMPARE(e.size, size);
}

void tst_dlms_apdu_codec::data_reader_never_reads_past_its_bytes() {
    // Every cut of a nested element gives a size within the cut, and the whole gives its full size.
    const QByteArray whole =
        hex("0203"
            "0102"
            "0902ABCD"
            "12FFFE"
            "1907E6010A01000000FF800000"
            "040AC040");
    for (int n = 0; n <= whole.size(); ++n) {
        const QByteArray cut = whole.left(n);
        // The reader gets its own copy of exactly n bytes, so the rest of the element does not lie
        // right behind the cut.
        const pdu_data_element e = pdu_data_reader(QByteArray(cut.constData(), cut.size()));
        QVERIFY2(e.size <= n, qPrintable(QString::number(n)));
    }
    QCOMPARE(pdu_data_reader(whole).size, whole.size());

    // Nesting deeper than the reader follows ends the reading instead of the stack.
    QByteArray deep;
    for (int i = 0; i < 5000; ++i) {
        deep.append("\x01\x01", 2);
    }
    deep.append("\x11\x01", 2);
    const pdu_data_element e = pdu_data_reader(deep);
    // Smaller than the input because the innermost value was not reached; the outer array is still
    // reported.
    QVERIFY(e.size < deep.size());
    QCOMPARE(e.element.firstKey(), QStringLiteral("array"));
}

// Several rows hold the extreme values of their types, where a sign or a width could get lost. The
// bit-string has 16 digits because the reader returns whole bytes.
void tst_dlms_apdu_codec::data_element_round_trip_data() {
    QTest::addColumn<QByteArray>("element");
    QTest::newRow("null") << normalized(R"({"null-data":null})");
    QTest::newRow("boolean") << normalized(R"({"boolean":false})");
    QTest::newRow("bit-string") << normalized(R"({"bit-string":"1010000011110000"})");
    QTest::newRow("integer") << normalized(R"({"integer":-128})");
    QTest::newRow("long") << normalized(R"({"long":-32768})");
    QTest::newRow("unsigned") << normalized(R"({"unsigned":255})");
    QTest::newRow("long-unsigned") << normalized(R"({"long-unsigned":65535})");
    QTest::newRow("enum") << normalized(R"({"enum":7})");
    QTest::newRow("date-time") << normalized(R"({"date-time":"07E6010A01000000FF800000"})");
    QTest::newRow("nested") << normalized(
        R"({"structure":[{"octet-string":"0100010800FF"},{"array":[{"unsigned":1},{"long":-5}]}]})");
}

void tst_dlms_apdu_codec::data_element_round_trip() {
    QFETCH(QByteArray, element);
    const QByteArray bytes = DLMS_data_encode(QJsonDocument::fromJson(element).toVariant().toMap());
    QVERIFY(!bytes.isEmpty());
    const pdu_data_element back = pdu_data_reader(bytes);
    QCOMPARE(back.size, bytes.size());
    QCOMPARE(json(back.element), element);
}

void tst_dlms_apdu_codec::initiate_response_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("conformance");
    QTest::addColumn<int>("max_pdu");
    // After the conformance 001E1D comes the largest PDU size, 0200 in hexadecimal, which is 512.
    QTest::newRow("version 6, 512") << hex("0800065F1F0400001E1D02000007") << true << 0x001E1Du << 512;
    // The 01 after 08 says that a one-byte quality of service follows, which moves the later
    // fields by one. fromHex() skips the blank.
    QTest::newRow("with quality of service, 256")
        << hex("080100065F1F0400001018010000 07") << true << 0x001018u << 256;
    QTest::newRow("no conformance tag") << hex("08000604000000") << false << 0u << 0;
    QTest::newRow("cut after the conformance") << hex("0800065F1F0400001E1D") << false << 0u << 0;
    QTest::newRow("an initiate request") << hex("01000000065F1F0400001E1DFFFF") << false << 0u << 0;
}

void tst_dlms_apdu_codec::initiate_response() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(uint, conformance);
    QFETCH(int, max_pdu);
    const dlms_initiate_response r = DLMS_initiate_response_read(bytes);
    QCOMPARE(r.ok, ok);
    if (ok) {
        QCOMPARE(r.dlms_version, 6);
        QCOMPARE(r.conformance, conformance);
        QCOMPARE(r.max_pdu, max_pdu);
    }
}

void tst_dlms_apdu_codec::authentication_data() {
    QTest::addColumn<QVariantMap>("pdu");
    QTest::addColumn<uint>("client");
    QTest::addColumn<QByteArray>("expected");

    const QVariantMap aarq = map_of(kAarqPlain);
    QTest::newRow("public client 16") << aarq << 16u << json(aarq);
    QTest::newRow("client 17") << aarq << 17u << normalized(R"({"aarq":{"application-context-name":1,
        "user-information":"01000000065F1F0400001E1DFFFF","sender-acse-requirements":1,"mechanism-name":1,
        "calling-authentication-value":{"charstring":"61627A"}}})");
    // The same password leads to mechanism 2 for client 48 and to 1 for clients 17 and 32; 61627A
    // is abz as hexadecimal text.
    QTest::newRow("client 48, high level")
        << aarq << 48u << normalized(R"({"aarq":{"application-context-name":1,
        "user-information":"01000000065F1F0400001E1DFFFF","sender-acse-requirements":1,"mechanism-name":2,
        "calling-authentication-value":{"charstring":"61627A"}}})");
    // Values already in the request must give way, so mechanism 5 cannot end up next to this
    // password.
    QTest::newRow("client 32 replaces given values")
        << map_of(R"({"aarq":{"mechanism-name":5,"calling-authentication-value":{"charstring":"00"}}})")
        << 32u << normalized(R"({"aarq":{"sender-acse-requirements":1,"mechanism-name":1,
        "calling-authentication-value":{"charstring":"61627A"}}})");
    const QVariantMap set = set_request({{"octet-string", "EF06"}});
    QTest::newRow("not an association request") << set << 32u << json(set);
}

void tst_dlms_apdu_codec::authentication() {
    QFETCH(QVariantMap, pdu);
    QFETCH(uint, client);
    QFETCH(QByteArray, expected);
    QCOMPARE(json(DLMS_add_authentication(pdu, client, "abz")), expected);
}

void tst_dlms_apdu_codec::password_stays_out_of_trace_lines() {
    const QByteArray password = "Secret-77";
    const QByteArray password_hex = hex_of(password);
    const int saved_level = debug_level;
    // The level is global to the process; it is raised so that the trace lines are written, and
    // put back before the searches, which can end the test.
    debug_level = 6;
    QStringList lines;
    {
        message_capture capture;
        // Sent: the link adds the password to the association request.
        HDLC_DLMS_exchange link;
        QByteArray sent;
        connect(&link, &HDLC_DLMS_exchange::signal_HDLC_to_device, this,
                [&](const QByteArray& f) { sent += f; });
        link.slot_connect(1, 32, password);
        link.slot_PDU_to_device(map_of(kAarqPlain));
        // Shows that the password did go out, so its absence from the trace lines is not due to it
        // having been left out.
        QVERIFY(sent.contains(password));
        // Received: association requests with elements that make the decoder write trace lines.
        const QByteArray aarq =
            DLMS_encode_request(DLMS_add_authentication(map_of(kAarqPlain), 32, password));
        QByteArray odd = aarq;
        // Puts a requirements element with 00 and an unknown element 99 right behind the tag and
        // length, 7 bytes together. The length byte must grow by the same 7, from 55 to 62, and
        // stays below 128, so one byte still holds it.
        odd.insert(2, QByteArray("\x8A\x02\x07\x00"
                                 "\x99\x01\x00",
                                 7));
        odd[1] = static_cast<char>(odd[1] + 7);
        // Cutting three bytes shortens the user information at the end and leaves the password
        // element whole, so the comparison below holds for all three.
        for (const QByteArray& pdu : {aarq, odd, odd.left(odd.size() - 3)}) {
            const QVariantMap m = DLMS_decode_pdu(pdu);
            QCOMPARE(m["aarq"].toMap()["calling-authentication-value"].toMap()["charstring"].toByteArray(),
                     password_hex);
        }
        // A request too long to send.
        QVariantMap big = DLMS_add_authentication(map_of(kAarqPlain), 32, password + QByteArray(600, 'x'));
        // The longer password still begins with the searched one, so a message that printed the
        // oversized request would be caught.
        link.slot_PDU_to_device(big);
        lines = message_capture::lines();
    }
    debug_level = saved_level;
    QVERIFY(!lines.isEmpty());  // the decoder did write its trace lines
    // The password is searched both as text and as hexadecimal, without regard to case, since a
    // trace line could show the bytes either way.
    for (const QString& line : lines) {
        QVERIFY2(!line.contains(QString::fromLatin1(password), Qt::CaseInsensitive), qPrintable(line));
        QVERIFY2(!line.contains(QString::fromLatin1(password_hex), Qt::CaseInsensitive), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(tst_dlms_apdu_codec)
#include "tst_dlms_apdu_codec.moc"
