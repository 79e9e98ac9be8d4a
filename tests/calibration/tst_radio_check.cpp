/*
 * Checks pure decisions with fixed inputs: whether a server record shows the meter's radio as
 * heard, whether its downlink is good, which command sets the year, and which hardware takes the
 * single-phase pulse setting. The builders make server-shaped records relative to one fixed clock
 * value, so ages come out exact and no bench, network or real time is involved. Qt Test pairs each
 * *_data table with the slot of the same name and runs that slot once per row. The verdict struct
 * links the two radio stages: evaluate() fills the signal levels that levels_line() prints and
 * downlink_verdict() judges.
 */
#include <QTest>

#include "calibration/radio_check.h"
#include "meter/meter_commands.h"

namespace {

// Seconds, small enough for the uint32_t stamp that downlink_verdict() takes, even with the 300 s
// that one row adds.
constexpr qint64 kNow = 1800000000;

// One base-station record as the server sends it (JSON numbers arrive as doubles).
QVariantMap station(double bs_id, qint64 age_s, double f_offset, double rssi = -60, double dl_rssi = -70) {
    // The caller gives an age and the record carries an absolute stamp: age 30 becomes last_hb_ts
    // 1799999970. A double holds such whole numbers exactly, so rows one second either side of a
    // limit stay distinct.
    return QVariantMap{{"bs_id", bs_id},         {"last_hb_ts", double(kNow - age_s)},
                       {"f_offset", f_offset},   {"aver_snr", 10.0},
                       {"aver_dl_nsnr", 9.0},    {"aver_rssi", rssi},
                       {"aver_dl_rssi", dl_rssi}};
}

// The modem is a double so that a row can pass a number wider than 32 bits.
QVariantMap info(double modem, const QVariantList& stations) {
    return QVariantMap{{"modem_id", modem}, {"bs_data", stations}};
}

}  // namespace

