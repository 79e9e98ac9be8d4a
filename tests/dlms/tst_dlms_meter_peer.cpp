/*
 * Runs the client's link and tunnel against a simulated DLMS meter inside one process. A bench
 * joins the objects by signals: a command enters the worker, leaves the link as HDLC bytes,
 * reaches the peer and its meter model, and the answer comes back the same way. The objects live
 * in one thread, so the connections are direct and a round trip is over before the call that began
 * it returns; the tests therefore check results right after the call, without an event loop. They
 * compare received messages and decoded PDUs, and use the peer's counters to see what crossed the
 * wire.
 */
#include <QtTest>

#include "dlms/hdlc_dlms_exchange.h"
#include "dlms/pdu_worker.h"
#include "dlms_test_util.h"
#include "sim/dlms/dlms_meter_peer.h"

using namespace dlms_test;

namespace {

const QByteArray kIdentityReply = hex("EE001340005B0012D687");
const QByteArray kMeasurementReply =
    hex("40050000000000"
        "01002007"
        "00FF00038270");

// A stand-in meter model: identity, one measurement, and "AA n n" answered with n pattern bytes.
QByteArray stand_in_meter(const QByteArray& command) {
    if (command == hex("EF06")) {
        return kIdentityReply;
    }
    if (command == hex("EF0A07")) {
        return kMeasurementReply;
    }
    if (command.size() == 3 && static_cast<uint8_t>(command[0]) == 0xAA) {
        // The count is big-endian: AA 00 C8 gives 200 bytes, AA 01 00 gives 256.
        const int n = (static_cast<uint8_t>(command[1]) << 8) | static_cast<uint8_t>(command[2]);
        QByteArray reply;
        for (int i = 0; i < n; ++i) {
            // Steps of 7 cut to a byte repeat only after 256 bytes, so a lost or swapped segment
            // shows in the comparison.
            reply.append(static_cast<char>(i * 7));
        }
        return reply;
    }
    // An empty reply stands for a command the model does not answer. Tests that only care about
    // delivery send such commands and look at bench::commands.
    return {};
}

// max_info_tx limits the information field of the frames the meter sends; a small value forces
// segmented answers.
dlms_meter_peer::settings peer_settings(const QByteArray& password = QByteArray(), int max_info_tx = 128) {
    dlms_meter_peer::settings s;
    s.password = password;
    s.max_info_tx = max_info_tx;
    return s;
}

// Link and tunnel wired straight to a peer.
struct bench {
    QList<QByteArray> commands;  // as the meter model got them
    dlms_meter_peer peer;
    HDLC_DLMS_exchange link;
    pdu_worker worker;
    // Holds the answers unpacked from the tunnel, whereas events holds the PDUs as the link
    // decoded them, UA and AARE included.
    QList<QByteArray> messages;
    QList<QVariantMap> events;

    // The model callback logs a command before answering it, so commands also shows those that get
    // no reply. The lambdas keep this, so a bench has to stay where it was built.
    explicit bench(const dlms_meter_peer::settings& s)
        : peer(
              [this](const QByteArray& c) {
                  commands << c;
                  return stand_in_meter(c);
              },
              s) {
        QObject::connect(&link, &HDLC_DLMS_exchange::signal_HDLC_to_device, &peer,
                         &dlms_meter_peer::slot_bytes_from_client);
        QObject::connect(&peer, &dlms_meter_peer::signal_bytes_to_client, &link,
                         &HDLC_DLMS_exchange::slot_HDLC_from_device);
        QObject::connect(&link, &HDLC_DLMS_exchange::signal_PDU_from_device, &worker,
                         &pdu_worker::slot_PDU_from_device);
        QObject::connect(&worker, &pdu_worker::signal_PDU_to_device, &link,
                         &HDLC_DLMS_exchange::slot_PDU_to_device);
        QObject::connect(&worker, &pdu_worker::signal_vudodiv5_from_device, &worker,
                         [this](const QByteArray& m) { messages << m; });
        // Second receiver of this signal. Qt calls receivers in the order they were connected, so
        // the worker is given a PDU before it is recorded here.
        QObject::connect(&link, &HDLC_DLMS_exchange::signal_PDU_from_device, &link,
                         [this](const QVariant& v) { events << v.toMap(); });
    }

