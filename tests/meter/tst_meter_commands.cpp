/*
 * Compares the fixed texts and the text builders of meter_commands with literals. Calibration
 * records go from hex text to bytes, which channels_of and coefficient read as a two-byte head
 * followed by blocks of 17 bytes: a channel number and four little-endian 32-bit values.
 * Table-driven slots take their rows from the slot of the same name ending in _data, so column
 * names and types must agree between the two. The slots share no state and can run in any order.
 */
#include <QTest>
#include <QtEndian>

#include "config/station_config.h"
#include "meter/meter_commands.h"
#include "meter/meter_keys.h"

namespace {

// Channel numbers of a calibration record, empty when its length is not "EF09" + 17 bytes per channel.
QList<int> channels_of(const QByteArray& bytes) {
    // A head without channels passes this test, as 0 % 17 is 0, and the loop then adds nothing.
    // Four channels need 2 + 4 * 17 = 70 bytes.
    if (bytes.size() < 2 || (bytes.size() - 2) % 17 != 0) {
        return {};
    }
    QList<int> out;
    for (int at = 2; at < bytes.size(); at += 17) {
        // Where char is signed, a number from 0x80 up would come out negative without the cast.
        out << static_cast<uint8_t>(bytes[at]);
    }
    return out;
}

// channel_index is the position of the block, not the channel number: channel 16 of single_phase_1
// is at index 2. Index 1 with which 2 reads at 2 + 17 + 1 + 8 = 28. Nothing checks the range, so
// the caller must pass an existing block and a which from 0 to 3.
quint32 coefficient(const QByteArray& bytes, int channel_index, int which) {
    return qFromLittleEndian<quint32>(bytes.constData() + 2 + channel_index * 17 + 1 + which * 4);
}

}  // namespace

// The command vocabulary: the default records have the layout the meters read, and the builders make
// the texts the meters expect.
class tst_meter_commands : public QObject {
    Q_OBJECT

private slots:
    void default_records_data() {
        namespace r = meter_commands::records;
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QList<int>>("channels");
        QTest::newRow("single-phase 1") << QByteArray(r::single_phase_1) << QList<int>{0, 1, 16, 17};
        QTest::newRow("single-phase 2") << QByteArray(r::single_phase_2) << QList<int>{0, 1};
        QTest::newRow("single-phase 3") << QByteArray(r::single_phase_3) << QList<int>{0, 1};
        QTest::newRow("single-phase 4") << QByteArray(r::single_phase_4) << QList<int>{0, 1};
        QTest::newRow("three-phase revision 0x40")
            << QByteArray(r::three_phase_rev_40) << QList<int>{0, 1, 2, 3};
        QTest::newRow("three-phase with reference")
            << QByteArray(r::three_phase_with_reference) << QList<int>{0, 1, 2, 3};
        QTest::newRow("three-phase 230 V") << QByteArray(r::three_phase_230v) << QList<int>{0, 1, 2, 3};
        QTest::newRow("three-phase 60 V") << QByteArray(r::three_phase_60v) << QList<int>{0, 1, 2, 3};
    }
    void default_records() {
        QFETCH(QByteArray, record);
        QFETCH(QList<int>, channels);
        QVERIFY(record.startsWith("EF09"));
        // fromHex skips characters that are not hex digits, so blanks inside a record do not shift
        // the bytes.
        const QByteArray bytes = QByteArray::fromHex(record);
        QCOMPARE(channels_of(bytes), channels);
    }