// The radio-check verdict from the server's record, the downlink verdict and the year command.
class tst_radio_check : public QObject {
    Q_OBJECT

private slots:
    // The meter's own modem is 42 in every row. Values must have exactly the column's type, hence
    // the int casts of the verdicts and the 7u.
    void evaluate_data() {
        QTest::addColumn<QVariantMap>("server");
        QTest::addColumn<uint>("station_id");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("offset_lines");
        const int passed = radio_check_result::passed;
        QTest::newRow("one good station")
            << info(42, {station(7, 30, 150)}) << 7u << passed << QString() << QStringList();
        QTest::newRow("another modem on the server")
            << info(43, {station(7, 30, 150)}) << 7u << int(radio_check_result::wrong_modem)
            << "Не совпадает номер модема 42 != 43" << QStringList();
        // 4294967338 is 2^32 + 42: cut to 32 bits it would equal our 42 and pass. The message must
        // show the number in full.
        QTest::newRow("a modem 2^32 above ours is another")
            << info(4294967338.0, {station(7, 30, 150)}) << 7u << int(radio_check_result::wrong_modem)
            << "Не совпадает номер модема 42 != 4294967338" << QStringList();
        // 4294967303 is 2^32 + 7, which would match station 7 if the id were narrowed before the
        // comparison.
        QTest::newRow("a station 2^32 above ours is another")
            << info(42, {station(4294967303.0, 30, 150)}) << 7u << int(radio_check_result::no_recent_message)
            << "Не найдено сообщение за последний час. Повторите" << QStringList();
        // A missing modem_id reads as 0, so an empty answer ends as a wrong modem, not as a
        // missing message.
        QTest::newRow("empty answer") << QVariantMap() << 7u << int(radio_check_result::wrong_modem)
                                      << "Не совпадает номер модема 42 != 0" << QStringList();
        // A bad offset is listed in offset_lines even when the verdict passes. One bad entry
        // against one good passes; two against one, in the next row, fail.
        QTest::newRow("one failed, one good: goes on")
            << info(42, {station(7, 30, 2500), station(7, 30, 150)}) << 7u << passed << QString()
            << QStringList{"fail=7  freq_offset=2500"};
        // The message names a station once per failed entry, so the same id appears twice.
        QTest::newRow("two failed, one good")
            << info(42, {station(7, 30, 2500), station(7, 30, -3000), station(7, 30, 150)}) << 7u
            << int(radio_check_result::frequency_offset)
            << "Ошибка смещения частоты на станциях: 7, 7. Повторите через час"
            << QStringList{"fail=7  freq_offset=2500", "fail=7  freq_offset=-3000"};
        // The limit applies to the magnitude and includes 2000 itself.
        QTest::newRow("offset 2000 is good, -2001 is not")
            << info(42, {station(7, 30, 2000), station(7, 30, -2001)}) << 7u << passed << QString()
            << QStringList{"fail=7  freq_offset=-2001"};
        // Offsets the server sends beyond what an int holds are bad ones, not whatever they wrap to.
        QTest::newRow("offset -2^31 is bad")
            << info(42, {station(7, 30, -2147483648.0)}) << 7u << int(radio_check_result::frequency_offset)
            << "Ошибка смещения частоты на станциях: 7. Повторите через час"
            << QStringList{"fail=7  freq_offset=-2147483648"};
        // Wrapped to 32 bits this offset would be 100, well within the limit.
        QTest::newRow("offset 2^32 + 100 is bad")
            << info(42, {station(7, 30, 4294967396.0)}) << 7u << int(radio_check_result::frequency_offset)
            << "Ошибка смещения частоты на станциях: 7. Повторите через час"
            << QStringList{"fail=7  freq_offset=4294967396"};
        // Rounding comes before the comparison; truncation would give 2000 and let the entry pass.
        QTest::newRow("offset 2000.5 rounds to 2001")
            << info(42, {station(7, 30, 2000.5)}) << 7u << int(radio_check_result::frequency_offset)
            << "Ошибка смещения частоты на станциях: 7. Повторите через час"
            << QStringList{"fail=7  freq_offset=2001"};
        QTest::newRow("heartbeat 3601 s old is ignored")
            << info(42, {station(7, 3601, 150)}) << 7u << int(radio_check_result::no_recent_message)
            << "Не найдено сообщение за последний час. Повторите" << QStringList();
        QTest::newRow("heartbeat 3599 s old counts")
            << info(42, {station(7, 3599, 150)}) << 7u << passed << QString() << QStringList();
        QTest::newRow("no station heard the meter")
            << info(42, {}) << 7u << int(radio_check_result::no_recent_message)
            << "Не найдено сообщение за последний час. Повторите" << QStringList();
        // Entries of other stations are dropped before their offsets are looked at: the 5000 of
        // station 9 leaves no offset line.
        QTest::newRow("other stations are not ours")
            << info(42, {station(8, 30, 150), station(9, 30, 5000)}) << 7u
            << int(radio_check_result::no_recent_message)
            << "Не найдено сообщение за последний час. Повторите" << QStringList();
        // With no filter, two bad entries outweigh the good one, and each is named by its own id.
        QTest::newRow("station id 0 takes every entry")
            << info(42, {station(8, 30, 5000), station(9, 30, 6000), station(10, 30, 10)}) << 0u
            << int(radio_check_result::frequency_offset)
            << "Ошибка смещения частоты на станциях: 8, 9. Повторите через час"
            << QStringList{"fail=8  freq_offset=5000", "fail=9  freq_offset=6000"};
    }
    void evaluate() {
        QFETCH(QVariantMap, server);
        QFETCH(uint, station_id);
        QFETCH(int, verdict);
        QFETCH(QString, message);
        QFETCH(QStringList, offset_lines);
        const radio_check_result r = radio_check::evaluate(server, 42, station_id, kNow);
        QCOMPARE(int(r.what), verdict);
        QCOMPARE(r.message, message);
        QCOMPARE(r.offset_lines, offset_lines);
    }

    // The levels are those of the last entry of this station, also when it is too old to count.
    void levels_of_the_last_entry() {
        // The first entry earns the pass, while the third, 9000 s old, supplies the levels.
        // Station 8's -10 must not leak in. Levels print with six significant digits:
        // -66.123456789 becomes -66.1235.
        const radio_check_result r =
            radio_check::evaluate(info(42, {station(7, 30, 150, -61.5, -71.25), station(8, 30, 150, -10, -10),
                                            station(7, 9000, 150, -66.123456789, -90)}),
                                  42, 7, kNow);
        QCOMPARE(int(r.what), int(radio_check_result::passed));
        QCOMPARE(radio_check::levels_line(r), QStringLiteral("UL_RSSI=-66.1235, DL_RSSI=-90"));
        // Missing levels read as -200.
        QVariantMap bare = station(7, 30, 150);
        bare.remove("aver_rssi");
        bare.remove("aver_dl_rssi");
        QCOMPARE(radio_check::levels_line(radio_check::evaluate(info(42, {bare}), 42, 7, kNow)),
                 QStringLiteral("UL_RSSI=-200, DL_RSSI=-200"));
    }