    // The next message for this command, or an empty array.
    QByteArray exchange(const QByteArray& command) {
        // Comparing the count keeps an older message from passing as the answer when none arrives.
        const int before = messages.size();
        worker.slot_vudodiv5_to_device(command);
        return messages.size() > before ? messages.last() : QByteArray();
    }
};

// A frame as a client sends it to server 1 from client 16.
QByteArray to_peer(uint8_t control, const QByteArray& info = QByteArray(), bool segment = false) {
    // A one-byte HDLC address is shifted left by one with the low bit set as end mark: server 1
    // becomes 03, client 16 becomes 21 hex.
    return meter_frame(control, info, segment, QByteArray("\x03", 1), QByteArray("\x21", 1));
}

}  // namespace

// QtTest pairs a test with its table by name, x_data() with x(), so the two must be renamed
// together. Each test builds its own bench or peer, so no sequence number, fault or counter
// carries over to the next.
class tst_dlms_meter_peer : public QObject {
    Q_OBJECT

private slots:
    void association_and_identity_data();
    void association_and_identity();
    void measurement_through_the_tunnel();
    void long_request_reaches_the_meter_whole();
    void segmented_answer_is_reassembled();
    void many_exchanges_keep_the_sequence();
    void lost_answer_then_the_next_one_arrives_data();
    void lost_answer_then_the_next_one_arrives();
    void silent_meter();
    void get_request_is_answered_object_undefined();
    void ua_limits_data();
    void ua_limits();
    void long_values_in_blocks_data();
    void long_values_in_blocks();
    void disconnect_answered_ua_then_dm();
    void error_pdus_data();
    void error_pdus();
    void long_request_data();
    void long_request();
    void peer_counts_faulty_client_frames_data();
    void peer_counts_faulty_client_frames();
    void fault_names();
};

void tst_dlms_meter_peer::association_and_identity_data() {
    QTest::addColumn<uint>("client");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("accepted");

    // The u suffix is needed: QtTest checks the type of a value against its column, which is uint.
    QTest::newRow("public client, no password") << 16u << QByteArray() << QByteArray() << true;
    // Client 16 gets in without a password even when the meter has one. Client 17 below leaves the
    // password out too and is refused.
    QTest::newRow("public client, meter with a password")
        << 16u << QByteArray() << QByteArray("12345678") << true;
    QTest::newRow("client 32, right password")
        << 32u << QByteArray("12345678") << QByteArray("12345678") << true;
    QTest::newRow("client 32, wrong password")
        << 32u << QByteArray("12345679") << QByteArray("12345678") << false;
    QTest::newRow("client 17, no password") << 17u << QByteArray() << QByteArray("1") << false;
    // A password may be arbitrary bytes, not just text, hence the explicit length.
    QTest::newRow("client 48, right password")
        << 48u << QByteArray("\x01\xFF", 2) << QByteArray("\x01\xFF", 2) << true;
    // Long enough that the AARQ and then its password element need lengths in their long form.
    QTest::newRow("client 32, right password of 90 bytes")
        << 32u << QByteArray(90, 'p') << QByteArray(90, 'p') << true;
    // A BER length above 127 takes the long form. With 90 bytes only the AARQ as a whole passes
    // that mark; with 200 the password element does too. The AARQ then also exceeds one
    // information field and has to be segmented.
    QTest::newRow("client 32, right password of 200 bytes")
        << 32u << QByteArray(200, 'p') << QByteArray(200, 'p') << true;
    // Only the last byte differs, so a comparison that stopped early would let this client in.
    QTest::newRow("client 32, wrong password of 200 bytes")
        << 32u << QByteArray(199, 'p') + 'q' << QByteArray(200, 'p') << false;
}

void tst_dlms_meter_peer::association_and_identity() {
    QFETCH(uint, client);
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, expected);
    QFETCH(bool, accepted);
    bench b(peer_settings(expected));
    // Connecting covers more than SNRM and AARQ: the link asks for the identity with EF06 on its
    // own, so a command reaches the meter without a call to exchange().
    b.link.slot_connect(1, client, given);
    // The count is three for a refused client as well; what differs is that the meter model then
    // gets no command and no message comes back.
    QCOMPARE(b.events.size(), 3);  // UA, AARE, the Set-Response of EF06
    QVERIFY(b.events[0].contains("UA"));
    QCOMPARE(b.events[1]["aare"].toMap()["result"].toInt(), accepted ? 0 : 1);
    QCOMPARE(b.peer.associated(), accepted);
    QCOMPARE(b.messages, accepted ? QList<QByteArray>{kIdentityReply} : QList<QByteArray>{});
    QCOMPARE(b.commands, accepted ? QList<QByteArray>{hex("EF06")} : QList<QByteArray>{});
    QCOMPARE(b.peer.stats().sequence_errors, 0);
    QCOMPARE(b.peer.stats().bad_frames, 0);
}

