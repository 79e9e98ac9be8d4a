/*
 * Checks the packing of six-field OBIS codes into 2, 4 or 6 bytes and the way back. Fixed vectors
 * pin the bytes of each form and the codes that just miss a shorter one, and generated codes then
 * go through both directions. Other tests cover the integer forms, the two comparisons, and input
 * that is marked for another form or cut short. The small helpers build a code, pack it and print
 * it for failure messages.
 */
#include <QRandomGenerator>
#include <QTest>

#include "meter/DLMS_obis_pack.h"

// Lets a code be a column of a test data table.
Q_DECLARE_METATYPE(OBIS_obj)

namespace {

OBIS_obj code(int a, int b, int c, int d, int e, int f) {
    OBIS_obj o;
    o.A = static_cast<uint8_t>(a);
    o.B = static_cast<uint8_t>(b);
    o.C = static_cast<uint8_t>(c);
    o.D = static_cast<uint8_t>(d);
    o.E = static_cast<uint8_t>(e);
    o.F = static_cast<uint8_t>(f);
    return o;
}

QByteArray packed(const OBIS_obj& o) {
    // Six bytes is the longest form; the returned count says how many of them were used.
    uint8_t buf[6] = {};
    const int n = ElectroAdd_OBIS(buf, &o);
    return QByteArray(reinterpret_cast<const char*>(buf), n);
}

QString text(const OBIS_obj& o) {
    return QStringLiteral("%1-%2:%3.%4.%5*%6").arg(o.A).arg(o.B).arg(o.C).arg(o.D).arg(o.E).arg(o.F);
}

}  // namespace

class tst_obis_pack : public QObject {
    Q_OBJECT

private slots:
    void known_vectors_data() {
        QTest::addColumn<OBIS_obj>("obis");
        QTest::addColumn<QByteArray>("bytes");
        // In the 2-byte form the first byte is 0x80 plus C (0x80 + 32 = 0xA0). The second holds D
        // in the high nibble, A in bit 3 and E in the low three bits: 0x70 + 0x08 + 0 = 0x78.
        QTest::newRow("32.7.0 voltage L1") << code(1, 0, 32, 7, 0, 255) << QByteArray::fromHex("A078");
        QTest::newRow("31.7.1 current L1") << code(1, 0, 31, 7, 1, 255) << QByteArray::fromHex("9F79");
        QTest::newRow("14.7.0 frequency") << code(1, 0, 14, 7, 0, 255) << QByteArray::fromHex("8E78");
        // E = 10 does not fit three bits, so the 4-byte form is taken. Its first byte is 0x40 + A
        // * 8 + B = 0x48, and C, D and E follow as whole bytes.
        QTest::newRow("81.7.10 angle") << code(1, 0, 81, 7, 10, 255) << QByteArray::fromHex("4851070A");
        QTest::newRow("81.7.21 angle") << code(1, 0, 81, 7, 21, 255) << QByteArray::fromHex("48510715");
        // The short forms have no place for F and unpack it as 255, so any other F needs all six
        // bytes.
        QTest::newRow("1.8.0*0 F not 255") << code(1, 0, 1, 8, 0, 0) << QByteArray::fromHex("010001080000");
        QTest::newRow("A 0") << code(0, 0, 96, 1, 0, 255) << QByteArray::fromHex("E010");
        QTest::newRow("B 1 not 2-byte") << code(1, 1, 32, 7, 0, 255) << QByteArray::fromHex("49200700");
        QTest::newRow("C 128 not 2-byte") << code(1, 0, 128, 7, 0, 255) << QByteArray::fromHex("48800700");
        QTest::newRow("D 16 not 2-byte") << code(1, 0, 32, 16, 0, 255) << QByteArray::fromHex("48201000");
        // A and B have three bits each in the 4-byte form, so 8 is the first value that forces six
        // bytes.
        QTest::newRow("A 8 six bytes") << code(8, 0, 32, 7, 0, 255) << QByteArray::fromHex("0800200700FF");
        QTest::newRow("B 8 six bytes") << code(1, 8, 32, 7, 0, 255) << QByteArray::fromHex("0108200700FF");
        QTest::newRow("F 254 six bytes") << code(1, 0, 32, 7, 0, 254) << QByteArray::fromHex("0100200700FE");
    }
    void known_vectors() {
        QFETCH(OBIS_obj, obis);
        QFETCH(QByteArray, bytes);
        QCOMPARE(packed(obis).toHex(), bytes.toHex());
        OBIS_obj back;
        const int n =
            ElectroGet_OBIS(reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size(), &back);
        QCOMPARE(n, bytes.size());
        QVERIFY(cmp_full_OBIS_obj(&back, &obis));
    }

    void packed_numbers() {
        const OBIS_obj ua = code(1, 0, 32, 7, 0, 255);
        // The first byte sent is the low byte of the number: A0 78 on the wire is 0x78A0.
        QCOMPARE(OBIS_p16(&ua), uint16_t{0x78A0});
        const OBIS_obj angle = code(1, 0, 81, 7, 10, 255);
        QCOMPARE(OBIS_p32(&angle), uint32_t{0x0A075148});
        const OBIS_obj energy = code(1, 0, 1, 8, 0, 0);
        // Only the low 48 bits carry the code, so the upper 16 are masked out of the comparison.
        QCOMPARE(OBIS_p48(&energy) & 0xFFFFFFFFFFFFull, uint64_t{0x000008010001});
        OBIS_obj back = OBIS_up48(0x000008010001ull);
        QVERIFY(cmp_full_OBIS_obj(&back, &energy));
        // Fields are cut to their widths.
        const OBIS_obj wide = code(3, 9, 200, 17, 9, 0);
        // C 200 & 0x7F = 0x48 gives the low byte 0xC8. D 17 is cut to 1, A 3 to 1 and E 9 to 1,
        // which gives 0x10 + 0x08 + 0x01 = 0x19.
        QCOMPARE(OBIS_p16(&wide), uint16_t{0x19C8});
        // A = 3 fits, B = 9 is cut to 1: 0x40 + 0x18 + 0x01 = 0x59.
        QCOMPARE(OBIS_p32(&wide) & 0xFF, uint32_t{0x59});
        QCOMPARE(OBIS_p48(&wide) & 0xFF, uint64_t{0x03});
    }

