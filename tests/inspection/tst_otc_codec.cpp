/*
 * Checks byte-level encoding and decoding with fixed inputs, without a meter, a station or an
 * event loop. Qt Test runs each test slot once per row of the slot with the same name plus
 * "_data", and QFETCH looks the columns up by name, so a renamed column must change in both. The
 * rows share no state, and their order does not matter.
 */
#include <QTest>

#include "inspection/otc_sequence.h"
#include "meter/meter_commands.h"

// The pure pieces of the inspection: the typed value of a telesignal reply, the module replies, the
// archive read at an offset and the module commands.
class tst_otc_codec : public QObject {
    Q_OBJECT

private slots:
    void typed_value_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("has");
        QTest::addColumn<uint>("value");
        // After the four bytes EDE03802 comes a type tag, here 06, then the value with its high
        // byte first.
        QTest::newRow("double-long-unsigned")
            << QByteArray::fromHex("EDE0380206A1B2C3D4") << true << 0xA1B2C3D4u;
        QTest::newRow("double-long, not sign-extended")
            << QByteArray::fromHex("EDE0380205FFFFFFFE") << true << 0xFFFFFFFEu;
        QTest::newRow("unsigned") << QByteArray::fromHex("EDE0380211FE") << true << 0xFEu;
        // The sign bit is not extended: 80 gives 0x80, not 0xFFFFFF80.
        QTest::newRow("integer") << QByteArray::fromHex("EDE038020F80") << true << 0x80u;
        QTest::newRow("long-unsigned") << QByteArray::fromHex("EDE03802120102") << true << 0x0102u;
        QTest::newRow("long") << QByteArray::fromHex("EDE03802108001") << true << 0x8001u;
        // An unhandled tag still returns true with value 0, so the return value alone does not
        // tell it from a real zero.
        QTest::newRow("other tag") << QByteArray::fromHex("EDE038020901") << true << 0u;
        // Tag 06 takes four bytes; the single 01 stays the highest one, giving 0x01000000 and not
        // 1.
        QTest::newRow("short value counts missing bytes as 0")
            << QByteArray::fromHex("EDE038020601") << true << 0x01000000u;
        QTest::newRow("nothing after the address") << QByteArray::fromHex("EDE03802") << false << 0u;
        QTest::newRow("empty") << QByteArray() << false << 0u;
    }
    void typed_value() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, has);
        QFETCH(uint, value);
        uint32_t v = 12345;
        QCOMPARE(otc_sequence::typed_value(reply, &v), has);
        // With a false result the output is not compared, so the 0 in those rows promises nothing.
        if (has) {
            QCOMPARE(uint(v), value);
        }
    }

    void module_reply_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("has");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        // The third byte is the index and the text starts at the fourth: 3 + 7 bytes make the
        // length 10.
        QTest::newRow("type with text") << QByteArray("\xEF\x46\x05SIM7600", 10) << true << 5 << "SIM7600";
        QTest::newRow("UTF-8 text") << QByteArray("\xEF\x47\x07\xD0\xBE\xD0\xBA", 7) << true << 7 << "ок";
        QTest::newRow("three bytes carry nothing") << QByteArray("\xEF\x46\x05", 3) << false << 0 << "";
        QTest::newRow("empty") << QByteArray() << false << 0 << "";
    }
    void module_reply() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, has);
        QFETCH(int, index);
        QFETCH(QString, text);
        int i = -1;
        QString t;
        QCOMPARE(otc_sequence::module_reply(reply, &i, &t), has);
        if (has) {
            QCOMPARE(i, index);
            QCOMPARE(t, text);
        }
    }

    void archive_read_at_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("0") << 0 << QByteArray("EF10040000");
        QTest::newRow("1") << 1 << QByteArray("EF10040010");
        QTest::newRow("0x123") << 0x123 << QByteArray("EF10041230");
        // The position is shifted left by four bits within 16: 0x1001 becomes 0x10010, cut to
        // 0010, the same command as for 1.
        QTest::newRow("truncated to 16 bits") << 0x1001 << QByteArray("EF10040010");
    }
    void archive_read_at() {
        QFETCH(int, head);
        QFETCH(QByteArray, command);
        QCOMPARE(meter_commands::inspection::archive_read_at(quint16(head)), command);
    }

    void module_commands_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("apn");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("2G: login before password")
            << "2G"
            << "ab" << QByteArray::fromHex("EF4602226162222C2275222C22702200");
        // Here each quoted field, the last included, ends with a line feed (0A) where 2G puts
        // commas between fields; both end with 00.
        QTest::newRow("4G: password before login")
            << "4G"
            << "ab" << QByteArray::fromHex("EF4605226162220A2270222C2275220A00");
        QTest::newRow("NB-IOT: the 4G layout, type 07")
            << "NB-IOT"
            << "ab" << QByteArray::fromHex("EF4607226162220A2270222C2275220A00");
        // The letter becomes the single byte 3F, not its two UTF-8 bytes.
        QTest::newRow("outside Latin-1 is a question mark")
            << "2G" << QString::fromUtf8("щ") << QByteArray::fromHex("EF4602223F222C2275222C22702200");
        QTest::newRow("other type: none") << "RS485"
                                          << "ab" << QByteArray();
    }
    void module_commands() {
        QFETCH(QString, type);
        QFETCH(QString, apn);
        QFETCH(QByteArray, bytes);
        const QByteArray text = meter_commands::inspection::module_settings_any(
            type, apn, QStringLiteral("u"), QStringLiteral("p"));
        // The builder returns hex text, so decoding it first leaves the case of the digits
        // unchecked.
        QCOMPARE(QByteArray::fromHex(text), bytes);
        // Independent of the row. The flags 1, 0, 1 give 05, binary 101, which reads the same from
        // either end and so does not pin the flag order.
        QCOMPARE(meter_commands::module_mode(1, 0, 1), QByteArray("EF4800000005"));
    }
};

QTEST_GUILESS_MAIN(tst_otc_codec)
#include "tst_otc_codec.moc"
