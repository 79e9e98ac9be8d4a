/*
 * Feeds hand-built byte strings to the reply decoders and compares the maps and records that come
 * out. Event replies and archive descriptors carry their numbers most significant byte first,
 * while calibration channels, the pointer form of the archive information and the radio status
 * time are least significant byte first, so the choice of be32 or le32 is part of each case. Most
 * cases call the stateless decoders; those that need the last decoded map or the calibration hex
 * go through a device_calib created inside the test, so no state passes from one case to another.
 * A slot with a matching _data slot runs once per row, and the column names in both must agree
 * because QFETCH looks them up by text.
 */
#include <QTest>

#include "meter/device_calib.h"
#include "meter/reply_parser.h"
#include "reply_bytes.h"

using namespace reply_bytes;

// Event archive replies (0x4F), calibration records (EF 09), archive information (EF 0F) and the
// radio status record.
class tst_reply_records : public QObject {
    Q_OBJECT

private:
    // 4F with first index 0x123 and head 4 (bytes 12 34), archive type, base time.
    static QByteArray events_reply(int type, uint32_t base, const QByteArray& records) {
        // The two bytes share 16 bits: 0x1234 >> 4 is the index 0x123 and the low four bits are
        // the head, 4. With the type byte and the base time the header is 8 bytes long, which the
        // cut replies below rely on.
        QByteArray a = hx("4F1234");
        a.append(static_cast<char>(type));
        return a + be32(base) + records;
    }
    // A channel record is 17 bytes: the channel number and four 32-bit values.
    static QByteArray channel(int ch, uint32_t i, uint32_t v, uint32_t w, uint32_t var) {
        QByteArray a;
        a.append(static_cast<char>(ch));
        return a + le32(i) + le32(v) + le32(w) + le32(var);
    }

private slots:
    void events_type0_two_records() {
        const QByteArray r =
            events_reply(0, 1000, be32(0) + hx("07 0102 0304") + be32(500) + hx("08 0A0B 0C0D"));
        // Guards the test data itself: 8 header bytes and two type 0 records of 4 + 1 + 2 + 2 = 9
        // bytes.
        QCOMPARE(r.size(), 26);
        device_calib dev;
        const QVariantMap m = dev.parse(r);
        QVERIFY(!m.contains("error"));
        const QVariantList ev = m.value("event").toList();
        QCOMPARE(ev.size(), 2);
        const QVariantMap e0 = ev[0].toMap(), e1 = ev[1].toMap();
        QCOMPARE(e0.value("index_send").toInt(), 0x123);
        QCOMPARE(e1.value("index_send").toInt(), 0x124);
        QCOMPARE(e0.value("index_head").toInt(), 4);
        QCOMPARE(e0.value("type").toInt(), 0);
        QCOMPARE(e0.value("event").toInt(), 7);
        QCOMPARE(e0.value("OBIS_12_7_0").toInt(), 0x0102);
        QCOMPARE(e0.value("OBIS_12_7_4").toInt(), 0x0304);
        QCOMPARE(e1.value("OBIS_12_7_0").toInt(), 0x0A0B);
        QCOMPARE(e1.value("timestamp").toUInt(), 500u);
        // The first record with a time is the reference; one before it gives the base time.
        QCOMPARE(e0.value("timework").toUInt(), 1000u);
        // This record is the reference itself, so its distance is 0: 1000 + (500 - 500).
        QCOMPARE(e1.value("timework").toUInt(), 1000u);
        QCOMPARE(dev.last_decoded(), m);
    }

