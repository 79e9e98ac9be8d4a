/*
 * Drives HDLC_DLMS_exchange frame by frame with no port behind it. The fixture connects in its
 * constructor and records the frames the link sends and the maps it reports, so sent[0] is the
 * SNRM. Tests then feed hand-built meter frames into slot_HDLC_from_device and requests into
 * slot_PDU_to_device, and compare the recorded bytes or JSON. Sequence numbers carry over from one
 * frame to the next within a fixture, so the order of calls in a test is part of what it checks.
 */
#include <QtTest>

#include "dlms/dlms_apdu_codec.h"
#include "dlms/hdlc_dlms_exchange.h"
#include "dlms_test_util.h"

using namespace dlms_test;

namespace {

// An HDLC address holds seven bits per byte, and the low bit is set on its last byte. Address 1
// becomes 1 << 1 | 1 = 0x03, and 16 becomes 0x21.
const QByteArray kToServer1("\x03", 1);
const QByteArray kFromClient16("\x21", 1);
// The length is passed explicitly because the header ends in a zero byte, where a plain C string
// would stop.
const QByteArray kLlcOut("\xE6\xE6\x00", 3);
const QByteArray kLlcIn("\xE6\xE7\x00", 3);

// A frame as the link must send it to server 1 from client 16.
QByteArray client_frame(uint8_t control, const QByteArray& info = QByteArray(), bool segment = false) {
    // The frame builder takes the destination address first. Its defaults suit frames from the
    // meter, so both addresses are given here the other way round.
    return meter_frame(control, info, segment, kToServer1, kFromClient16);
}

// I-frame control field.
uint8_t i_control(unsigned ns, unsigned nr) {
    // Bit 0 stays clear, which marks an I-frame. N(S) takes bits 1 to 3, 0x10 is the poll/final
    // bit and N(R) takes the top three bits. The masks wrap the numbers at 8, so callers may pass
    // a running counter. For example i_control(3, 1) is 0x06 | 0x10 | 0x20 = 0x36.
    return static_cast<uint8_t>(((ns & 7) << 1) | 0x10 | ((nr & 7) << 5));
}

// Writes the payload to attribute 2 of object 0.0.96.1.254.255. For payloads of 256 bytes and
// more, up to 65535, the encoding adds 17 bytes, three of which are the length; below 128 bytes
// the length takes one byte and the total is 15.
QVariantMap set_request(const QByteArray& payload) {
    const QVariantMap normal{
        {"invoke-id-and-priority", 193},
        {"cosem-attribute-descriptor",
         QVariantMap{{"class-id", 1}, {"instance-id", "00006001FEFF"}, {"attribute-id", 2}}},
        {"value", QVariantMap{{"octet-string", QString(payload.toHex())}}}};
    return {{"set-request", QVariantMap{{"set-request-normal", normal}}}};
}

// A connected link to server 1 from client 16, with what it sent and reported.
struct fixture {
    HDLC_DLMS_exchange link;
    QList<QByteArray> sent;
    QList<QVariantMap> received;

    // Both signals are connected before slot_connect, otherwise the SNRM would be lost. The
    // lambdas capture this, so a fixture must not be copied. No UA is fed here: tests that want
    // the link opened do it themselves, and their received list then starts with that UA.
    explicit fixture(uint32_t server = 1, uint32_t client = 16) {
        QObject::connect(&link, &HDLC_DLMS_exchange::signal_HDLC_to_device, &link,
                         [this](const QByteArray& f) { sent << f; });
        QObject::connect(&link, &HDLC_DLMS_exchange::signal_PDU_from_device, &link,
                         [this](const QVariant& v) { received << v.toMap(); });
        link.slot_connect(server, client, "pw");
    }
    // With nothing received the result is an empty array, which the rows that expect silence rely
    // on.
    QByteArray received_json() const {
        QByteArrayList l;
        for (const QVariantMap& m : received) {
            l << json(m);
        }
        return l.join('\n');
    }
};

}  // namespace

class tst_hdlc_dlms_exchange : public QObject {
    Q_OBJECT

private slots:
    void snrm_frame_data();
    void snrm_frame();
    void snrm_known_frame();
    void information_frame_layout();
    void sequence_numbers_follow_the_exchanges();
    void long_pdu_is_sent_in_segments_after_each_rr();
    void pdu_size_limit_data();
    void pdu_size_limit();
    void receive_data();
    void receive();
    void llc_header_of_the_client_direction_is_kept();
    void segmented_answer_is_reassembled_after_our_rr();
    void later_segments_keep_bytes_that_look_like_an_llc_header();
    void out_of_sequence_i_frame_is_refused();
    void disconnect_sends_disc();
    void reconnect_repeats_the_connect();
    void reconnect_before_connect_sends_nothing();
};