    void wrong_form_unpacks_to_zero() {
        const OBIS_obj zero;
        // The top bits of the low byte mark the form: 1x for two bytes, 01 for four, 00 for six.
        // Here the low byte is 0x00, so this is no 2-byte code.
        OBIS_obj o = OBIS_up16(0x7800);
        QVERIFY(cmp_full_OBIS_obj(&o, &zero));
        for (uint32_t b0 : {0x00u, 0x80u, 0xC0u}) {
            o = OBIS_up32(0x0A075100u | b0);
            QVERIFY(cmp_full_OBIS_obj(&o, &zero));
        }
        for (uint64_t b0 : {0x40ull, 0x80ull, 0xC0ull}) {
            o = OBIS_up48(0x000008010000ull | b0);
            QVERIFY(cmp_full_OBIS_obj(&o, &zero));
        }
    }

    void compare_ignores_f_only() {
        const OBIS_obj a = code(1, 0, 32, 7, 0, 255);
        const OBIS_obj f = code(1, 0, 32, 7, 0, 0);
        const OBIS_obj e = code(1, 0, 32, 7, 1, 255);
        QVERIFY(cmp_OBIS_obj(&a, &f));
        QVERIFY(!cmp_full_OBIS_obj(&a, &f));
        QVERIFY(!cmp_OBIS_obj(&a, &e));
        QVERIFY(cmp_full_OBIS_obj(&a, &a));
    }

    void short_input_reads_nothing_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("2-byte form, 1 byte") << QByteArray::fromHex("A0");
        QTest::newRow("4-byte form, 3 bytes") << QByteArray::fromHex("485107");
        QTest::newRow("6-byte form, 5 bytes") << QByteArray::fromHex("0100010800");
    }
    void short_input_reads_nothing() {
        QFETCH(QByteArray, bytes);
        // Bytes past the end that a careless reader would pick up.
        QByteArray buf = bytes + QByteArray(8, '\x7F');
        // Starts from nonzero fields, so the comparison below proves that a failed read resets the
        // output instead of leaving it alone.
        OBIS_obj out = code(9, 9, 9, 9, 9, 9);
        // The length passed is that of the row, not of the padded buffer. With the padding, A0 7F
        // would read as a complete 2-byte code.
        QCOMPARE(ElectroGet_OBIS(reinterpret_cast<const uint8_t*>(buf.constData()), bytes.size(), &out), 0);
        const OBIS_obj zero;
        QVERIFY(cmp_full_OBIS_obj(&out, &zero));
    }

    void round_trip_generated_codes() {
        // The fixed seed gives the same codes on each run, so a failure can be repeated.
        QRandomGenerator rng(20221021);
        for (int i = 0; i < 20000; ++i) {
            const quint32 r1 = rng.generate();
            const quint32 r2 = rng.generate();
            // Half of the codes from the small ranges that take the short forms.
            const bool small = (r2 >> 31) != 0;
            // E runs to 15 and B to 1 here, so this branch yields 4-byte codes as well as 2-byte
            // ones. In the other branch A stays within six bits, because the top two bits of the
            // first byte mark the form and a larger A could not come back.
            const OBIS_obj o = small ? code(r1 & 1, (r1 >> 1) & 1, (r1 >> 2) & 0x7F, (r1 >> 9) & 0x0F,
                                            (r1 >> 13) & 0x0F, (r1 >> 17) & 1 ? 255 : (r1 >> 18) & 0xFF)
                                     : code(r1 & 0x3F, (r1 >> 6) & 0xFF, (r1 >> 14) & 0xFF, (r1 >> 22) & 0xFF,
                                            r2 & 0xFF, (r2 >> 8) & 0xFF);
            const QByteArray p = packed(o);
            QVERIFY2(p.size() == 2 || p.size() == 4 || p.size() == 6, qPrintable(text(o)));
            if (o.F != 255 || o.A > 7 || o.B > 7) {
                QCOMPARE(p.size(), 6);
            }
            // The 2-byte form has no bits for B, so it may stand only for B = 0.
            if (o.B > 0) {
                QVERIFY(p.size() != 2);
            }
            OBIS_obj back;
            const int n = ElectroGet_OBIS(reinterpret_cast<const uint8_t*>(p.constData()), p.size(), &back);
            QVERIFY2(n == p.size(), qPrintable(text(o)));
            QVERIFY2(cmp_full_OBIS_obj(&back, &o), qPrintable(text(o)));
            // One byte fewer never reads.
            QCOMPARE(ElectroGet_OBIS(reinterpret_cast<const uint8_t*>(p.constData()), p.size() - 1, &back),
                     0);
        }
    }
};

QTEST_GUILESS_MAIN(tst_obis_pack)
#include "tst_obis_pack.moc"