void tst_dlms_meter_peer::measurement_through_the_tunnel() {
    bench b(peer_settings());
    b.link.slot_connect(1, 16, QByteArray());
    QCOMPARE(b.exchange(hex("EF0A07")), kMeasurementReply);
    QCOMPARE(b.exchange(hex("EF0B")), QByteArray());  // the model does not answer it
    // The unanswered command in between must not disturb the sequence or leave something behind
    // that is taken for this answer.
    QCOMPARE(b.exchange(hex("EF0A07")), kMeasurementReply);
    QCOMPARE(b.peer.stats().sequence_errors, 0);
}

void tst_dlms_meter_peer::long_request_reaches_the_meter_whole() {
    bench b(peer_settings());
    b.link.slot_connect(1, 16, QByteArray());
    QByteArray command = hex("EF46");
    // With the two leading bytes this makes a 300-byte command.
    for (int i = 0; i < 298; ++i) {
        command.append(static_cast<char>(i));
    }
    b.exchange(command);
    QCOMPARE(b.commands.last(), command);
    // LLC header, Set-Request header and value length add 20 bytes, so 320 go out as 117 + 117 +
    // 86. The two frames with the segmentation bit are counted, the closing one is not.
    QCOMPARE(b.peer.stats().segments_received, 2);
    QCOMPARE(b.peer.stats().sequence_errors, 0);
    QCOMPARE(b.peer.stats().bad_frames, 0);
    QCOMPARE(b.exchange(hex("EF06")), kIdentityReply);
}

void tst_dlms_meter_peer::segmented_answer_is_reassembled() {
    bench b(peer_settings(QByteArray(), 32));
    b.link.slot_connect(1, 16, QByteArray());
    QCOMPARE(b.messages, QList<QByteArray>{kIdentityReply});
    // The connect may already have needed RR frames at this small size, so only the difference
    // counts.
    const int rr_before = b.peer.stats().rr_received;
    const QByteArray reply = b.exchange(hex("AA00C8"));
    QCOMPARE(reply, stand_in_meter(hex("AA00C8")));
    // The 200 reply bytes gain 10 of LLC, response header and length. At 32 per frame that is six
    // full frames and one of 18, and an RR calls for each frame after the first.
    QCOMPARE(b.peer.stats().rr_received - rr_before, 6);  // 210 information bytes in 7 frames
    QCOMPARE(b.peer.stats().sequence_errors, 0);
}

void tst_dlms_meter_peer::many_exchanges_keep_the_sequence() {
    // At 40 bytes a frame the 256-byte answers are segmented, and the 250-byte command exceeds one
    // frame in the other direction, so the sequence is tested with segments both ways.
    bench b(peer_settings(QByteArray(), 40));
    b.link.slot_connect(1, 16, QByteArray());
    QByteArray long_command(250, '\x42');
    // HDLC sequence numbers count modulo 8, so 20 exchanges make them wrap several times.
    for (int i = 0; i < 20; ++i) {
        switch (i % 3) {
            case 0:
                QCOMPARE(b.exchange(hex("AA0100")), stand_in_meter(hex("AA0100")));
                break;
            case 1:
                // The model has no reply to this command, so delivery is what gets checked.
                b.exchange(long_command);
                QCOMPARE(b.commands.last(), long_command);
                break;
            default:
                QCOMPARE(b.exchange(hex("EF06")), kIdentityReply);
                break;
        }
    }
    QCOMPARE(b.peer.stats().sequence_errors, 0);
    QCOMPARE(b.peer.stats().bad_frames, 0);
}

void tst_dlms_meter_peer::lost_answer_then_the_next_one_arrives_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("max_info");
    QTest::newRow("bad FCS") << "bad_fcs_once" << 128;
    QTest::newRow("bad HCS") << "bad_hcs_once" << 128;
    // The 17-byte measurement grows to 26 information bytes with its headers, just over 24, so the
    // answer takes two frames.
    QTest::newRow("bad FCS in a segmented answer") << "bad_fcs_once" << 24;
}