// A server address takes one, two or four bytes, so 16384, the first value beyond 14 bits, goes
// straight to four. In two bytes, 200 is 1 * 128 + 72, which gives 02 and 72 << 1 | 1 = 0x91.
void tst_hdlc_dlms_exchange::snrm_frame_data() {
    QTest::addColumn<uint>("server");
    QTest::addColumn<uint>("client");
    QTest::addColumn<QByteArray>("header");  // frame format to control

    // The low bits of A007 are the length, which counts everything between the flags: format 2,
    // addresses 2, control 1 and checksum 2 make 7.
    QTest::newRow("server 1, client 16") << 1u << 16u << hex("A007032193");
    QTest::newRow("server 200 in two bytes") << 200u << 16u << hex("A00802912193");
    QTest::newRow("server 16383, largest in two bytes") << 16383u << 16u << hex("A008FEFF2193");
    QTest::newRow("server 16384 in four bytes") << 16384u << 16u << hex("A00A000200012193");
    QTest::newRow("server 0x0FFFFFFF") << 0x0FFFFFFFu << 16u << hex("A00AFEFEFEFF2193");
    QTest::newRow("client 127") << 1u << 127u << hex("A00703FF93");
    QTest::newRow("client 128 in two bytes") << 1u << 128u << hex("A00803020193");
    QTest::newRow("server 0, empty address") << 0u << 16u << hex("A0062193");
}

void tst_hdlc_dlms_exchange::snrm_frame() {
    QFETCH(uint, server);
    QFETCH(uint, client);
    QFETCH(QByteArray, header);
    fixture f(server, client);
    QCOMPARE(f.sent.size(), 1);
    QByteArray body = header;
    // An SNRM without information has a single checksum, placed right after the control byte with
    // its low byte first.
    append_le16(body, fcs_of(header));
    QCOMPARE(hex_of(f.sent[0]), hex_of(QByteArray(1, '\x7E') + body + QByteArray(1, '\x7E')));
}

void tst_hdlc_dlms_exchange::snrm_known_frame() {
    fixture f;
    // A complete literal frame, checksum included, so a mistake shared by the link and the test's
    // own checksum helper would show here.
    QCOMPARE(hex_of(f.sent.value(0)), QByteArray("7EA0070321930F017E"));
    f.link.slot_connect(1u << 28, 16, "");  // beyond four address bytes: not sent
    QCOMPARE(f.sent.size(), 1);
}

void tst_hdlc_dlms_exchange::information_frame_layout() {
    fixture f;
    f.link.slot_HDLC_from_device(meter_frame(0x73));
    const QByteArray pdu = hex("C001C1000100006001FEFF0200");
    // The request names the object in dotted form, and the link must encode it as 00006001FEFF.
    f.link.slot_PDU_to_device(map_of(R"({"get-request":{"get-request-normal":{"invoke-id-and-priority":193,
        "cosem-attribute-descriptor":{"class-id":1,"instance-id":"0.0.96.1.254.255","attribute-id":2}}}})"));
    QCOMPARE(f.sent.size(), 2);
    QCOMPARE(hex_of(f.sent[1]), hex_of(client_frame(0x10, kLlcOut + pdu)));
    // The fixed parts of a frame with information take 11 bytes: two flags, format 2, addresses 2,
    // control 1 and two checksums of 2. The LLC header adds 3 and the PDU 13.
    QCOMPARE(f.sent[1].size(), 27);  // 25 between the flags
}

// Ten exchanges take both counters past 7, so the wrap is covered: the ninth request must again
// carry N(S) 0 and N(R) 0.
void tst_hdlc_dlms_exchange::sequence_numbers_follow_the_exchanges() {
    fixture f;
    f.link.slot_HDLC_from_device(meter_frame(0x73));
    const QByteArray answer = kLlcIn + hex("C501C1000901AA");
    for (unsigned k = 0; k < 10; ++k) {
        f.sent.clear();
        f.link.slot_PDU_to_device(set_request("\xEF\x06"));
        QCOMPARE(f.sent.size(), 1);
        // The control byte follows the flag, two format bytes and two addresses of one byte each,
        // so its index is 5.
        const uint8_t control = static_cast<uint8_t>(f.sent[0].at(5));
        QCOMPARE(int(control), int(i_control(k, k)));
        f.link.slot_HDLC_from_device(meter_frame(i_control(k, k + 1), answer));
        // The UA counts as the first map, so after exchange k there are k + 1 answers and one
        // more.
        QCOMPARE(f.received.size(), int(k) + 2);
    }
}