    void events_timework() {
        // The first record has a time, so 200 is the reference: 260 gives 5000 + 60 and 150 gives
        // 5000 - 50.
        const QByteArray r =
            events_reply(1, 5000, be32(200) + hx("01") + be32(260) + hx("02") + be32(150) + hx("03"));
        const QVariantList ev = reply_parser::decode(r).map.value("event").toList();
        QCOMPARE(ev.size(), 3);
        QCOMPARE(ev[0].toMap().value("timework").toUInt(), 5000u);
        QCOMPARE(ev[1].toMap().value("timework").toUInt(), 5060u);
        // Unsigned arithmetic: a record older than the reference goes below the base time.
        QCOMPARE(ev[2].toMap().value("timework").toUInt(), 4950u);
        // Indexes count up from the header's 0x123 in record order, whatever the times are.
        QCOMPARE(ev[2].toMap().value("index_send").toInt(), 0x125);
    }

    // The size is that of one record: 4 bytes of time, 1 of event and one more for each extra
    // field. Type 0 has two-byte fields and is covered by its own test above.
    void events_layouts_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("fields");
        const QStringList none;
        QTest::newRow("type 3") << 3 << 6 << QStringList{"OBIS_96_12_4"};
        QTest::newRow("type 5") << 5 << 7 << QStringList{"OBIS_96_12_4", "OBIS_96_12_6"};
        QTest::newRow("type 11") << 11 << 7 << QStringList{"OBIS_96_12_4", "OBIS_96_12_6"};
        for (int t : {1, 2, 4, 6, 7, 8, 9, 10}) {
            QTest::addRow("type %d", t) << t << 5 << none;
        }
    }
    void events_layouts() {
        QFETCH(int, type);
        QFETCH(int, size);
        QFETCH(QStringList, fields);
        QByteArray records;
        for (int i = 0; i < 3; ++i) {
            // All bytes after the time hold the same number, so the event and every extra field
            // must read 0x21 + i. A wrong record size would shift the next time and show up in the
            // timestamp.
            records += be32(10 + i) + QByteArray(size - 4, static_cast<char>(0x21 + i));
        }
        const QVariantMap m = reply_parser::decode(events_reply(type, 0, records)).map;
        QVERIFY(!m.contains("error"));
        const QVariantList ev = m.value("event").toList();
        QCOMPARE(ev.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QVariantMap e = ev[i].toMap();
            QCOMPARE(e.value("timestamp").toUInt(), uint(10 + i));
            QCOMPARE(e.value("event").toInt(), 0x21 + i);
            // Six keys are common to all types: index_send, index_head, type, timestamp, timework
            // and event.
            QCOMPARE(e.size(), 6 + fields.size());
            for (const QString& f : fields) {
                QCOMPARE(e.value(f).toInt(), 0x21 + i);
            }
        }
        // One byte more than whole records.
        const QVariantMap tail = reply_parser::decode(events_reply(type, 0, records + hx("00"))).map;
        // The error is added to the result and does not replace it: the records decoded before the
        // tail stay in the list.
        QCOMPARE(tail.value("error").toString(), QString("not null tail"));
        QCOMPARE(tail.value("event").toList().size(), 3);
    }

    void events_short_and_tails_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("error");
        // -1 stands for a map without an "event" key, which differs from 0, an empty list.
        QTest::addColumn<int>("events");
        const QByteArray rec9 = be32(1) + hx("0100020003");
        // One to seven bytes are less than the 8-byte header, so no list is started.
        for (int n = 1; n < 8; ++n) {
            QTest::addRow("%d bytes", n) << events_reply(0, 0, rec9).left(n) << "no header data" << -1;
        }
        QTest::newRow("header only") << events_reply(0, 0, {}) << "" << 0;
        // Type 1 records take 5 bytes. These lengths leave 1 to 4 bytes after the header, too few
        // for even one record.
        for (int n = 9; n <= 12; ++n) {
            QTest::addRow("%d bytes", n) << events_reply(1, 0, rec9).left(n) << "not null tail" << 0;
        }
        // The layouts end at type 11. For other types the record size is unknown, so even nine
        // bytes of data are reported as a tail.
        QTest::newRow("type 12 with data") << events_reply(12, 0, rec9) << "not null tail" << 0;
        QTest::newRow("type 200 with data") << events_reply(200, 0, rec9) << "not null tail" << 0;
        // The first nine bytes make a record and the eight left over are one byte short of the
        // second.
        QTest::newRow("second record cut") << events_reply(0, 0, rec9 + rec9.left(8)) << "not null tail" << 1;
    }
    void events_short_and_tails() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, error);
        QFETCH(int, events);
        const QVariantMap m = reply_parser::decode(reply).map;
        // A missing "error" key reads as an empty string, so the rows without an error need no
        // separate check.
        QCOMPARE(m.value("error").toString(), error);
        QCOMPARE(m.contains("event"), events >= 0);
        if (events >= 0) {
            QCOMPARE(m.value("event").toList().size(), events);
        }
    }

    void calib_table_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("channels");
        const QByteArray c0 = channel(0, 1, 2, 3, 4);
        const QByteArray c1 = channel(1, 0x11223344, 0xFFFFFFFF, 0, 0x80000000);
        const QByteArray c17 = channel(17, 9, 9, 9, 9);
        const QByteArray c16 = channel(16, 9, 9, 9, 9);
        const QByteArray c2 = channel(2, 5, 6, 7, 8);
        QTest::newRow("no channels") << hx("EF09") << QStringList{};
        QTest::newRow("two channels") << hx("EF09") + c0 + c1 << QStringList{"0", "1"};
        // 17 and 16 both have bit 0x10 set. Their records are left out of the table but still take
        // up 17 bytes, otherwise channel 2 after them would not be found.
        QTest::newRow("bit 0x10 skipped") << hx("EF09") + c0 + c17 + c16 + c2 << QStringList{"0", "2"};
        QTest::newRow("cut record ignored") << hx("EF09") + c0 + c2.left(16) << QStringList{"0"};
    }
    void calib_table() {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, channels);
        device_calib dev;
        const QVariantMap m = dev.parse(reply);
        // The parsed map carries the whole reply as hex text, with the EF09 in front. The table of
        // channels comes from calib_reply::decode.
        QCOMPARE(m.value("calib").toByteArray(), reply.toHex().toUpper());
        const std::optional<calib_reply> c = calib_reply::decode(reply);
        // QVERIFY leaves the function when it fails, so the optional is not dereferenced while
        // empty.
        QVERIFY(c);
        QCOMPARE(c->hex, reply.toHex().toUpper());
        // A QVariantMap lists its keys sorted as text, so the expected lists are in that order and
        // not in the order of the records.
        QCOMPARE(c->table.keys(), channels);
    }

    // Four different bytes in 0x11223344 expose a wrong byte order; 0xFFFFFFFF and 0x80000000
    // expose a signed reading.
    void calib_channel_values() {
        const std::optional<calib_reply> c =
            calib_reply::decode(hx("EF09") + channel(1, 0x11223344, 0xFFFFFFFF, 0, 0x80000000));
        QVERIFY(c);
        const QVariantMap ch = c->table.value("1").toMap();
        QCOMPARE(ch.value("i").toUInt(), 0x11223344u);
        QCOMPARE(ch.value("v").toUInt(), 0xFFFFFFFFu);
        QCOMPARE(ch.value("w").toUInt(), 0u);
        QCOMPARE(ch.value("var").toUInt(), 0x80000000u);
    }

    void arch_info_pointer_form() {
        // EF 0F <archive> <head:4> <send:4> <seconds:4>, least significant byte first.
        const QByteArray r = hx("EF0F03") + le32(0x01020304) + le32(7) + le32(3600);
        // 3 bytes in front and three 32-bit numbers. The length matters: from 16 bytes on, the
        // same EF 0F start is read as descriptors.
        QCOMPARE(r.size(), 15);
        const QVariantMap m = reply_parser::decode(r).map;
        QCOMPARE(m.value("setting").toString(), QString("arch_info_3"));
        QCOMPARE(m.value("state").toInt(), 0);
        const QVariantMap d = m.value("data").toMap();
        QCOMPARE(d.size(), 3);
        QCOMPARE(d.value("index_head").toUInt(), 0x01020304u);
        QCOMPARE(d.value("index_send").toUInt(), 7u);
        QCOMPARE(d.value("sec_before_send").toUInt(), 3600u);
    }

    // What the seal check takes from a reply: the archive's head, the first event code, and the decoded
    // reply it traces (nothing for an empty reply).
    void archive_record_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("event");
        QTest::addColumn<bool>("decoded");
        // The head 0x01020304 keeps its low 16 bits, 0x0304. In the descriptor row the head is the
        // third 16-bit number, 0x0405.
        QTest::newRow("pointer info, head cut to 16 bits")
            << hx("EF0F03") + le32(0x01020304) + le32(7) + le32(3600) << 0x0304 << 0 << true;
        QTest::newRow("descriptor info")
            << hx("EF0F0509 0100 0203 0405 0607 0809 0A0B") << 0x0405 << 0 << true;
        // The event taken is that of the first record, even though its time is 0. The header made
        // by events_reply holds head 4, yet index_head is expected to stay 0: event replies do not
        // fill it.
        QTest::newRow("cover opened first")
            << events_reply(0, 1000, be32(0) + hx("03 0102 0304") + be32(500) + hx("83 0A0B 0C0D")) << 0 << 3
            << true;
        // 0x83 is 3 with the top bit set, 131 as an unsigned number. A signed reading would give
        // -125.
        QTest::newRow("cover closed") << events_reply(0, 0, be32(0) + hx("83 0102 0304")) << 0 << 131 << true;
        QTest::newRow("no records") << events_reply(0, 0, {}) << 0 << 0 << true;
        QTest::newRow("empty reply") << QByteArray() << 0 << 0 << false;
    }
    void archive_record() {
        QFETCH(QByteArray, reply);
        QFETCH(int, head);
        QFETCH(int, event);
        QFETCH(bool, decoded);
        const archive_reply r = archive_reply::decode(reply);
        // QCOMPARE wants the same type on both sides. The braces convert to int and refuse to
        // compile if the field's type could lose values on the way.
        QCOMPARE(int{r.index_head}, head);
        QCOMPARE(int{r.first_event}, event);
        QCOMPARE(!r.decoded.isEmpty(), decoded);
        if (decoded) {
            QCOMPARE(r.decoded, reply_parser::decode(reply).map);
        }
    }

    // From 16 to 19 bytes the result is the same: the descriptor takes 16 bytes with EF 0F, and
    // the one to three AA bytes after it are ignored without an error.
    void arch_info_one_descriptor_data() {
        QTest::addColumn<int>("n");
        for (int n = 16; n <= 19; ++n) {
            QTest::addRow("%d bytes", n) << n;
        }
    }
    void arch_info_one_descriptor() {
        QFETCH(int, n);
        // After EF 0F come two single bytes, index 05 and record size 09, then six 16-bit numbers,
        // most significant byte first.
        const QByteArray full = hx("EF0F0509 0100 0203 0405 0607 0809 0A0B AAAAAA");
        const QVariantMap m = reply_parser::decode(full.left(n)).map;
        QCOMPARE(m.value("setting").toString(), QString("arch_info_5"));
        QCOMPARE(m.value("state").toInt(), 0);
        const QVariantMap d = m.value("data").toMap();
        QCOMPARE(d.value("index").toInt(), 5);
        QCOMPARE(d.value("rec_size").toInt(), 9);
        QCOMPARE(d.value("count_max").toInt(), 0x0100);
        QCOMPARE(d.value("index_send").toInt(), 0x0203);
        QCOMPARE(d.value("index_head").toInt(), 0x0405);
        QCOMPARE(d.value("index_last").toInt(), 0x0607);
        QCOMPARE(d.value("sec_before_send_max").toInt(), 0x0809);
        QCOMPARE(d.value("sec_before_send").toInt(), 0x0A0B);
    }

    // List descriptors are 8 bytes long and the expected count is (n - 3) / 8 in whole numbers. So
    // 26 bytes give 23 / 8 = 2 and 27 bytes give 24 / 8 = 3; the rows sit on both sides of each
    // step.
    void arch_info_list_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("descriptors");
        QTest::newRow("20 bytes") << 20 << 2;
        QTest::newRow("26 bytes") << 26 << 2;
        QTest::newRow("27 bytes") << 27 << 3;
        QTest::newRow("34 bytes") << 34 << 3;
        QTest::newRow("35 bytes") << 35 << 4;
    }
    void arch_info_list() {
        QFETCH(int, n);
        QFETCH(int, descriptors);
        QByteArray r = hx("EF0F");
        // Whole descriptors are added until the reply is long enough; the cut to n below then
        // makes the exact length.
        for (int i = 0; r.size() < n; ++i) {
            r += QByteArray(1, static_cast<char>(i)) + hx("10 0001 0002 0003");
        }
        r = r.left(n);
        const QVariantMap m = reply_parser::decode(r).map;
        QCOMPARE(m.value("setting").toString(), QString("arch_info"));
        QCOMPARE(m.value("state").toInt(), 0);
        const QVariantList list = m.value("data").toList();
        QCOMPARE(list.size(), descriptors);
        for (int i = 0; i < descriptors; ++i) {
            const QVariantMap d = list[i].toMap();
            // A list descriptor has five fields. The last index and the two times belong to the
            // single long form only.
            QCOMPARE(d.size(), 5);
            QCOMPARE(d.value("index").toInt(), i);
            QCOMPARE(d.value("rec_size").toInt(), 0x10);
            QCOMPARE(d.value("count_max").toInt(), 1);
            QCOMPARE(d.value("index_send").toInt(), 2);
            QCOMPARE(d.value("index_head").toInt(), 3);
        }
    }

    void radio_status_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("copied");
        QByteArray body;
        // Byte i holds i + 1, so a copied byte is never 0 and cannot be mistaken for filling, and
        // a shifted copy shows at once.
        for (int i = 0; i < 60; ++i) {
            body.append(static_cast<char>(i + 1));
        }
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("no count") << hx("EF4A") << 0;
        QTest::newRow("other command") << hx("EF4B34") + body << 0;
        QTest::newRow("count 10") << hx("EF4A0A") + body << 10;
        // The number copied is the smallest of the count byte, the bytes that follow it and the
        // record's 52. Here 0x14 = 20 are announced but 5 are there; in the next row 255 are
        // announced, 60 are there and 52 fit.
        QTest::newRow("count above bytes") << hx("EF4A14") + body.left(5) << 5;
        QTest::newRow("count above record") << hx("EF4AFF") + body << 52;
        QTest::newRow("count 52") << hx("EF4A34") + body.left(52) << 52;
    }
    void radio_status() {
        QFETCH(QByteArray, reply);
        QFETCH(int, copied);
        const radio_status_record rec = fromByteArray(reply);
        for (int i = 0; i < radio_status_record::size; ++i) {
            // Whatever was not copied must be zero, so replies that are empty or carry another
            // command give an all-zero record.
            QCOMPARE(int{rec.bytes[static_cast<size_t>(i)]}, i < copied ? i + 1 : 0);
        }
    }

    void radio_status_downlink_time() {
        // The time sits at offset 40 of the record, least significant byte first: 40 + 4 + 8 = 52
        // bytes, the 0x34 of the count.
        QByteArray r = hx("EF4A34") + QByteArray(40, '\0') + le32(1700000000u) + QByteArray(8, '\0');
        QCOMPARE(fromByteArray(r).last_downlink_time(), 1700000000u);
    }
};

QTEST_GUILESS_MAIN(tst_reply_records)
#include "tst_reply_records.moc"