void tst_dlms_meter_peer::lost_answer_then_the_next_one_arrives() {
    QFETCH(QString, fault);
    QFETCH(int, max_info);
    bench b(peer_settings(QByteArray(), max_info));
    b.link.slot_connect(1, 16, QByteArray());
    dlms_meter_peer::fault f = dlms_meter_peer::fault::none;
    QVERIFY(dlms_meter_peer::fault_by_name(fault, &f));
    // Set after the connect, so that the one damaged frame belongs to the next answer and not to
    // the UA or AARE.
    b.peer.set_fault(f);
    QCOMPARE(b.exchange(hex("EF0A07")), QByteArray());
    // The fault is used up by now. This also shows that the link has recovered its sequence after
    // the lost answer.
    QCOMPARE(b.exchange(hex("EF0A07")), kMeasurementReply);
    QCOMPARE(b.exchange(hex("EF06")), kIdentityReply);
}

void tst_dlms_meter_peer::silent_meter() {
    dlms_meter_peer::settings s = peer_settings();
    // Given in the settings rather than by set_fault(), so it is in force from the first frame.
    s.fault_mode = dlms_meter_peer::fault::silent;
    bench b(s);
    b.link.slot_connect(1, 16, QByteArray());
    QVERIFY(b.events.isEmpty());
    QCOMPARE(b.peer.stats().frames, 1);  // it did hear the SNRM
}

void tst_dlms_meter_peer::get_request_is_answered_object_undefined() {
    bench b(peer_settings());
    b.link.slot_connect(1, 16, QByteArray());
    // Goes straight to the link, past the worker, so the answer is looked up in events and not in
    // messages.
    b.link.slot_PDU_to_device(map_of(R"({"get-request":{"get-request-normal":{"invoke-id-and-priority":193,
        "cosem-attribute-descriptor":{"class-id":3,"instance-id":"1.0.32.7.0.255","attribute-id":2}}}})"));
    QCOMPARE(json(b.events.last()), normalized(R"({"get-response":{"get-response-normal":{
        "invoke-id-and-priority":193,"result":{"data-access-result":"object-undefined"}}}})"));
}

void tst_dlms_meter_peer::ua_limits_data() {
    QTest::addColumn<bool>("parameters");
    QTest::addColumn<int>("max_info_rx");
    QTest::addColumn<int>("expected_limit");  // information field length the link keeps to
    QTest::addColumn<int>("largest");         // longest field on the wire for a 300-byte command
    // In these rows largest is the smaller of the server's limit and the 117 bytes our own frames
    // carry.
    QTest::newRow("small limit") << true << 64 << 64 << 64;
    QTest::newRow("no parameters: default 128") << false << 64 << 128 << 117;
    QTest::newRow("large limit: our frame size") << true << 1024 << 1024 << 117;
}

void tst_dlms_meter_peer::ua_limits() {
    QFETCH(bool, parameters);
    QFETCH(int, max_info_rx);
    QFETCH(int, expected_limit);
    QFETCH(int, largest);
    dlms_meter_peer::settings s = peer_settings();
    s.ua_parameters = parameters;
    // Without parameters in the UA the client assumes 128, so the peer must keep to the same
    // figure or the two would disagree about what is too long.
    s.max_info_rx = parameters ? max_info_rx : 128;
    bench b(s);
    b.link.slot_connect(1, 16, QByteArray());
    QCOMPARE(b.link.parameters().max_info_rx, expected_limit);
    QCOMPARE(b.link.parameters().window_rx, 1);
    // Long enough to fill at least one frame in each row: with headers it makes 320 information
    // bytes, so largest_info reaches the cap.
    const QByteArray command(300, '\x5A');
    b.exchange(command);
    QCOMPARE(b.commands.last(), command);
    QCOMPARE(b.peer.stats().largest_info, largest);
    QCOMPARE(b.peer.stats().bad_frames, 0);
    QCOMPARE(b.peer.stats().sequence_errors, 0);
}

void tst_dlms_meter_peer::long_values_in_blocks_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("blocks");
    // Tag and length 09 82 02 58 make the value 604 bytes. A block loses some of the 256 to its
    // header, the first Set block most because it also carries the descriptor; three are still
    // enough.
    QTest::newRow("600 bytes: 3 blocks each way") << 600 << 3;
    QTest::newRow("fits one PDU") << 200 << 0;
    // The value is 253 bytes with 09 81 FA in front. A normal Get-Response adds 4 and reaches 257,
    // one too many; a normal Set-Request adds 13 and reaches 266.
    QTest::newRow("just over one PDU") << 250 << 2;
}