// The link may have one frame outstanding, so each further segment must wait for an RR that
// acknowledges the one before.
void tst_hdlc_dlms_exchange::long_pdu_is_sent_in_segments_after_each_rr() {
    fixture f;
    f.link.slot_HDLC_from_device(meter_frame(0x73));
    f.sent.clear();
    const QByteArray payload(280, '\x7E');  // flag bytes in the information do not matter
    const QByteArray pdu = DLMS_encode_request(set_request(payload));
    QCOMPARE(pdu.size(), 297);

    f.link.slot_PDU_to_device(set_request(payload));
    QCOMPARE(f.sent.size(), 1);
    // Each frame has room for 117 information bytes. The LLC header takes 3 of them in the first
    // frame only, so the PDU is cut into 114, 117 and 66 bytes, and the last frame goes without
    // the segment bit.
    QCOMPARE(hex_of(f.sent[0]), hex_of(client_frame(i_control(0, 0), kLlcOut + pdu.left(114), true)));
    QCOMPARE(f.sent[0].size(), 128);

    f.link.slot_HDLC_from_device(meter_frame(0x11));  // RR N(R)=0: the segment was not taken
    // An RR that acknowledges nothing new must neither release the next segment nor repeat the
    // current one.
    QCOMPARE(f.sent.size(), 1);
    f.link.slot_HDLC_from_device(meter_frame(0x31));  // RR N(R)=1
    QCOMPARE(f.sent.size(), 2);
    QCOMPARE(hex_of(f.sent[1]), hex_of(client_frame(i_control(1, 0), pdu.mid(114, 117), true)));
    f.link.slot_HDLC_from_device(meter_frame(0x51));
    QCOMPARE(f.sent.size(), 3);
    QCOMPARE(hex_of(f.sent[2]), hex_of(client_frame(i_control(2, 0), pdu.mid(231))));
    f.link.slot_HDLC_from_device(meter_frame(0x71));  // nothing left to send
    QCOMPARE(f.sent.size(), 3);

    f.link.slot_HDLC_from_device(meter_frame(i_control(0, 3), kLlcIn + hex("C501C100")));
    QCOMPARE(f.received.size(), 2);
    f.link.slot_PDU_to_device(set_request("\x01"));
    // Three I-frames went out and one came in, so the next request carries N(S) 3 and N(R) 1.
    QCOMPARE(int(static_cast<uint8_t>(f.sent.last().at(5))), int(i_control(3, 1)));
}

void tst_hdlc_dlms_exchange::pdu_size_limit_data() {
    QTest::addColumn<int>("payload");
    QTest::addColumn<bool>("sent");
    // The encoding adds 17 bytes, so 495 gives exactly the 512 that may still be sent, and 496
    // goes one over.
    QTest::newRow("512-byte PDU") << 495 << true;
    QTest::newRow("513-byte PDU") << 496 << false;
}

// A request over the limit must be dropped whole, with not even a first segment sent. One at the
// limit is collected from its segments and compared with the encoded PDU.
void tst_hdlc_dlms_exchange::pdu_size_limit() {
    QFETCH(int, payload);
    QFETCH(bool, sent);
    fixture f;
    f.sent.clear();
    const QVariantMap request = set_request(QByteArray(payload, '\x33'));
    QCOMPARE(DLMS_encode_request(request).size(), 17 + payload);
    f.link.slot_PDU_to_device(request);
    QCOMPARE(f.sent.size(), sent ? 1 : 0);
    if (!sent) {
        return;
    }
    // All of it goes out, segment by segment.
    QByteArray info;
    // With the LLC header there are 515 bytes, which is five frames of at most 117. The bound on k
    // ends the loop even if the link kept on sending.
    for (unsigned k = 1; k < 8 && !f.sent.isEmpty(); ++k) {
        const QByteArray frame = f.sent.takeFirst();
        // Eight bytes stand before the information: flag, format, addresses, control and header
        // checksum. Three follow it, the frame checksum and the flag, which makes 11 to take off.
        info += frame.mid(8, frame.size() - 11);
        f.link.slot_HDLC_from_device(meter_frame(static_cast<uint8_t>(0x11 | (k << 5))));
    }
    QCOMPARE(info, kLlcOut + DLMS_encode_request(request));
}

