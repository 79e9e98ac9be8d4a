/*
 * Feeds hand-built reply bytes to six reply decoders and compares the decoded fields. QTest pairs
 * each slot with the slot of the same name plus "_data": the latter fills a table of rows, and the
 * former runs once per row. The tests first compare whether a value came back with the "valid"
 * column, then return early on a refusal, so an empty optional is not dereferenced. The relay
 * decoder has no such optional and answers with an unknown state instead. The slots share no data
 * and can run in any order.
 */
#include <QTest>

#include "meter/calib_reply.h"
#include "meter/identity_reply.h"
#include "meter/measure_reply.h"
#include "meter/module_report.h"
#include "meter/radio_status_record.h"
#include "meter/relay_reply.h"
#include "reply_bytes.h"

using namespace reply_bytes;

// The test table stores its cells by meta-type, so the nested enum is registered here, at global
// scope and ahead of the addColumn and QTEST calls that use it.
Q_DECLARE_METATYPE(relay_reply::state)

// The typed replies the stations read: each decoder against byte vectors of real replies and of the
// replies it must refuse.
class tst_typed_replies : public QObject {
    Q_OBJECT

private slots:
    void identity_data() {
        // QTest checks each streamed value's type against its column, so the u and f suffixes in
        // these tables matter: a plain 0 in a uint column stops the test.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("hw");
        QTest::addColumn<QString>("sw");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("rev");
        QTest::addColumn<bool>("has_modem");
        QTest::addColumn<uint>("modem");
        QTest::newRow("with modem") << hx("EE00 1340 005B 0012D687") << true << "1.3.4.0"
                                    << "0.0.5.11" << 0x13 << 0x40 << true << 1234567u;
        QTest::newRow("three-phase, a byte more") << hx("EE00 3621 0067 00000001 FF") << true << "3.6.2.1"
                                                  << "0.0.6.7" << 0x36 << 0x21 << true << 1u;
        QTest::newRow("6 bytes, no modem") << hx("EE00 1930 0063") << true << "1.9.3.0"
                                           << "0.0.6.3" << 0x19 << 0x30 << false << 0u;
        // Three bytes follow the software version, one short of the four a modem number takes. The
        // reply stays valid and the modem counts as absent.
        QTest::newRow("9 bytes, no modem") << hx("EE00 1100 0063 00AABB") << true << "1.1.0.0"
                                           << "0.0.6.3" << 0x11 << 0x00 << false << 0u;
        // With the top bit set the whole number becomes 0, not the 1 left after masking that bit,
        // while has_modem stays true. The next row holds the largest number that passes,
        // 0x7FFFFFFF.
        QTest::newRow("top bit reads as 0") << hx("EE00 1340 005B 80000001") << true << "1.3.4.0"
                                            << "0.0.5.11" << 0x13 << 0x40 << true << 0u;
        QTest::newRow("largest modem") << hx("EE00 1931 005B 7FFFFFFF") << true << "1.9.3.1"
                                       << "0.0.5.11" << 0x19 << 0x31 << true << 2147483647u;
        QTest::newRow("5 bytes") << hx("EE00 1340 00") << false << ""
                                 << "" << 0 << 0 << false << 0u;
        QTest::newRow("serial number") << hx("EE01 0012D687") << false << ""
                                       << "" << 0 << 0 << false << 0u;
        QTest::newRow("other header") << hx("EF06 1340 005B 0012D687") << false << ""
                                      << "" << 0 << 0 << false << 0u;
        QTest::newRow("empty") << QByteArray() << false << ""
                               << "" << 0 << 0 << false << 0u;
    }
    void identity() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, valid);
        const std::optional<identity_reply> id = identity_reply::decode(reply);
        QCOMPARE(id.has_value(), valid);
        if (!id) {
            return;
        }
        QTEST(id->hw_version, "hw");
        QTEST(id->sw_version, "sw");
        QTEST(id->hw_code, "code");
        QTEST(id->hw_rev, "rev");
        QTEST(id->has_modem, "has_modem");
        // The cast gives QTEST the exact type of the "modem" column, which it needs to fetch the
        // expected value.
        QTEST(uint(id->modem), "modem");
    }

    void measurement_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("frame");
        QTest::addColumn<float>("ua");
        QTest::addColumn<float>("ia");
        QTest::addColumn<float>("pa");
        // Voltage and current arrive in thousandths, so 230100 reads as 230.1 and 5250 as 5.25.
        // Power is taken whole: -1500 in the next row stays -1500.
        QTest::newRow("voltage and current")
            << values_reply(5, rec("A078", 230100) + rec("9F79", 5250), 9, 77) << true << 5 << 230.1f << 5.25f
            << 0.0f;
        // A voltage or current that is not reported reads as -1, but a power that is not reported
        // reads as 0, so it cannot be told from a measured zero.
        QTest::newRow("power only: stand-ins")
            << values_reply(6, rec("9578", -1500)) << true << 6 << -1.0f << -1.0f << -1500.0f;
        // The voltage record before the cut one is complete, yet the whole reply is refused. No
        // partial set of values comes out.
        QTest::newRow("cut last value")
            << values_reply(1, rec("A078", 230000) + hx("9F79 0000")) << false << 0 << 0.0f << 0.0f << 0.0f;
        QTest::newRow("header only") << values_reply(1, QByteArray()) << false << 0 << 0.0f << 0.0f << 0.0f;
        QTest::newRow("too short") << hx("400101") << false << 0 << 0.0f << 0.0f << 0.0f;
        QTest::newRow("identity") << hx("EE00 1340 005B 0012D687") << false << 0 << 0.0f << 0.0f << 0.0f;
    }
    void measurement() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, valid);
        const std::optional<measure_reply> m = measure_reply::decode(reply);
        QCOMPARE(m.has_value(), valid);
        if (!m) {
            return;
        }
        QTEST(m->frame_index, "frame");
        QTEST(m->values.UA, "ua");
        QTEST(m->values.IA, "ia");
        QTEST(m->values.PA, "pa");
        // Neither valid row reports F or QC, so their defaults are fixed here rather than given
        // columns. A new row that carries either value needs these two checks changed.
        QCOMPARE(m->values.F, -1.0f);
        QCOMPARE(m->values.QC, 0.0f);
    }

    void measurement_timestamp() {
        // The time has its top bit set, so a decoder that passed it through a signed or narrower
        // type would be caught.
        const std::optional<measure_reply> m =
            measure_reply::decode(values_reply(2, rec("A078", 1), 3, 0xA1B2C3D4));
        QVERIFY(m);
        QCOMPARE(m->timestamp, 0xA1B2C3D4u);
    }

    void calibration_record_data() {
        // An entry is 17 bytes: the channel number, then four little-endian 32-bit coefficients.
        // The valid rows below are built from these entries behind the two command bytes.
        const QByteArray c0 = hx("00") + le32(0x0050EA4A) + le32(2) + le32(3) + le32(4);
        const QByteArray c1 = hx("01") + le32(10) + le32(20) + le32(30) + le32(40);
        const QByteArray c2 = hx("02") + le32(5) + le32(6) + le32(7) + le32(8);
        const QByteArray c16 = hx("10") + le32(1) + le32(1) + le32(1) + le32(1);
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QList<int>>("numbers");
        QTest::newRow("no channels") << hx("EF09") << true << QList<int>{};
        QTest::newRow("two channels") << hx("EF09") + c0 + c1 << true << QList<int>{0, 1};
        // Entries arrive as 2, 0x10, 0 and must come out as 0, 2: the flagged one is dropped and
        // the rest are sorted by number.
        QTest::newRow("bit 0x10 left out, numeric order")
            << hx("EF09") + c2 + c16 + c0 << true << QList<int>{0, 2};
        // The second entry has 16 of its 17 bytes. Unlike a cut measurement, this does not refuse
        // the reply: channel 0 survives and only the tail is lost.
        QTest::newRow("cut entry left out") << hx("EF09") + c0 + c1.left(16) << true << QList<int>{0};
        QTest::newRow("other command") << hx("EF0A") + c0 << false << QList<int>{};
        QTest::newRow("one byte") << hx("EF") << false << QList<int>{};
        QTest::newRow("empty") << QByteArray() << false << QList<int>{};
    }
    void calibration_record() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, valid);
        QFETCH(QList<int>, numbers);
        const std::optional<calib_reply> c = calib_reply::decode(reply);
        QCOMPARE(c.has_value(), valid);
        if (!c) {
            return;
        }
        // The raw bytes and their upper-case hex keep the entire reply, including flagged or cut
        // entries that the channel list leaves out.
        QCOMPARE(c->bytes, reply);
        QCOMPARE(c->hex, reply.toHex().toUpper());
        QList<int> got;
        for (const calib_reply::channel& ch : c->channels) {
            got << ch.number;
            // The table is keyed by the channel number as decimal text. A missing row would read
            // as zeros and fail against the nonzero coefficients used here.
            const QVariantMap row = c->table.value(QString::number(ch.number)).toMap();
            QCOMPARE(row.value("i").toUInt(), ch.i);
            QCOMPARE(row.value("v").toUInt(), ch.v);
            QCOMPARE(row.value("w").toUInt(), ch.w);
            QCOMPARE(row.value("var").toUInt(), ch.var);
        }
        QCOMPARE(got, numbers);
        // The loop only looks up channels found in the list, so the size check is what catches an
        // extra table row.
        QCOMPARE(c->table.size(), numbers.size());
    }

    void calibration_record_coefficients() {
        // The data-driven test only compares list with table, so both could be wrong alike. Four
        // different literals pin the field order and byte order here: 0A000000 must read as 10.
        const std::optional<calib_reply> c =
            calib_reply::decode(hx("EF09 01 0A000000 14000000 1E000000 28000000"));
        QVERIFY(c);
        QCOMPARE(c->channels.size(), 1);
        const calib_reply::channel& ch = c->channels.first();
        QCOMPARE(ch.number, 1);
        QCOMPARE(ch.i, 10u);
        QCOMPARE(ch.v, 20u);
        QCOMPARE(ch.w, 30u);
        QCOMPARE(ch.var, 40u);
    }

    void relay_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<relay_reply::state>("state");
        QTest::newRow("closed") << hx("ED4060030A031101") << relay_reply::state::closed;
        QTest::newRow("open") << hx("ED4060030A031102") << relay_reply::state::open;
        QTest::newRow("other value") << hx("ED4060030A031100") << relay_reply::state::unknown;
        // The state byte is still 01, as in the closed reply, but one extra byte makes the state
        // unknown.
        QTest::newRow("a byte more") << hx("ED4060030A03110100") << relay_reply::state::unknown;
        QTest::newRow("register only") << hx("ED4060030A03") << relay_reply::state::unknown;
        QTest::newRow("other register") << hx("ED4060030A041101") << relay_reply::state::unknown;
        QTest::newRow("empty") << QByteArray() << relay_reply::state::unknown;
    }
    void relay() {
        QFETCH(QByteArray, reply);
        QTEST(relay_reply::decode(reply), "state");
        // The hex entry point must agree with the binary one on each row, including the empty
        // reply.
        QTEST(relay_reply::decode_hex(reply.toHex().toUpper()), "state");
    }

    void module_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        // Lengths are given by hand: three leading bytes plus seven of text make 10. When adding
        // rows, note that a hex escape swallows any hex digits that follow it, so text starting
        // with such a character needs a split literal.
        QTest::newRow("type 2G") << QByteArray("\xEF\x46\x02SIM800C", 10) << true << 2 << "SIM800C";
        QTest::newRow("state configured") << QByteArray("\xEF\x47\x07online", 9) << true << 7 << "online";
        QTest::newRow("one byte of text") << QByteArray("\xEF\x47\x06x", 4) << true << 6 << "x";
        // 0xC8 must be read as unsigned: through a signed char it would give -56 instead of 200.
        QTest::newRow("index above 127") << QByteArray("\xEF\x46\xC8y", 4) << true << 200 << "y";
        QTest::newRow("UTF-8 text") << QByteArray("\xEF\x46\x05\xD0\x9C\xD0\xBE\xD0\xB4", 9) << true << 5
                                    << QString::fromUtf8("Мод");
        QTest::newRow("number, no text") << QByteArray("\xEF\x46\x02", 3) << false << 0 << "";
        QTest::newRow("empty") << QByteArray() << false << 0 << "";
    }
    void module() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, valid);
        const std::optional<module_report> r = module_report::decode(reply);
        QCOMPARE(r.has_value(), valid);
        // Only acceptance is compared for the hex form; the index and text below come from the
        // binary decode.
        QCOMPARE(module_report::decode_hex(reply.toHex().toUpper()).has_value(), valid);
        if (!r) {
            return;
        }
        QTEST(r->index, "index");
        QTEST(r->text, "text");
    }

    void radio_data() {
        QByteArray body(52, '\0');
        // Bytes 40 to 43 hold the downlink time, lowest byte first, giving 0x12345678. The rest of
        // the 52-byte body is zero.
        body[40] = char(0x78);
        body[41] = char(0x56);
        body[42] = char(0x34);
        body[43] = char(0x12);
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<uint>("downlink");
        QTest::newRow("whole record") << hx("EF4A34") + body << true << 0x12345678u;
        // The count 0x28 is 40, so the counted part ends just before the time at offset 40. The
        // time reads as 0 although its bytes are present in the reply.
        QTest::newRow("count short of the time") << hx("EF4A28") + body << true << 0u;
        QTest::newRow("count only") << hx("EF4A00") << true << 0u;
        QTest::newRow("no count") << hx("EF4A") << false << 0u;
        QTest::newRow("other command") << hx("EF4B34") + body << false << 0u;
        QTest::newRow("empty") << QByteArray() << false << 0u;
    }
    void radio() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, valid);
        const std::optional<radio_status_record> r = radio_status_record::decode(reply);
        QCOMPARE(r.has_value(), valid);
        // Where it refuses, the zero record of fromByteArray stands.
        const radio_status_record old = fromByteArray(reply);
        // A default record replaces a refused decode, so one comparison covers both outcomes and
        // holds the two decoding functions to the same bytes.
        QCOMPARE(r.value_or(radio_status_record()).bytes, old.bytes);
        QTEST(uint(r.value_or(radio_status_record()).last_downlink_time()), "downlink");
    }
};

// The decoders are called directly, so the generated main creates no application object. A test
// added here that needs an event loop would need a different main macro.
QTEST_APPLESS_MAIN(tst_typed_replies)
#include "tst_typed_replies.moc"