void tst_dlms_meter_peer::long_values_in_blocks() {
    QFETCH(int, size);
    QFETCH(int, blocks);
    dlms_meter_peer::settings s = peer_settings();
    s.max_pdu = 256;
    bench b(s);
    b.link.slot_connect(1, 16, QByteArray());
    // The smaller size wins: the peer offers 256, below our own 512.
    QCOMPARE(b.link.negotiated_max_pdu(), 256);
    QByteArray value;
    for (int i = 0; i < size; ++i) {
        value.append(static_cast<char>(i * 13));
    }
    const QString hex_value = QString::fromLatin1(hex_of(value));
    const char* descriptor = R"({"class-id":1,"instance-id":"0.0.96.1.1.255","attribute-id":2})";
    const QVariantMap set{
        {"set-request", QVariantMap{{"set-request-normal",
                                     QVariantMap{{"invoke-id-and-priority", 193},
                                                 {"cosem-attribute-descriptor", map_of(descriptor)},
                                                 {"value", QVariantMap{{"octet-string", hex_value}}}}}}}};
    b.link.slot_PDU_to_device(set);
    QCOMPARE(b.peer.stats().blocks_received, blocks);
    // The key is class, instance in hexadecimal and attribute: 0.0.96.1.1.255 becomes
    // 0000600101FF.
    const QByteArray stored = b.peer.object("1/0000600101FF/2");
    // 200 bytes are stored behind 09 81 C8, 600 behind 09 82 02 58.
    QCOMPARE(stored.size(), size + (size < 128 ? 2 : size < 256 ? 3 : 4));  // tag and A-XDR length
    QCOMPARE(stored.right(size), value);
    const QVariantMap set_answer = b.events.last().value("set-response").toMap();
    // The name of the inner map depends on whether blocks were used, so the result is taken from
    // the first entry whatever it is called.
    QCOMPARE(set_answer.first().toMap().value("result").toString(), QStringLiteral("success"));

    const QVariantMap get{
        {"get-request", QVariantMap{{"get-request-normal",
                                     QVariantMap{{"invoke-id-and-priority", 193},
                                                 {"cosem-attribute-descriptor", map_of(descriptor)}}}}}};
    // Reads back what the Set stored, so both directions are checked with the same bytes.
    b.link.slot_PDU_to_device(get);
    QCOMPARE(b.peer.stats().blocks_sent, blocks);
    // The link joins the blocks before handing them on, so the caller gets a normal response
    // whatever the size.
    QCOMPARE(
        json(b.events.last()),
        json({{"get-response",
               QVariantMap{{"get-response-normal",
                            QVariantMap{{"invoke-id-and-priority", 193},
                                        {"result", QVariantMap{{"data", QVariantMap{{"octet-string",
                                                                                     hex_value}}}}}}}}}}));
    QCOMPARE(b.peer.stats().too_long, 0);
    // The limit applies to the whole PDU, block headers included, not just to the value bytes in
    // it.
    QVERIFY2(b.peer.stats().largest_request <= 256,
             qPrintable(QString::number(b.peer.stats().largest_request)));
    QVERIFY2(b.peer.stats().largest_answer <= 256,
             qPrintable(QString::number(b.peer.stats().largest_answer)));
    QCOMPARE(b.peer.stats().sequence_errors, 0);

    // An object the meter lacks.
    b.link.slot_PDU_to_device(map_of(R"({"get-request":{"get-request-normal":{"invoke-id-and-priority":193,
        "cosem-attribute-descriptor":{"class-id":1,"instance-id":"0.0.96.1.2.255","attribute-id":2}}}})"));
    QCOMPARE(json(b.events.last()), normalized(R"({"get-response":{"get-response-normal":{
        "invoke-id-and-priority":193,"result":{"data-access-result":"object-undefined"}}}})"));
}

void tst_dlms_meter_peer::disconnect_answered_ua_then_dm() {
    bench b(peer_settings());
    b.link.slot_connect(1, 16, QByteArray());
    QVERIFY(b.peer.associated());
    b.link.slot_disconnect();
    QCOMPARE(json(b.events.last()), normalized(R"({"disconnected":{"frame":"UA"}})"));
    QVERIFY(!b.peer.associated());
    // A link that is already down still sends its disconnect; the peer tells the two cases apart
    // by answering DM.
    b.link.slot_disconnect();
    QCOMPARE(json(b.events.last()), normalized(R"({"disconnected":{"frame":"DM"}})"));
    QCOMPARE(b.peer.stats().disconnects, 2);
    // A new connect associates again.
    b.link.slot_reconnect();
    // The reconnect takes no arguments: the link still has the addresses and password of the first
    // connect.
    QCOMPARE(b.exchange(hex("EF06")), kIdentityReply);
}