// Each row is a raw byte stream and the maps that must come out of it. The rows with a damaged
// frame put a good UA behind it, to show that the receiver finds its place again.
void tst_hdlc_dlms_exchange::receive_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray ua = meter_frame(0x73);
    const QByteArray ua_json = normalized(R"({"UA":{}})");
    const QByteArray set_response = hex("C501C1000902ABCD");
    const QByteArray set_json = normalized(R"({"set-response":{"set-response-normal":{
        "invoke-id-and-priority":193,"result":"success","data":{"octet-string":"ABCD"}}}})");
    const QByteArray answer = meter_frame(i_control(0, 1), kLlcIn + set_response);

    QTest::newRow("UA") << ua << ua_json;
    QTest::newRow("UA with parameters")
        << meter_frame(0x73, hex("818012050180060180070400000001080400000001")) << ua_json;
    QTest::newRow("two flags in a row") << QByteArray(1, '\x7E') + ua << ua_json;
    // mid(1) drops the second frame's opening flag, so the closing flag of the first must serve
    // for both.
    QTest::newRow("flag shared by two frames") << ua + answer.mid(1) << ua_json + '\n' + set_json;
    // The noise holds a flag byte of its own, so the receiver has to give up a false start before
    // it reaches the real frame.
    QTest::newRow("noise before the frame") << hex("0011A07E55") + ua << ua_json;
    QTest::newRow("LLC header E6 E7 00 dropped") << answer << set_json;
    QTest::newRow("no LLC header") << meter_frame(i_control(0, 1), set_response) << set_json;
    QTest::newRow("flag bytes inside the information")
        << meter_frame(i_control(0, 1), kLlcIn + hex("C501C10009027E7E"))
        << normalized(R"({"set-response":{"set-response-normal":{
        "invoke-id-and-priority":193,"result":"success","data":{"octet-string":"7E7E"}}}})");
    {
        QByteArray bad = answer;
        // Bytes 6 and 7 hold the header checksum. The frame checksum covers them, so it is
        // computed anew below; otherwise the frame would be refused for that checksum and the
        // header check would go untested.
        bad[6] = static_cast<char>(bad[6] ^ 0x01);  // HCS
        QByteArray body = bad.mid(1, bad.size() - 4);
        bad = QByteArray(1, '\x7E') + body;
        append_le16(bad, fcs_of(body));  // the FCS is right, the HCS is not
        bad.append('\x7E');
        QTest::newRow("bad HCS, then a good frame") << bad + ua << ua_json;
    }
    {
        QByteArray bad = answer;
        bad[bad.size() - 2] = static_cast<char>(bad[bad.size() - 2] ^ 0x40);
        QTest::newRow("bad FCS, then a good frame") << bad + ua << ua_json;
        QByteArray flipped = answer;
        // Byte 12 is the second byte of the PDU, after eight bytes of frame header and three of
        // LLC. The frame checksum is left as it was, so it no longer matches.
        flipped[12] = static_cast<char>(flipped[12] ^ 0x01);
        QTest::newRow("corrupted information, then a good frame") << flipped + ua << ua_json;
    }
    // Four bytes is the longest address accepted, as the next row shows, so the frame with five is
    // dropped although its checksums were built for it.
    QTest::newRow("address of five bytes, then a good frame")
        << meter_frame(0x73, QByteArray(), false, hex("0000000021")) + ua << ua_json;
    QTest::newRow("address of four bytes")
        << meter_frame(0x73, QByteArray(), false, hex("00000021")) << ua_json;
    {
        QByteArray shorter = answer;
        // Byte 2 is the low byte of the format field, where the length sits. A wrong length makes
        // the receiver look for the end of the frame in the wrong place.
        shorter[2] = static_cast<char>(shorter[2] - 1);
        QTest::newRow("length field too small, then a good frame") << shorter + ua << ua_json;
        QByteArray longer = answer;
        longer[2] = static_cast<char>(longer[2] + 1);
        QTest::newRow("length field too large, then a good frame") << longer + ua << ua_json;
    }
    QTest::newRow("information beyond 512 bytes, then a good frame")
        << meter_frame(i_control(0, 1), kLlcIn + QByteArray(600, '\x11')) + ua << ua_json;
    QTest::newRow("RR and DM are not reported") << meter_frame(0x31) + meter_frame(0x1F) << QByteArray();
    // The top four bits of the format must be A; here they are 8.
    QTest::newRow("not a frame type 3") << hex("7E8007032173") << QByteArray();
}

