/*
 * Feeds raw reply bytes to device_calib::parse and checks both the map it returns and what the
 * object keeps. Identity replies set the versions and, when long enough, the modem number. A
 * changed modem number clears the state of the previous meter, while the same number or none
 * leaves it in place. The remaining tests cover the serial reply, replies reduced to header and
 * payload, and the empty reply.
 */
#include <QTest>

#include "meter/device_calib.h"
#include "meter/reply_parser.h"
#include "reply_bytes.h"

using namespace reply_bytes;

// Identity replies (0xEE), the reply kinds that only carry "payload" and "header", and empty replies.
class tst_reply_identity : public QObject {
    Q_OBJECT

private:
    // A meter object that has been identified and prepared by a station.
    static void prepare(device_calib& dev, const QByteArray& identity) {
        // Must come first: the modem number goes from 0 to a new value here, which clears the
        // flags and values set below.
        dev.parse(identity);
        dev.is_reference = true;
        dev.is_ready = true;
        // Taking a new modem number raises this flag, so it is lowered by hand to look like a
        // meter already dealt with.
        dev.identity_pending = false;
        // Leaves one counted frame, number 1, and a nonzero value, so that the tests can tell kept
        // state from cleared state.
        dev.parse(values_reply(1, rec("A078", 230000)));
    }

private slots:
    void versions_and_modem_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("hw");
        QTest::addColumn<QString>("sw");
        QTest::addColumn<int>("hw_code");
        QTest::addColumn<int>("hw_rev");
        QTest::addColumn<QVariant>("modem");
        QTest::newRow("with modem") << hx("EE00 1340 005B 0012D687") << "1.3.4.0"
                                    << "0.0.5.11" << 0x13 << 0x40 << QVariant(1234567u);
        // The eleventh byte, FF, has no effect on the result.
        QTest::newRow("three-phase") << hx("EE00 3621 0067 00000001 FF") << "3.6.2.1"
                                     << "0.0.6.7" << 0x36 << 0x21 << QVariant(1u);
        QTest::newRow("6 bytes") << hx("EE00 1340 005B") << "1.3.4.0"
                                 << "0.0.5.11" << 0x13 << 0x40 << QVariant();
        // Three of the four modem bytes are not enough: the key is left out instead of holding a
        // partial number.
        QTest::newRow("9 bytes") << hx("EE00 1100 0063 00AABB") << "1.1.0.0"
                                 << "0.0.6.3" << 0x11 << 0x00 << QVariant();
        // The key is present with value 0, unlike the two rows above, where it is missing.
        QTest::newRow("top bit reads as 0") << hx("EE00 1340 005B 80000001") << "1.3.4.0"
                                            << "0.0.5.11" << 0x13 << 0x40 << QVariant(0u);
    }
    void versions_and_modem() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, hw);
        QFETCH(QString, sw);
        QFETCH(int, hw_code);
        QFETCH(int, hw_rev);
        QFETCH(QVariant, modem);
        device_calib dev;
        const QVariantMap m = dev.parse(reply);
        QCOMPARE(m.value("setting").toString(), QString("version"));
        const QVariantMap data = m.value("data").toMap();
        QCOMPARE(data.value("hw").toString(), hw);
        QCOMPARE(data.value("sw").toString(), sw);
        QCOMPARE(data.contains("modem"), modem.isValid());
        if (modem.isValid()) {
            QCOMPARE(data.value("modem").toUInt(), modem.toUInt());
        }
        QCOMPARE(dev.id().hw_version, hw);
        QCOMPARE(dev.id().sw_version, sw);
        QCOMPARE(dev.id().hw_code, hw_code);
        QCOMPARE(dev.id().hw_rev, hw_rev);
        // A fresh object has modem 0, and a reply without the number leaves it so.
        QCOMPARE(dev.id().modem, modem.isValid() ? modem.toUInt() : 0u);
        QCOMPARE(dev.last_decoded(), m);
    }

    void same_modem_keeps_the_meter() {
        device_calib dev;
        prepare(dev, hx("EE00 1340 005B 0012D687"));
        dev.parse(hx("EE00 1341 005C 0012D687"));
        QCOMPARE(dev.id().modem, 1234567u);
        QVERIFY(dev.is_reference);
        QVERIFY(dev.is_ready);
        QVERIFY(!dev.identity_pending);
        // Frame 1 from prepare() is still counted, so the values were not reset either.
        QCOMPARE(dev.counted_frames(), QList<int>{1});
        // The versions of the new reply are taken all the same.
        QCOMPARE(dev.id().hw_version, QString("1.3.4.1"));
        QCOMPARE(dev.id().sw_version, QString("0.0.5.12"));
        QCOMPARE(dev.id().hw_rev, 0x41);
    }

    void new_modem_clears_the_meter() {
        device_calib dev;
        prepare(dev, hx("EE00 1340 005B 0012D687"));
        // 0x0012D688 is 1234568, one more than before; any difference counts as another meter.
        dev.parse(hx("EE00 3621 0067 0012D688"));
        QCOMPARE(dev.id().modem, 1234568u);
        QVERIFY(!dev.is_reference);
        QVERIFY(!dev.is_ready);
        QVERIFY(dev.identity_pending);
        QVERIFY(dev.counted_frames().isEmpty());
        QCOMPARE(dev.measurements().UA, 0.0f);
        // The versions come from the same reply that caused the clearing, so they must be stored
        // in a way that survives it.
        QCOMPARE(dev.id().hw_version, QString("3.6.2.1"));
        QCOMPARE(dev.id().sw_version, QString("0.0.6.7"));
        QCOMPARE(dev.id().hw_code, 0x36);
        QCOMPARE(dev.id().hw_rev, 0x21);
    }

    void identity_without_modem_keeps_the_meter() {
        device_calib dev;
        prepare(dev, hx("EE00 1340 005B 0012D687"));
        // Nine bytes, so no modem number. Reading it as 0 or as a partial number would look like a
        // new meter and clear this one.
        dev.parse(hx("EE00 1940 0063 0012D6"));
        QCOMPARE(dev.id().modem, 1234567u);
        QVERIFY(dev.is_ready);
        QVERIFY(!dev.identity_pending);
        QCOMPARE(dev.id().hw_code, 0x19);
    }

    void serial_number() {
        device_calib dev;
        const QVariantMap m = dev.parse(hx("EE01 ABCDEF0123"));
        QCOMPARE(m.value("setting").toString(), QString("sn"));
        // The data is the rest of the reply after the two leading bytes, as lower-case hex,
        // whereas payload is upper case.
        QCOMPARE(m.value("data").toByteArray(), QByteArray("abcdef0123"));
        QCOMPARE(dev.id().modem, 0u);
        QVERIFY(dev.id().hw_version.isNull());
    }

    void header_only_replies_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("unknown header") << hx("ED4060030A031101");
        QTest::newRow("one byte") << hx("12");
        // One byte short of the six that hold both versions, so nothing is taken from it.
        QTest::newRow("identity 5 bytes") << hx("EE00 1340 00");
        QTest::newRow("identity 2 bytes") << hx("EE00");
        // Long enough for a full identity, so it is the sub-code alone that keeps it from being
        // decoded.
        QTest::newRow("identity unknown sub-code") << hx("EE02 1340 005B 0012D687");
        QTest::newRow("EF alone") << hx("EF");
        QTest::newRow("EF unknown sub-code") << hx("EF413C007900");
        QTest::newRow("EF0F 14 bytes") << hx("EF0F 01 02030405 06070809 0A0B0C");
        QTest::newRow("EF0F 2 bytes") << hx("EF0F");
    }
    void header_only_replies() {
        QFETCH(QByteArray, reply);
        device_calib dev;
        const QVariantMap m = dev.parse(reply);
        // QVariantMap keeps its keys sorted, so the order of this list is fixed.
        QCOMPARE(m.keys(), (QStringList{"header", "payload"}));
        // char may be signed, and without the cast 0xEE would compare as -18 instead of 238.
        QCOMPARE(m.value("header").toInt(), int{static_cast<uint8_t>(reply[0])});
        QCOMPARE(m.value("payload").toByteArray(), reply.toHex().toUpper());
        QCOMPARE(dev.last_decoded(), m);
        QCOMPARE(dev.id().modem, 0u);
        QVERIFY(dev.id().hw_version.isNull());
    }

    void empty_reply_keeps_previous() {
        device_calib dev;
        const QVariantMap before = dev.parse(hx("EE01 01"));
        const QVariantMap m = dev.parse(QByteArray());
        // The error is the only entry, and the line below shows that it does not replace the last
        // decoded reply.
        QCOMPARE(m, (QVariantMap{{"error", "no header"}}));
        QCOMPARE(dev.last_decoded(), before);
    }

    void version_text_nibbles() {
        QCOMPARE(reply_parser::version_text(0x13, 0x40), QString("1.3.4.0"));
        QCOMPARE(reply_parser::version_text(0x00, 0x5B), QString("0.0.5.11"));
        // Nibbles are written in decimal, so a part can have two digits: FF A0 gives 15, 15, 10
        // and 0.
        QCOMPARE(reply_parser::version_text(0xFF, 0xA0), QString("15.15.10.0"));
    }
};

QTEST_GUILESS_MAIN(tst_reply_identity)
#include "tst_reply_identity.moc"