void tst_dlms_meter_peer::error_pdus_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");
    const char* get = R"({"get-request":{"get-request-normal":{"invoke-id-and-priority":193,
        "cosem-attribute-descriptor":{"class-id":1,"instance-id":"0.0.96.1.1.255","attribute-id":2}}}})";
    const char* set = R"({"set-request":{"set-request-normal":{"invoke-id-and-priority":193,
        "cosem-attribute-descriptor":{"class-id":1,"instance-id":"0.0.96.1.1.255","attribute-id":2},
        "value":{"octet-string":"01"}}}})";
    QTest::newRow("exception on get")
        << "exception_response" << get << R"({"exception-response":{"state-error":1,"service-error":1}})";
    QTest::newRow("service error on get")
        << "service_error" << get
        << R"({"confirmed-service-error":{"confirmed-service":5,"service-error":3,"code":2}})";
    // The confirmed-service number follows the request: 6 for a Set, where the Get above has 5.
    QTest::newRow("service error on set")
        << "service_error" << set
        << R"({"confirmed-service-error":{"confirmed-service":6,"service-error":3,"code":2}})";
}

void tst_dlms_meter_peer::error_pdus() {
    QFETCH(QString, fault);
    QFETCH(QString, request);
    QFETCH(QString, answer);
    bench b(peer_settings());
    b.link.slot_connect(1, 16, QByteArray());
    dlms_meter_peer::fault f = dlms_meter_peer::fault::none;
    QVERIFY(dlms_meter_peer::fault_by_name(fault, &f));
    // The association must succeed first; only the request below is to be met with an error PDU.
    b.peer.set_fault(f);
    b.link.slot_PDU_to_device(map_of(request.toLatin1().constData()));
    // The error PDU must reach the caller as it is, not turned into an ordinary response.
    QCOMPARE(json(b.events.last()), normalized(answer.toLatin1().constData()));
}

void tst_dlms_meter_peer::long_request_data() {
    QTest::addColumn<uint>("conformance");
    QTest::addColumn<bool>("sent");
    QTest::newRow("block transfer with set offered") << 0x001E1Du << true;
    // Differs from the value above in one bit, 000800, which is block transfer with Set.
    QTest::newRow("no block transfer with set") << 0x00161Du << false;
}

void tst_dlms_meter_peer::long_request() {
    QFETCH(uint, conformance);
    QFETCH(bool, sent);
    dlms_meter_peer::settings s = peer_settings();
    s.conformance = conformance;
    bench b(s);
    b.link.slot_connect(1, 16, QByteArray());
    // Taken after the connect, so that any frame sent for the long request would change the count.
    const int frames = b.peer.stats().frames;
    const QByteArray command(600, '\x01');
    // Created before the exchange, so that the warning about a request that cannot be sent is
    // caught.
    message_capture capture;
    // A Set-Response-Last-Datablock carries no data: the meter's reply does not come back.
    QCOMPARE(b.exchange(command), QByteArray());
    if (sent) {
        QCOMPARE(b.commands.last(), command);
        // The 512-byte PDU leaves 491 for data after the 21 header bytes of the first block; the
        // other 113 fit in the second.
        QCOMPARE(b.peer.stats().blocks_received, 2);  // 491 and 113 bytes of the 604-byte value
        QCOMPARE(json(b.events.last()), normalized(R"({"set-response":{"set-response-last-datablock":{
            "invoke-id-and-priority":193,"result":"success","block-number":2}}})"));
    } else {
        // The refusal happens on our side: the peer does not see a single frame of the request.
        QCOMPARE(b.peer.stats().frames, frames);
        QVERIFY2(capture.lines().join('\n').contains("longer than the 512 the server accepts"),
                 qPrintable(capture.lines().join('\n')));
    }
    QCOMPARE(b.peer.stats().too_long, 0);
    // Whether it was sent in blocks or refused, the long request must leave the link usable.
    QCOMPARE(b.exchange(hex("EF06")), kIdentityReply);
}