// Every stream is fed twice, each time to a new fixture: once in one piece and once byte by byte.
// The result must not depend on how the serial port cuts up the data.
void tst_hdlc_dlms_exchange::receive() {
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, expected);
    {
        fixture f;
        f.link.slot_HDLC_from_device(stream);
        QCOMPARE(f.received_json(), expected);
    }
    {
        fixture f;
        for (const char b : stream) {
            f.link.slot_HDLC_from_device(QByteArray(1, b));
        }
        QCOMPARE(f.received_json(), expected);
    }
}

void tst_hdlc_dlms_exchange::llc_header_of_the_client_direction_is_kept() {
    // Only E6 E7 00 is an answer's LLC header: of E6 E6 00 the first E6 goes, E6 00 stays.
    fixture f;
    QStringList lines;
    {
        message_capture capture;
        f.link.slot_HDLC_from_device(meter_frame(i_control(0, 1), kLlcOut + hex("C501C100")));
        lines = message_capture::lines();
    }
    QCOMPARE(f.received_json(), QByteArray("{}"));  // an unknown PDU
    QVERIFY2(lines.join('\n').contains("E600C501C100"), qPrintable(lines.join('\n')));
}

// The answer is 160 bytes with its LLC header and arrives as 60, 60 and 40. Only after the last
// frame may the link report it, and then as one PDU.
void tst_hdlc_dlms_exchange::segmented_answer_is_reassembled_after_our_rr() {
    fixture f;
    f.link.slot_HDLC_from_device(meter_frame(0x73));
    f.link.slot_PDU_to_device(set_request("\xEF\x06"));
    f.sent.clear();
    QByteArray payload;
    for (int i = 0; i < 150; ++i) {
        payload.append(static_cast<char>(i));
    }
    // 09 is the octet-string tag and 81 96 its length, 0x96 being 150.
    const QByteArray pdu = hex("C501C100098196") + payload;
    const QByteArray info = kLlcIn + pdu;

    f.link.slot_HDLC_from_device(meter_frame(i_control(0, 1), info.left(60), true));
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(hex_of(f.sent[0]), hex_of(client_frame(0x31)));  // RR, N(R)=1, poll
    f.link.slot_HDLC_from_device(meter_frame(i_control(1, 1), info.mid(60, 60), true));
    QCOMPARE(hex_of(f.sent.value(1)), hex_of(client_frame(0x51)));
    // The meter did not get that RR and sends the segment again: acknowledged again, kept once.
    f.link.slot_HDLC_from_device(meter_frame(i_control(1, 1), info.mid(60, 60), true));
    QCOMPARE(hex_of(f.sent.value(2)), hex_of(client_frame(0x51)));
    QCOMPARE(f.received.size(), 1);  // only the UA so far
    f.link.slot_HDLC_from_device(meter_frame(i_control(2, 1), info.mid(120)));
    // The last frame carries no segment bit and gets no RR; the next request acknowledges it
    // through its N(R).
    QCOMPARE(f.sent.size(), 3);
    QCOMPARE(f.received.size(), 2);
    const QVariantMap normal = f.received[1]["set-response"].toMap()["set-response-normal"].toMap();
    QCOMPARE(normal["data"].toMap()["octet-string"].toByteArray(), hex_of(payload));
    // The next request acknowledges all three frames.
    f.link.slot_PDU_to_device(set_request("\x01"));
    QCOMPARE(int(static_cast<uint8_t>(f.sent.last().at(5))), int(i_control(1, 3)));
}

void tst_hdlc_dlms_exchange::later_segments_keep_bytes_that_look_like_an_llc_header() {
    fixture f;
    const QByteArray payload = hex("0102") + kLlcIn + hex("0405");
    const QByteArray info = kLlcIn + hex("C501C1000907") + payload;
    // The first segment holds the LLC header, the six bytes up to the string's length and two
    // payload bytes. If the link stripped the header from every frame, three payload bytes would
    // be lost here.
    const int cut = 3 + 6 + 2;  // the second segment starts with E6 E7 00
    f.link.slot_HDLC_from_device(meter_frame(i_control(0, 1), info.left(cut), true));
    f.link.slot_HDLC_from_device(meter_frame(i_control(1, 1), info.mid(cut)));
    QCOMPARE(f.received.size(), 1);
    const QVariantMap normal = f.received[0]["set-response"].toMap()["set-response-normal"].toMap();
    QCOMPARE(normal["data"].toMap()["octet-string"].toByteArray(), hex_of(payload));
}