    // An empty message means the downlink is accepted. Rows give the age of the last downlink,
    // which the test turns into a stamp.
    void downlink_verdict_data() {
        QTest::addColumn<double>("ul");
        QTest::addColumn<double>("dl");
        QTest::addColumn<qint64>("downlink_age_s");
        QTest::addColumn<QString>("message");
        const QString low_ul = QStringLiteral(
            "Низкий уровень UL_RSSI(менее -65). Возможно проблема с выходным радиосигналом счетчика либо с "
            "приемом базовой станции");
        const QString low_dl = QStringLiteral(
            "Низкий уровень DL_RSSI(менее -80). Возможно проблема с входным радиосигналом счетчика либо с "
            "передачей базовой станции");
        const QString missed = QStringLiteral("DL не прошел. Повторите");
        QTest::newRow("all good") << -60.0 << -70.0 << qint64(10) << QString();
        QTest::newRow("uplink -70 below -65") << -70.0 << -70.0 << qint64(10) << low_ul;
        // A level equal to its threshold still passes; only a lower one fails.
        QTest::newRow("uplink at the threshold") << -65.0 << -70.0 << qint64(10) << QString();
        QTest::newRow("both low: uplink named") << -70.0 << -90.0 << qint64(10) << low_ul;
        QTest::newRow("downlink level low") << -60.0 << -80.5 << qint64(10) << low_dl;
        QTest::newRow("downlink 120 s old") << -60.0 << -70.0 << qint64(120) << QString();
        QTest::newRow("downlink 121 s old") << -60.0 << -70.0 << qint64(121) << missed;
        // The stamp lies 300 s ahead of the clock. The difference has to stay signed, since an
        // unsigned one would look like a huge age.
        QTest::newRow("downlink in the future") << -60.0 << -70.0 << qint64(-300) << QString();
        // An age of kNow makes the stamp 0, which counts as too old.
        QTest::newRow("never a downlink") << -60.0 << -70.0 << kNow << missed;
    }
    void downlink_verdict() {
        QFETCH(double, ul);
        QFETCH(double, dl);
        QFETCH(qint64, downlink_age_s);
        QFETCH(QString, message);
        radio_check_result r;
        r.aver_rssi = ul;
        r.aver_dl_rssi = dl;
        QCOMPARE(radio_check::downlink_verdict(r, -65, -80, uint32_t(kNow - downlink_age_s), kNow), message);
    }

    // The stamp 0 alone would give the missed-downlink message, so this also pins that a low
    // uplink is reported first.
    void thresholds_shown_with_six_digits() {
        radio_check_result r;
        r.aver_rssi = -90;
        QVERIFY(radio_check::downlink_verdict(r, -72.1234567, -80, 0, kNow)
                    .startsWith(QStringLiteral("Низкий уровень UL_RSSI(менее -72.1235).")));
    }

    // The year ends the command as four hex digits, high byte first: 2024 is 0x07e8. The
    // comparison is case-sensitive, so these digits must stay lower case.
    void year_command_data() {
        QTest::addColumn<int>("year");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("2024") << 2024 << QByteArray("EDE014021207e8");
        QTest::newRow("2026") << 2026 << QByteArray("EDE014021207ea");
        QTest::newRow("2048: every digit") << 2048 << QByteArray("EDE01402120800");
        QTest::newRow("small year zero-padded") << 9 << QByteArray("EDE01402120009");
    }
    void year_command() {
        QFETCH(int, year);
        QFETCH(QByteArray, command);
        QCOMPARE(meter_commands::clock_year_command(year), command);
    }

    // Code and revision decide together: 0x13 and 0x19 qualify at revision 0x40 but not at 0x30,
    // and 0x10 does not qualify even at 0x40.
    void final_pulse_setting_data() {
        QTest::addColumn<int>("hw_code");
        QTest::addColumn<int>("hw_rev");
        QTest::addColumn<bool>("single_phase");
        QTest::newRow("0x13 rev 0x40") << 0x13 << 0x40 << true;
        QTest::newRow("0x13 rev 0x30") << 0x13 << 0x30 << false;
        QTest::newRow("0x19 rev 0x40") << 0x19 << 0x40 << true;
        QTest::newRow("0x19 rev 0x30") << 0x19 << 0x30 << false;
        QTest::newRow("0x19 rev 0x31") << 0x19 << 0x31 << false;
        QTest::newRow("0x10 rev 0x40") << 0x10 << 0x40 << false;
        QTest::newRow("0x31 rev 0x40") << 0x31 << 0x40 << false;
    }
    void final_pulse_setting() {
        QFETCH(int, hw_code);
        QFETCH(int, hw_rev);
        QFETCH(bool, single_phase);
        QCOMPARE(meter_commands::takes_single_phase_pulse(hw_code, hw_rev), single_phase);
    }
};

// No widgets are used, so a core application is enough and the test needs no display.
QTEST_GUILESS_MAIN(tst_radio_check)

#include "tst_radio_check.moc"
