/*
 * Checks how 0x40 replies turn into a map of values and how device_calib adds them up. A reply is
 * a 7-byte header followed by records of a code and a 32-bit value; values_reply and rec build
 * both. Each good frame is added to the running measurements and its index is noted, so that a
 * repeated frame is not added twice; use_count_d then turns the sums into averages. Replies with a
 * bad tail or without values are checked for what they must leave untouched: the sums, the noted
 * indexes or the last decoded map.
 */
#include <QTest>

#include "meter/device_calib.h"
#include "meter/reply_parser.h"
#include "reply_bytes.h"

using namespace reply_bytes;

Q_DECLARE_METATYPE(measure_set)

// Instantaneous-value replies (header 0x40) and the measurement set they feed.
class tst_reply_values : public QObject {
    Q_OBJECT

private slots:
    void header_fields() {
        device_calib dev;
        const QVariantMap m = dev.parse(values_reply(5, rec("A078", 230000), 9, 0x01020304));
        QCOMPARE(m.value("header").toInt(), 0x40);
        QCOMPARE(m.value("index_send").toInt(), 5);
        QCOMPARE(m.value("index_head").toInt(), 9);
        QCOMPARE(m.value("timestamp").toUInt(), 0x01020304u);
        // The payload is the whole reply in hex: 40, index 05, head 09, the time, code A078 and
        // 00038270, which is 230000.
        QCOMPARE(m.value("payload").toByteArray(), QByteArray("40050901020304A07800038270"));
        QVERIFY(!m.contains("error"));
        QCOMPARE(dev.last_decoded(), m);
    }

    void value_scaling_data() {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("key");
        QTest::addColumn<double>("value");
        // D = 7: signed; C mod 20 above 4 means thousandths.
        QTest::newRow("UA 2-byte") << rec("A078", 230123) << "0100200700FF" << 230.123;
        QTest::newRow("UA negative") << rec("A078", -5000) << "0100200700FF" << -5.0;
        QTest::newRow("IA 9F79") << rec("9F79", 5250) << "01001F0701FF" << 5.25;
        QTest::newRow("F 8E78") << rec("8E78", 50010) << "01000E0700FF" << 50.01;
        // 25 mod 20 is 5 and 24 mod 20 is 4, so this row and the next sit on the two sides of the
        // scaling limit: 25000 becomes 25.0 while 24000 stays.
        QTest::newRow("C 25 scaled") << rec("9978", 25000) << "0100190700FF" << 25.0;
        QTest::newRow("C 24 as is") << rec("9878", 24000) << "0100180700FF" << 24000.0;
        QTest::newRow("PA as is") << rec("9578", -1500) << "0100150700FF" << -1500.0;
        QTest::newRow("QA as is") << rec("9778", -800) << "0100170700FF" << -800.0;
        QTest::newRow("angle 4-byte") << rec("4851070A", 120000) << "010051070AFF" << 120000.0;
        // D other than 7: unsigned thousandths.
        QTest::newRow("energy unsigned") << rec("8188", -1) << "0100010800FF" << 4294967.295;
        // The full code is used as it came, so its last byte stays 00 and is not replaced by FF. D
        // is 8, hence 1234 / 1000.
        QTest::newRow("6-byte form") << rec("010001080000", 1234) << "010001080000" << 1.234;
    }
    void value_scaling() {
        QFETCH(QByteArray, record);
        QFETCH(QString, key);
        QFETCH(double, value);
        const QVariantMap data = reply_parser::decode(values_reply(1, record)).map.value("data").toMap();
        QCOMPARE(data.keys(), QStringList{key});
        // QCOMPARE compares doubles with a relative tolerance, so the division by 1000 need not be
        // exact to the last bit.
        QCOMPARE(data.value(key).toDouble(), value);
    }

    void measurement_set_fields() {
        // Every source with its own value; angles come in thousandths of a degree.
        const QByteArray records =
            rec("A078", 230100) + rec("B478", 231200) + rec("C878", 232300) + rec("9F79", 5100) +
            rec("B379", 5200) + rec("C779", 5300) + rec("DB78", 100) + rec("8E78", 50000) +
            rec("4851070A", 120500) + rec("48510715", 240250) + rec("9578", 1100) + rec("A978", 1200) +
            rec("BD78", 1300) + rec("9778", -410) + rec("AB78", -420) + rec("BF78", -430);
        device_calib dev;
        dev.parse(values_reply(3, records));
        // Listed in index order, which here is also the order of the records.
        const float want[measure_set::count] = {230.1f, 231.2f,  232.3f, 5.1f, 5.2f, 5.3f, 0.1f, 50.0f,
                                                120.5f, 240.25f, 1100,   1200, 1300, -410, -420, -430};
        for (int i = 0; i < measure_set::count; ++i) {
            // qFuzzyCompare is relative and does not work against 0, so no expected value here may
            // be zero.
            QVERIFY2(qFuzzyCompare(dev.measurements()[i], want[i]), qPrintable(QString::number(i)));
        }
        // The named members must reach the same storage as the index: these are elements 0, 9 and
        // 15.
        QCOMPARE(dev.measurements().UA, 230.1f);
        QCOMPARE(dev.measurements().A32, 240.25f);
        QCOMPARE(dev.measurements().QC, -430.0f);
        QCOMPARE(dev.counted_frames(), QList<int>{3});
    }