void tst_hdlc_dlms_exchange::out_of_sequence_i_frame_is_refused() {
    fixture f;
    f.link.slot_HDLC_from_device(meter_frame(0x73));
    f.link.slot_PDU_to_device(set_request(hex("EF06")));
    const int sent = f.sent.size();
    const int received = f.received.size();
    const QByteArray answer = kLlcIn + hex("C501C100");
    // N(S) 1 while 0 is due: nothing is kept, and RR names the frame the link waits for.
    f.link.slot_HDLC_from_device(meter_frame(i_control(1, 1), answer));
    QCOMPARE(f.received.size(), received);
    QCOMPARE(f.sent.size(), sent + 1);
    // 0x11 is an RR with N(R) 0, the number of the frame still due.
    QCOMPARE(hex_of(f.sent.last()), hex_of(client_frame(0x11)));
    // The frame that is due is taken.
    f.link.slot_HDLC_from_device(meter_frame(i_control(0, 1), answer));
    QCOMPARE(f.received.size(), received + 1);
    QCOMPARE(
        json(f.received.last()),
        normalized(
            R"({"set-response":{"set-response-normal":{"invoke-id-and-priority":193,"result":"success"}}})"));
}

// The same UA frame means different things by state: the answer to DISC after slot_disconnect, and
// a fresh opening once that close is done.
void tst_hdlc_dlms_exchange::disconnect_sends_disc() {
    fixture f;
    f.link.slot_HDLC_from_device(meter_frame(0x73));
    f.link.slot_disconnect();
    QCOMPARE(hex_of(f.sent.last()), hex_of(client_frame(0x53)));
    // A UA now closes the link instead of opening it.
    f.link.slot_HDLC_from_device(meter_frame(0x73));
    QCOMPARE(json(f.received.last()), normalized(R"({"disconnected":{"frame":"UA"}})"));
    f.link.slot_HDLC_from_device(meter_frame(0x73));
    QCOMPARE(json(f.received.last()), normalized(R"({"UA":{}})"));
    f.link.slot_disconnect();
    // A DM confirms the close just as a UA does. Without a pending DISC it is not reported, as the
    // receive rows show.
    f.link.slot_HDLC_from_device(meter_frame(0x1F));
    QCOMPARE(json(f.received.last()), normalized(R"({"disconnected":{"frame":"DM"}})"));
}

// Runs one full exchange first, so that both sequence counters stand at 1 and a missing reset
// would be seen.
void tst_hdlc_dlms_exchange::reconnect_repeats_the_connect() {
    fixture f(200, 32);
    // Server 200 and client 32 give the addresses 02 91 and 41, so the frames fed here must carry
    // these instead of the defaults.
    f.link.slot_HDLC_from_device(meter_frame(0x73, QByteArray(), false, hex("41"), hex("0291")));
    f.link.slot_PDU_to_device(set_request("\xEF\x06"));
    f.link.slot_HDLC_from_device(
        meter_frame(i_control(0, 1), kLlcIn + hex("C501C100"), false, hex("41"), hex("0291")));
    const QByteArray first = f.sent[0];
    f.sent.clear();
    f.link.slot_reconnect();
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent[0], first);
    f.link.slot_PDU_to_device(set_request("\xEF\x06"));
    // The server address is two bytes long here, which moves the control byte to index 6. Both
    // numbers must start from 0 again.
    QCOMPARE(int(static_cast<uint8_t>(f.sent.last().at(6))), int(i_control(0, 0)));
}

void tst_hdlc_dlms_exchange::reconnect_before_connect_sends_nothing() {
    // A bare link is used because the fixture connects in its constructor, and here there must be
    // no earlier connect to repeat.
    HDLC_DLMS_exchange never_connected;
    QSignalSpy spy(&never_connected, &HDLC_DLMS_exchange::signal_HDLC_to_device);
    never_connected.slot_reconnect();
    QCOMPARE(spy.count(), 0);
}

QTEST_GUILESS_MAIN(tst_hdlc_dlms_exchange)
#include "tst_hdlc_dlms_exchange.moc"
