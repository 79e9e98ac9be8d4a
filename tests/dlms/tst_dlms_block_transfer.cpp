/*
 * Drives a dlms_block_transfer by hand with written-out PDUs, without a link or a meter behind it.
 * A get_blocks row is a script: requests go through outgoing(), received PDUs are decoded and go
 * through incoming(), and the step that comes back tells what to send and which map, if any, to
 * hand on. The transfer keeps its state between those calls, so the order of the entries in a row
 * matters. A second test checks how the PDU size follows from the server's initiate response.
 */
#include <QtTest>

#include "dlms/dlms_apdu_codec.h"
#include "dlms/dlms_block_transfer.h"
#include "dlms_test_util.h"

using namespace dlms_test;

namespace {

QVariantMap get_request() {
    return map_of(R"({"get-request":{"get-request-normal":{"invoke-id-and-priority":193,
        "cosem-attribute-descriptor":{"class-id":1,"instance-id":"0.0.96.1.1.255","attribute-id":2}}}})");
}

// The negotiated state of a server with a 256-byte PDU and block transfer both ways.
dlms_block_transfer negotiated() {
    dlms_block_transfer t;
    // The 0100 before the final 0007 is the PDU size of the server, 256.
    t.set_negotiated(DLMS_initiate_response_read(hex("0800065F1F0400001E1D01000007")));
    return t;
}

}  // namespace

// The Get side, answer by answer; the Set side runs against the DLMS peer (tst_dlms_meter_peer).
class tst_dlms_block_transfer : public QObject {
    Q_OBJECT

private slots:
    void get_blocks_data();
    void get_blocks();
    void negotiated_size_data();
    void negotiated_size();
};

void tst_dlms_block_transfer::get_blocks_data() {
    QTest::addColumn<QStringList>("answers");   // received PDUs in hexadecimal; "get" sends the request
    // Entries pair up by index with answers, the "get" ones included, so both lists must have the
    // same length.
    QTest::addColumn<QStringList>("sent");      // what the transfer sent back, one per answer
    QTest::addColumn<QByteArray>("delivered");  // the last map handed on

    // 09 03 41 42 43 split over two blocks.
    const QString block1 =
        "C402C1"
        "0000000001"
        "00"
        "03090341";
    // 01 marks the last block, 00000002 is its number, 00 announces data and 02 is the length. The
    // cut lies inside the octet string, so neither block holds a whole value.
    const QString block2 =
        "C402C1"
        "0100000002"
        "00"
        "024243";
    const QByteArray whole =
        normalized(R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,
        "result":{"data":{"octet-string":"414243"}}}}})");
    QTest::newRow("two blocks joined")
        << QStringList{"get", block1, block2} << QStringList{"", "C002C100000001", ""} << whole;
    // Block 3 after block 1: no further block is asked for, and an error result replaces the
    // half-received value.
    QTest::newRow("a block skipped")
        << QStringList{"get", block1,
                       "C402C1"
                       "0100000003"
                       "00"
                       "024243"}
        << QStringList{"", "C002C100000001", ""}
        << normalized(R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,
            "result":{"data-access-result":19}}}})");
    // Here 01 after the block number announces a result instead of data, and 04 is
    // object-undefined.
    QTest::newRow("refused in the second block")
        << QStringList{"get", block1,
                       "C402C1"
                       "0100000002"
                       "01"
                       "04"}
        << QStringList{"", "C002C100000001", ""}
        << normalized(R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,
            "result":{"data-access-result":"object-undefined"}}}})");
    // If the second request did not reset the state, the repeated block 1 would be out of turn or
    // its bytes would be joined to the old ones.
    QTest::newRow("a new request between the blocks starts afresh")
        << QStringList{"get", block1, "get", block1, block2}
        << QStringList{"", "C002C100000001", "", "C002C100000001", ""} << whole;
    QTest::newRow("a normal answer passes unchanged")
        << QStringList{"get", "C401C100090141"} << QStringList{"", ""}
        << normalized(R"({"get-response":{"get-response-normal":{"invoke-id-and-priority":193,
            "result":{"data":{"octet-string":"41"}}}}})");
}

void tst_dlms_block_transfer::get_blocks() {
    QFETCH(QStringList, answers);
    QFETCH(QStringList, sent);
    QFETCH(QByteArray, delivered);
    dlms_block_transfer t = negotiated();
    QVariantMap last;
    for (int i = 0; i < answers.size(); ++i) {
        if (answers[i] == QLatin1String("get")) {
            QString refusal;
            QCOMPARE(hex_of(t.outgoing(get_request(), &refusal)), QByteArray("C001C1000100006001"
                                                                             "01FF0200"));
            // The request itself must leave unaltered; the sent entry of a "get" is not compared.
            continue;
        }
        const dlms_block_transfer::step s =
            t.incoming(DLMS_decode_pdu(hex(answers[i].toLatin1().constData())));
        QCOMPARE(QString::fromLatin1(hex_of(s.send)), sent[i]);
        // A block in the middle delivers nothing, so last keeps the most recent map that was not
        // empty.
        if (!s.deliver.isEmpty()) {
            last = s.deliver;
        }
    }
    QCOMPARE(json(last), delivered);
}

void tst_dlms_block_transfer::negotiated_size_data() {
    QTest::addColumn<QByteArray>("initiate");
    QTest::addColumn<int>("max_pdu");
    QTest::newRow("no AARE yet: our buffer") << QByteArray() << 512;
    QTest::newRow("256") << hex("0800065F1F0400001E1D01000007") << 256;
    // 0800 is 2048; the smaller of that and our 512 counts.
    QTest::newRow("larger than our buffer") << hex("0800065F1F0400001E1D08000007") << 512;
}

void tst_dlms_block_transfer::negotiated_size() {
    QFETCH(QByteArray, initiate);
    QFETCH(int, max_pdu);
    dlms_block_transfer t;
    if (!initiate.isEmpty()) {
        t.set_negotiated(DLMS_initiate_response_read(initiate));
    }
    QCOMPARE(t.max_pdu(), max_pdu);
}

QTEST_GUILESS_MAIN(tst_dlms_block_transfer)
#include "tst_dlms_block_transfer.moc"