    void rewrite_constants_are_those_of_the_records() {
        const QByteArray v60 = QByteArray::fromHex(meter_commands::records::three_phase_60v);
        const QByteArray ref = QByteArray::fromHex(meter_commands::records::three_phase_with_reference);
        // Only the first three blocks are compared; the fourth block of these records is left out.
        for (int ch = 0; ch < 3; ++ch) {
            QCOMPARE(coefficient(v60, ch, 2), meter_commands::rewrite_constant_60v);
            QCOMPARE(coefficient(v60, ch, 3), meter_commands::rewrite_constant_60v);
            QCOMPARE(coefficient(ref, ch, 2), meter_commands::rewrite_constant);
            QCOMPARE(coefficient(ref, ch, 3), meter_commands::rewrite_constant);
        }
        // The blanks of the 60 V record are kept as it is written.
        QVERIFY(QByteArray(meter_commands::records::three_phase_60v).startsWith("EF09 00 B9B1F70F 136D9D0F"));
    }

    void module_mode_data() {
        QTest::addColumn<int>("sim");
        QTest::addColumn<int>("antenna");
        QTest::addColumn<int>("auth");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("none") << 0 << 0 << 0 << QByteArray("EF4800000000");
        // The last digit is a sum: sim 1 adds 4, antenna 1 adds 2 and auth 1 adds 1, so this row
        // gives 4 + 1 = 5. A sim of 2 adds nothing.
        QTest::newRow("SIM 1, CHAP") << 1 << 0 << 1 << QByteArray("EF4800000005");
        QTest::newRow("all") << 1 << 1 << 1 << QByteArray("EF4800000007");
        QTest::newRow("index 2 counts as 0") << 2 << 1 << 0 << QByteArray("EF4800000002");
    }
    void module_mode() {
        QFETCH(int, sim);
        QFETCH(int, antenna);
        QFETCH(int, auth);
        QFETCH(QByteArray, command);
        QCOMPARE(meter_commands::module_mode(sim, antenna, auth), command);
    }

    void module_settings_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("apn");
        QTest::addColumn<QByteArray>("command");
        // Login u, password p.
        QTest::newRow("2G: login before password")
            << "2G"
            << "ab" << QByteArray("EF4602226162 222C2275 222C2270 2200");
        // The builder's result is compared as text, so the blanks count too. Here 70, the password
        // p, comes before 75, the login u; the 2G row has them the other way round.
        QTest::newRow("4G: password before login")
            << "4G"
            << "ab" << QByteArray("EF4605226162 220A2270 222C2275 220A00");
        QTest::newRow("outside Latin-1 as '?'")
            << "2G" << QString::fromUtf8("я") << QByteArray("EF4602223F 222C2275 222C2270 2200");
        QTest::newRow("NB-IOT: none") << "NB-IOT"
                                      << "ab" << QByteArray();
        QTest::newRow("empty type: none") << ""
                                          << "ab" << QByteArray();
    }
    void module_settings() {
        QFETCH(QString, type);
        QFETCH(QString, apn);
        QFETCH(QByteArray, command);
        QCOMPARE(meter_commands::module_settings(type, apn, QStringLiteral("u"), QStringLiteral("p")),
                 command);
    }

    // One default each, that of the settings (station_config reads the keys from the settings file).
    void keys_default_to_the_settings() {
        // The literals pin the values; the comparisons further down only prove that the places
        // agree, and would still pass if all changed together.
        QCOMPARE(QByteArray(meter_commands::default_unlock_key), QByteArray("A5C3"));
        QCOMPARE(QByteArray(meter_commands::default_reboot_key), QByteArray("5AA5"));
        QCOMPARE(QByteArray(meter_keys::kDefaultUnlockHex), QByteArray(meter_commands::default_unlock_key));
        QCOMPARE(QByteArray(meter_keys::kDefaultRebootHex), QByteArray(meter_commands::default_reboot_key));
        QCOMPARE(station_config::from_map({}).meter_unlock_hex,
                 QByteArray(meter_commands::default_unlock_key));
        QCOMPARE(station_config::from_map({}).meter_reboot_hex,
                 QByteArray(meter_commands::default_reboot_key));
    }
};

QTEST_GUILESS_MAIN(tst_meter_commands)

#include "tst_meter_commands.moc"