void tst_dlms_meter_peer::peer_counts_faulty_client_frames_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("bad");
    QTest::addColumn<bool>("answered");  // a frame the meter took polls it: it answers

    const QByteArray llc("\xE6\xE6\x00", 3);
    // A complete Set-Request of 20 bytes with its LLC header, carrying EF06 as a two-byte octet
    // string.
    const QByteArray request = llc + hex("C101C1000100006001FEFF0200"
                                         "0902EF06");
    // Control 0x10 is an information frame with both sequence numbers 0 and the poll bit set,
    // right for the first frame after the SNRM.
    const QByteArray good = to_peer(0x10, request);
    QTest::newRow("good request") << good << 0 << true;
    QByteArray bad_fcs = good;
    // The last byte is the closing flag, so this flips a bit in the second FCS byte.
    bad_fcs[bad_fcs.size() - 2] = static_cast<char>(bad_fcs[bad_fcs.size() - 2] ^ 1);
    QTest::newRow("bad FCS") << bad_fcs << 1 << false;
    QByteArray bad_hcs = good;
    // Flag, two format bytes, two one-byte addresses and control take indexes 0 to 5, so 6 is the
    // first HCS byte.
    bad_hcs[6] = static_cast<char>(bad_hcs[6] ^ 1);
    // Cuts off the opening flag at the front and the FCS and closing flag at the end. The FCS is
    // then computed again over the changed body, so that only the HCS is wrong; otherwise this row
    // would repeat the FCS case.
    QByteArray body = bad_hcs.mid(1, bad_hcs.size() - 4);
    bad_hcs = QByteArray(1, '\x7E') + body;
    append_le16(bad_hcs, fcs_of(body));
    bad_hcs.append('\x7E');
    QTest::newRow("bad HCS") << bad_hcs << 1 << false;
    // Counted as bad and yet answered: the frame itself is in order and takes its place in the
    // sequence, only its content is unusable.
    QTest::newRow("no LLC header") << to_peer(0x10, request.mid(3)) << 1 << true;
    // HDLC addresses have one, two or four bytes. The low bit is set only in the third byte here,
    // which gives a length that does not exist.
    QTest::newRow("three-byte server address")
        << meter_frame(0x10, request, false, hex("000003"), QByteArray("\x21", 1)) << 1 << false;
    // 140 bytes in one information field. Both checksums are right, so the length alone is at
    // fault.
    QTest::newRow("information beyond the negotiated size")
        << to_peer(0x10, request + QByteArray(120, '\0')) << 1 << false;
}

void tst_dlms_meter_peer::peer_counts_faulty_client_frames() {
    QFETCH(QByteArray, frame);
    QFETCH(int, bad);
    QFETCH(bool, answered);
    // No link here: it would not produce such frames, so the test feeds the peer raw bytes and
    // collects what it sends.
    dlms_meter_peer peer(stand_in_meter, peer_settings());
    QList<QByteArray> out;
    connect(&peer, &dlms_meter_peer::signal_bytes_to_client, this, [&](const QByteArray& f) { out << f; });
    // 0x93 is SNRM with the poll bit. No AARQ follows, so the test counts answers without looking
    // into them.
    peer.slot_bytes_from_client(to_peer(0x93));
    QCOMPARE(out.size(), 1);  // UA
    peer.slot_bytes_from_client(frame);
    QCOMPARE(peer.stats().bad_frames, bad);
    QCOMPARE(out.size(), answered ? 2 : 1);
}

void tst_dlms_meter_peer::fault_names() {
    dlms_meter_peer::fault f = dlms_meter_peer::fault::none;
    QVERIFY(dlms_meter_peer::fault_by_name("reject_association", &f));
    QCOMPARE(f, dlms_meter_peer::fault::reject_association);
    QVERIFY(!dlms_meter_peer::fault_by_name("no_such_fault", &f));
    bench b(peer_settings());
    // Client 16 is normally accepted without a password, so the refusal can only come from the
    // fault. It must be set before the connect, which is when the peer decides on the association.
    b.peer.set_fault(dlms_meter_peer::fault::reject_association);
    b.link.slot_connect(1, 16, QByteArray());
    QCOMPARE(b.peer.stats().refusals, 1);
    QVERIFY(b.messages.isEmpty());
}

QTEST_GUILESS_MAIN(tst_dlms_meter_peer)
#include "tst_dlms_meter_peer.moc"