    void measurement_set_missing_values() {
        device_calib dev;
        dev.parse(values_reply(1, rec("A078", 220000)));
        QCOMPARE(dev.measurements().UA, 220.0f);
        // Elements 1 to 9 fall back to -1 and elements 10 to 15 to 0. A first frame is added to
        // zeros, so its defaults can be read back directly.
        for (int i = 1; i < 10; ++i) {
            QCOMPARE(dev.measurements()[i], -1.0f);
        }
        for (int i = 10; i < measure_set::count; ++i) {
            QCOMPARE(dev.measurements()[i], 0.0f);
        }
    }

    // Follows the sums through a whole cycle. Frame 5 is parsed twice but added once: UA is 230.
    // Frame 6 makes it 230 + 220 = 450, and use_count_d divides by the two noted indexes: 225 for
    // UA and (5 + 3) / 2 = 4 for IA. It also empties the list of indexes.
    void frame_index_counted_once() {
        device_calib dev;
        const QByteArray frame5 = values_reply(5, rec("A078", 230000) + rec("9F79", 5000));
        dev.parse(frame5);
        dev.parse(frame5);
        QCOMPARE(dev.counted_frames(), QList<int>{5});
        QCOMPARE(dev.measurements().UA, 230.0f);
        dev.parse(values_reply(6, rec("A078", 220000) + rec("9F79", 3000)));
        QCOMPARE(dev.counted_frames(), (QList<int>{5, 6}));
        QCOMPARE(dev.measurements().UA, 450.0f);
        dev.use_count_d();
        QCOMPARE(dev.measurements().UA, 225.0f);
        QCOMPARE(dev.measurements().IA, 4.0f);
        QVERIFY(dev.counted_frames().isEmpty());
        // The list is empty now: a second call changes nothing.
        dev.use_count_d();
        QCOMPARE(dev.measurements().UA, 225.0f);
        // After use_count_d the same frame index counts again.
        dev.clear_d();
        dev.parse(frame5);
        // 230 and not 225 + 230: clear_d has put the sums back to zero.
        QCOMPARE(dev.measurements().UA, 230.0f);
    }

    void not_null_tail_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("values");
        const QByteArray two = rec("A078", 230000) + rec("9F79", 5000);
        QTest::newRow("last value lacks a byte") << values_reply(1, two + rec("8E78", 50000).left(5)) << 2;
        QTest::newRow("one spare byte") << values_reply(1, two + hx("00")) << 2;
        // The shortest record is 6 bytes, a 2-byte code and its value, so five spare bytes cannot
        // be one.
        QTest::newRow("five spare bytes") << values_reply(1, two + hx("0102030405")) << 2;
        QTest::newRow("6-byte code, value cut") << values_reply(1, two + rec("010001080000", 1).left(9)) << 2;
    }
    void not_null_tail() {
        QFETCH(QByteArray, reply);
        QFETCH(int, values);
        device_calib dev;
        const QVariantMap m = dev.parse(reply);
        // Values read before the tail stay in the map, but the frame is not added to the sums and
        // its index is not noted, so a good copy of the same frame can still count.
        QCOMPARE(m.value("error").toString(), QString("not null tail"));
        QCOMPARE(m.value("data").toMap().size(), values);
        QCOMPARE(m.value("data").toMap().value("0100200700FF").toDouble(), 230.0);
        QVERIFY(dev.counted_frames().isEmpty());
        QCOMPARE(dev.measurements().UA, 0.0f);
        // A map with an error still replaces the last decoded one, unlike the replies without
        // values below.
        QCOMPARE(dev.last_decoded(), m);
    }

    void without_values_keeps_previous_data() {
        QTest::addColumn<QByteArray>("reply");
        // The header takes 7 bytes, so 0 to 5 bytes of the 6-byte record are left and no value can
        // be read.
        for (int n = 7; n <= 12; ++n) {
            QTest::addRow("%d bytes", n) << values_reply(1, hx("A07800038270")).left(n);
        }
        QTest::newRow("first value cut") << values_reply(1, rec("A078", 1).left(5));
        QTest::newRow("6-byte code, value cut") << values_reply(1, rec("010001080000", 1).left(9));
    }
    void without_values_keeps_previous() {
        QFETCH(QByteArray, reply);
        device_calib dev;
        // Frame 2 goes in first so that there is something to lose. The replies under test carry
        // index 1, so a wrongly counted one would appear in the list.
        const QVariantMap before = dev.parse(values_reply(2, rec("A078", 230000)));
        // The result is an empty map, without an "error" key, and it must not overwrite the last
        // decoded one.
        QVERIFY(dev.parse(reply).isEmpty());
        QCOMPARE(dev.last_decoded(), before);
        QCOMPARE(dev.counted_frames(), QList<int>{2});
    }

    void no_header_data_data() {
        QTest::addColumn<int>("n");
        for (int n = 1; n <= 6; ++n) {
            QTest::addRow("%d bytes", n) << n;
        }
    }
    void no_header_data() {
        QFETCH(int, n);
        device_calib dev;
        const QVariantMap m = dev.parse(values_reply(1, rec("A078", 1)).left(n));
        QCOMPARE(m.value("error").toString(), QString("no header data"));
        QVERIFY(!m.contains("index_send"));
        QCOMPARE(dev.last_decoded(), m);
    }
};

QTEST_GUILESS_MAIN(tst_reply_values)
#include "tst_reply_values.moc"
