// The measurement set of an instantaneous-value reply against the rule it follows: each of the 16
// quantities is the value its key has in the decoded map (a number that came twice keeps the last one),
// as a float, over its divisor; missing ones take their default. The set is filled while the records are
// read, so the replies here are the ones where that could go wrong.
#include <QTest>

#include "meter/reply_parser.h"
#include "reply_bytes.h"

using namespace reply_bytes;

namespace {

// Rows are matched by position: row i describes element i of the set. The key is the six code
// bytes written as twelve upper-case hex digits, the form the map uses.
struct source {
    const char* key;
    float if_missing;
    float divisor;
};
// A row left out would shift the ones after it and leave the last key null, so order and count
// must follow measure_set. The two rows with divisor 1000 are angles: 120500 in the map becomes
// 120.5 in the set.
const source sources[measure_set::count] = {
    {"0100200700FF", -1, 1},    {"0100340700FF", -1, 1},    {"0100480700FF", -1, 1}, {"01001F0701FF", -1, 1},
    {"0100330701FF", -1, 1},    {"0100470701FF", -1, 1},    {"01005B0700FF", -1, 1}, {"01000E0700FF", -1, 1},
    {"010051070AFF", -1, 1000}, {"0100510715FF", -1, 1000}, {"0100150700FF", 0, 1},  {"0100290700FF", 0, 1},
    {"01003D0700FF", 0, 1},     {"0100170700FF", 0, 1},     {"01002B0700FF", 0, 1},  {"01003F0700FF", 0, 1},
};

measure_set by_the_map(const QVariantMap& values) {
    measure_set m;
    for (int i = 0; i < measure_set::count; ++i) {
        const auto it = values.constFind(QString::fromLatin1(sources[i].key));
        // Converted to float first and then divided as float. The caller compares with ==, and a
        // division done in double could round differently.
        m[i] = it == values.constEnd() ? sources[i].if_missing : it->toFloat() / sources[i].divisor;
    }
    return m;
}

}  // namespace

class tst_reply_parser_frame : public QObject {
    Q_OBJECT

private slots:
    void frame_follows_the_map_data() {
        QTest::addColumn<QByteArray>("records");
        QTest::addColumn<int>("values");  // distinct keys in the map
        QTest::newRow("one voltage") << rec("A078", 230123) << 1;
        QTest::newRow("a number twice: the last one counts")
            << rec("A078", 230000) + rec("9F79", 5000) + rec("A078", 221500) << 2;
        // 1-0:32.7.0*255 in its 2-, 4- and 6-byte forms is one key.
        QTest::newRow("one code in three forms") << rec("A078", 230000) + rec("48200700", 231000) +
                                                        rec("010020070000", 7) + rec("0100200700FF", 232000)
                                                 << 2;
        QTest::newRow("F other than 255 is another quantity") << rec("0100200700FE", 1000) << 1;
        // C is 0x51 = 81 and 81 mod 20 is 1, so the map keeps 120500 unscaled and the division is
        // left to the set. The third code differs in its last byte: it adds a key to the map but
        // matches no source.
        QTest::newRow("angles over their divisor")
            << rec("4851070A", 120500) + rec("48510715", -240250) + rec("4851070B", 3) << 3;
        // 2147483647 has no exact float, so both sides have to round it alike. The lowest int is
        // written as a difference because 2147483648 does not fit in an int.
        QTest::newRow("negative powers, large values")
            << rec("9578", -1100) + rec("A978", 2147483647) + rec("BD78", -2147483647 - 1) + rec("9778", -1)
            << 4;
        QTest::newRow("not instantaneous (D = 8) under a set key's C")
            << rec("A088", 230000) + rec("A078", 229000) << 2;
        QTest::newRow("every quantity")
            << rec("A078", 230100) + rec("B478", 231200) + rec("C878", 232300) + rec("9F79", 5100) +
                   rec("B379", 5200) + rec("C779", 5300) + rec("DB78", 100) + rec("8E78", 50000) +
                   rec("4851070A", 120500) + rec("48510715", 240250) + rec("9578", 1100) + rec("A978", 1200) +
                   rec("BD78", 1300) + rec("9778", -410) + rec("AB78", -420) + rec("BF78", -430)
            << 16;
    }
    void frame_follows_the_map() {
        QFETCH(QByteArray, records);
        QFETCH(int, values);
        const reply_parser::result r = reply_parser::decode(values_reply(7, records));
        QVERIFY(r.has_frame);
        QCOMPARE(r.frame_index, 7);
        const QVariantMap data = r.map.value("data").toMap();
        // The map serves as the reference below, so its own merging of repeated codes is checked
        // first.
        QCOMPARE(data.size(), values);
        const measure_set want = by_the_map(data);
        for (int i = 0; i < measure_set::count; ++i) {
            // NaN does not equal itself, hence the second condition. Everything else must match
            // exactly, without a tolerance.
            QVERIFY2(
                r.frame[i] == want[i] || (qIsNaN(r.frame[i]) && qIsNaN(want[i])),
                qPrintable(QStringLiteral("%1: %2, the map gives %3").arg(i).arg(r.frame[i]).arg(want[i])));
        }
    }

    void keys_and_payload_in_upper_case_data() {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("key");
        // BF without its top bit is 3F, and 78 gives D = 7, E = 0. In the 4-byte row 7F holds two
        // 3-bit numbers, 7 and 7, and the last byte is filled in as FF.
        QTest::newRow("2-byte form") << rec("BF78", 1) << "01003F0700FF";
        QTest::newRow("4-byte form") << rec("7FFAFBFC", 1) << "0707FAFBFCFF";
        QTest::newRow("6-byte form, every digit") << rec("3FABCDEF9A0B", 1) << "3FABCDEF9A0B";
    }
    void keys_and_payload_in_upper_case() {
        QFETCH(QByteArray, record);
        QFETCH(QString, key);
        const QByteArray reply = values_reply(1, record);
        const QVariantMap m = reply_parser::decode(reply).map;
        QCOMPARE(m.value("data").toMap().keys(), QStringList{key});
        QCOMPARE(m.value("payload").toByteArray(), reply.toHex().toUpper());
    }
};

QTEST_GUILESS_MAIN(tst_reply_parser_frame)
#include "tst_reply_parser_frame.moc"
