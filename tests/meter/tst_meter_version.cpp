/*
 * Checks how a dotted version text becomes one integer in hundredths and how that integer is
 * compared with a threshold. Two tests run on tables, where the _data slot fills the columns its
 * partner fetches. The last test takes the 65536 versions two bytes can hold and sets the integer
 * results against the float that a device_calib derives from the same text.
 */
#include <QTest>

#include "meter/device_calib.h"
#include "meter/meter_version.h"
#include "meter/reply_parser.h"

// Software versions in hundredths: the one comparison both stations make.
class tst_meter_version : public QObject {
    Q_OBJECT

private slots:
    void hundredths_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("hundredths");
        // The fourth part counts units, not tenths: 5 * 100 + 7 = 507, which keeps 5.7 below 5.11
        // (511).
        QTest::newRow("5.7") << "0.0.5.7" << 507;
        QTest::newRow("5.11") << "0.0.5.11" << 511;
        QTest::newRow("6.3") << "0.0.6.3" << 603;
        QTest::newRow("6.07 with a zero") << "0.0.6.07" << 607;
        QTest::newRow("6.7") << "0.0.6.7" << 607;
        QTest::newRow("first two parts ignored") << "9.9.6.0" << 600;
        QTest::newRow("largest nibbles") << "15.15.15.15" << 1515;
        // Anything but four parts gives 0 as a whole, even where the parts present are readable.
        QTest::newRow("three parts") << "0.5.11" << 0;
        QTest::newRow("five parts") << "0.0.5.11.1" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("null") << QString() << 0;
        QTest::newRow("dots only") << "..." << 0;
        // Four parts are there, so only the unreadable one counts as 0: 0 * 100 + 11 = 11.
        QTest::newRow("letters read as 0") << "0.0.x.11" << 11;
        QTest::newRow("blank fourth part") << "0.0.6." << 600;
    }
    void hundredths() {
        QFETCH(QString, text);
        QTEST(meter_version::hundredths(text), "hundredths");
    }

    void at_least_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<bool>("reached");
        QTest::newRow("5.11 reaches 5.11") << "0.0.5.11" << 511 << true;
        QTest::newRow("5.10 does not") << "0.0.5.10" << 511 << false;
        QTest::newRow("5.7 is below 5.11") << "0.0.5.7" << 511 << false;
        QTest::newRow("6.0 is not below 6.0") << "0.0.6.0" << 600 << true;
        QTest::newRow("6.2 below 6.03") << "0.0.6.2" << 603 << false;
        QTest::newRow("6.3 reaches 6.03") << "0.0.6.3" << 603 << true;
        QTest::newRow("6.07 reaches 6.07") << "0.0.6.07" << 607 << true;
        // Two parts read as 0 hundredths, so even threshold 1 is missed, while the next row shows
        // that 0 still reaches a threshold of 0.
        QTest::newRow("malformed reaches nothing") << "6.07" << 1 << false;
        QTest::newRow("empty reaches 0") << "" << 0 << true;
    }
    void at_least() {
        QFETCH(QString, text);
        QFETCH(int, threshold);
        QTEST(meter_version::at_least(text, threshold), "reached");
    }

    // Every software version a meter can report (two bytes, four nibbles in decimal) compares as both
    // stations compared it: in rounded hundredths of the meter object's number, and as that number in
    // double precision against 5.11, 6.0 and 6.07.
    void same_answer_as_both_station_comparisons() {
        device_calib dev;
        // The high byte fills the first two parts, so this loop also shows that they never change
        // a result.
        for (int hi = 0; hi <= 0xFF; ++hi) {
            for (int lo = 0; lo <= 0xFF; ++lo) {
                identity who = dev.id();
                who.sw_version = reply_parser::version_text(uint8_t(hi), uint8_t(lo));
                dev.set_id(who);
                const float v = dev.getSoftwareVersionFloat();
                const QString& t = dev.id().sw_version;
                // A value such as 5.11 has no exact float, so the product is rounded; cutting it
                // off could land one hundredth low.
                QCOMPARE(meter_version::hundredths(t), qRound(v * 100.0f));
                QCOMPARE(meter_version::at_least(t, 511), double(v) >= 5.11);
                QCOMPARE(!meter_version::at_least(t, 600), double(v) < 6.0);
                QCOMPARE(meter_version::at_least(t, 607), double(v) >= 6.07);
                for (int threshold : {507, 511, 603}) {
                    QCOMPARE(meter_version::at_least(t, threshold), qRound(v * 100.0f) >= threshold);
                }
            }
        }
    }
};

QTEST_APPLESS_MAIN(tst_meter_version)
#include "tst_meter_version.moc"
