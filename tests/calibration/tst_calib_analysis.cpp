/*
 * Checks the arithmetic and decisions between two sets of readings and what is logged or sent for
 * them, with no meter, timer or window. The plausibility and correction tables start from a pair
 * that good_pair makes acceptable for one family, change at most one reading, and pass it through
 * check or correct, which pick the function for that family. An unexpected outcome can therefore
 * be traced to a single reading. Rows share no state and may run in any order. If a nominal value
 * or an expected offset changes in the calibration code, good_pair has to follow, or even the
 * unchanged rows fail.
 */
#include <QTest>
#include <cmath>
#include <cstring>

#include "calibration/calib_correction.h"
#include "calibration/calib_plausibility.h"
#include "meter/DLMS_obis_pack.h"
#include "meter/meter_commands.h"

Q_DECLARE_METATYPE(measure_set)

namespace {

// Positions in measure_set.
enum { UA, UB, UC, IA, IB, IC, IN_, F, A21, A32, PA, PB, PC, QA, QB, QC };

// The tables hold this as an int column, so rows cast it on the way in and the test functions cast
// it back.
enum family { single, three, self };

// A reference meter and a meter under calibration whose readings are plausible and in tolerance for
// the family (the meter reads what the corrections take as the truth).
struct pair_of_sets {
    // The reference meter's readings; the self family never passes them to the code under test.
    measure_set r;
    // The readings of the meter under calibration, which the corrections act on.
    measure_set m;
};

// The hardware code matters for the self family only, where it selects the nominal voltage. Rows
// that change nothing rely on this pair both passing the plausibility check and needing no
// correction.
pair_of_sets good_pair(family f, int hw) {
    pair_of_sets s;
    for (int x = 0; x < 3; ++x) {
        // Adding x to the phase A position reaches phases B and C only because the enum keeps the
        // three phases of each quantity adjacent and in order.
        s.r[UA + x] = 230.0f;
        s.r[IA + x] = 5.0f;
        s.r[PA + x] = 1000.0f;
        // Reactive power has to be clearly negative here: the table below expects a reference
        // value of -99 to be refused already.
        s.r[QA + x] = -500.0f;
    }
    s.r.F = 50.0f;
    s.r.A21 = 120.0f;
    s.r.A32 = 120.0f;
    // Copy first, then shift: voltages, active powers, frequency and angles stay equal to the
    // reference unless a family branch below replaces them.
    s.m = s.r;
    if (f == single) {
        // The expected current lies slightly above the reference's 5 A. A meter reading exactly
        // 5.0 deviates by 5.0 / 5.039 - 1 = -0.0077, beyond 0.0025, which is why the row "single
        // IA against Iref" expects code 31.
        s.m.IA = 5.039f;
        s.m.IB = 5.039f;
        // Gives -500 - 10.35 = -510.35, the value the expected log lines show. An unshifted -500
        // would deviate by about -0.020 and be corrected, as the row "single 0x13 reactive QA"
        // expects.
        s.m.QA = float(-500.0 - 230.0 * 0.045);
        s.m.QB = s.m.QA;
    } else if (f == three) {
        for (int x = 0; x < 3; ++x) {
            // The three-phase offsets differ from the single-phase ones: 5.0464 for current and
            // -500 - 12.88 = -512.88 for reactive power. Rows that set IC to 5.0 or QC to -500
            // therefore count as deviations.
            s.m[IA + x] = float(5.0 + 0.0464);
            s.m[QA + x] = float(-500.0 - 230.0 * 0.056);
        }
    } else {
        // With no reference, the nominal values are the truth: 60 V and 300 W for 0x33, otherwise
        // 230 V and 1150 W, with zero reactive power. Current stays at the 5 A copied above.
        const float un = hw == 0x33 ? 60.0f : 230.0f;
        for (int x = 0; x < 3; ++x) {
            s.m[UA + x] = un;
            s.m[PA + x] = un * 5.0f;
            s.m[QA + x] = 0.0f;
        }
    }
    return s;
}

// Only the single-phase check receives hardware and revision, so in three-phase rows those columns
// have no effect on the verdict. The self case leaves the switch for the final return, which gives
// every path a result.
plausibility check(family f, const pair_of_sets& s, int hw, int rev) {
    switch (f) {
        case single:
            return plausibility_single_phase(s.r, s.m, hw, rev);
        case three:
            return plausibility_three_phase(s.r, s.m);
        case self:
            break;
    }
    return plausibility_self(s.m);
}

// Unlike the plausibility check, all three families depend on hardware and revision here: they
// decide which quantities are corrected and whether a gross mismatch gives a record instead.
correction_plan correct(family f, const pair_of_sets& s, int hw, int rev) {
    switch (f) {
        case single:
            return corrections_single_phase(s.r, s.m, hw, rev);
        case three:
            return corrections_three_phase(s.r, s.m, hw, rev);
        case self:
            break;
    }
    return corrections_self(s.m, hw, rev);
}

// Keeps the order of the commands, so comparing with the expected list also checks the order in
// which they would be sent.
QList<int> codes_of(const correction_plan& plan) {
    QList<int> out;
    for (const calib_correction& c : plan.commands) {
        out << int(c.code);
    }
    return out;
}

// Hexadecimal record texts as they are sent (blanks are not data).
QByteArray bytes_of_record(const char* hex) {
    // Applied to both the expected and the planned record, so spacing in the text cannot cause a
    // mismatch, and an absent record compares equal to an empty one.
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

}  // namespace

// The pure parts of the analysis: the deviation, the tolerance test, the correction command, and the
// plausibility checks and corrections of the three families, from two measurement sets.
class tst_calib_analysis : public QObject {
    Q_OBJECT

private slots:
    void correction_command_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<float>("truth");
        QTest::addColumn<float>("measured");
        // A voltage 0.5 % low, as a single-phase correction of UA sends it.
        QTest::newRow("UA 0.5 %") << 32 << 230.0f << 228.85f;
        QTest::newRow("IC") << 71 << 5.0464f << 5.1f;
        // Both values are negative, so the ratio is still positive: -510.35 / -505 is about
        // 1.0106.
        QTest::newRow("QB") << 42 << -510.35f << -505.0f;
    }
    // Takes the eight bytes apart again: two header bytes, two bytes of packed OBIS code, and the
    // ratio as a four-byte float. The correction code travels as the C field, with the other
    // fields fixed.
    void correction_command() {
        QFETCH(int, code);
        QFETCH(float, truth);
        QFETCH(float, measured);
        const QByteArray cmd = set_val_obis_c(obis_electro_c(code), truth, measured);
        QCOMPARE(cmd.size(), 8);
        QCOMPARE(quint8(cmd[0]), quint8(0xEF));
        QCOMPARE(quint8(cmd[1]), quint8(0x1F));
        OBIS_obj obis;
        QCOMPARE(ElectroGet_OBIS(reinterpret_cast<const uint8_t*>(cmd.constData()) + 2, 2, &obis), 2);
        QCOMPARE(int(obis.A), 1);
        QCOMPARE(int(obis.B), 0);
        QCOMPARE(int(obis.C), code);
        QCOMPARE(int(obis.D), 7);
        QCOMPARE(int(obis.E), 0);
        const float ratio = truth / measured;
        const uint8_t* tail = reinterpret_cast<const uint8_t*>(cmd.constData()) + 4;
        // The lowest byte comes first, so a ratio of 1.0 (3F800000) arrives as 00 00 80 3F.
        // Shifting keeps this independent of the host's byte order, and the casts come before the
        // shifts so that the top byte is not shifted into the sign bit of an int.
        const quint32 bits =
            quint32(tail[0]) | quint32(tail[1]) << 8 | quint32(tail[2]) << 16 | quint32(tail[3]) << 24;
        float sent = 0;
        // Copying the bits reads them as a float without breaking the aliasing rules, as a pointer
        // cast would.
        std::memcpy(&sent, &bits, sizeof sent);
        QCOMPARE(sent, ratio);
    }

    void deviation_and_tolerance_data() {
        QTest::addColumn<float>("a");
        QTest::addColumn<float>("b");
        QTest::addColumn<float>("tolerance");
        QTest::addColumn<bool>("out");
        QTest::newRow("equal values") << 230.0f << 230.0f << 0.001f << false;
        // 230.2 / 230 - 1 is about 0.00087, inside 0.001; the next two rows deviate by about
        // 0.0013 on either side, so the sign must not matter.
        QTest::newRow("just inside") << 230.2f << 230.0f << 0.001f << false;
        QTest::newRow("beyond, high") << 230.3f << 230.0f << 0.001f << true;
        QTest::newRow("beyond, low") << 229.7f << 230.0f << 0.001f << true;
        QTest::newRow("main tolerance, 0.0026 high") << 1.0026f << 1.0f << 0.0025f << true;
        QTest::newRow("main tolerance, 0.0024 low") << 0.9976f << 1.0f << 0.0025f << false;
    }
    void deviation_and_tolerance() {
        QFETCH(float, a);
        QFETCH(float, b);
        QFETCH(float, tolerance);
        QFETCH(bool, out);
        // The second argument is the base, and the sign is kept. QCOMPARE on floats allows a
        // relative difference of about one in 100000, so this does not demand identical bits.
        QCOMPARE(delta_val(a, b), a / b - 1.0f);
        QCOMPARE(out_of_tolerance(delta_val(a, b), tolerance), out);
    }
    // The limit itself is still in tolerance, while the very next float above it is out, in both
    // directions. A change from > to >= in the comparison would fail here.
    void equal_to_tolerance_is_in_tolerance() {
        for (float t : {0.001f, 0.0025f}) {
            QVERIFY(!out_of_tolerance(t, t));
            QVERIFY(!out_of_tolerance(-t, t));
            QVERIFY(out_of_tolerance(std::nextafter(t, 1.0f), t));
            QVERIFY(out_of_tolerance(-std::nextafter(t, 1.0f), t));
        }
        // The log line reads the tolerance as it was specified.
        QCOMPARE(calib_number(double(0.001f)), QStringLiteral("0.001"));
        // Widened to double, 0.0025f is about 0.00249999994, so the number has to be rounded when
        // it is written for the log to read 0.0025.
        QCOMPARE(calib_number(double(0.0025f)), QStringLiteral("0.0025"));
    }

    void plausibility_checks_data() {
        QTest::addColumn<int>("fam");
        QTest::addColumn<int>("hw");
        QTest::addColumn<int>("rev");
        QTest::addColumn<bool>("on_reference");  // the changed value is the reference meter's
        QTest::addColumn<int>("field");          // -1: nothing changed
        QTest::addColumn<float>("value");
        QTest::addColumn<QString>("failure");  // empty: passes
        // The typed parameters turn literals such as 0 and -150 into the float that the column is
        // declared with; QTest insists that each streamed value has exactly its column's type.
        const auto row = [](const char* name, family f, int hw, int rev, bool on_r, int field, float v,
                            const char* failure) {
            QTest::newRow(name) << int(f) << hw << rev << on_r << field << v << QString::fromUtf8(failure);
        };
        row("single 0x10 passes", single, 0x10, 0x20, false, -1, 0, "");
        row("single 0x10 has no second current", single, 0x10, 0x20, false, IB, 0, "");
        row("single 0x11 without second current", single, 0x11, 0x20, false, IB, 0,
            "нет тока фазы B счетчика");
        // Reference current has two limits with different messages: 3.5 A is too low, while 0.5 A
        // in the next row counts as no current.
        row("single reference low current", single, 0x10, 0x20, true, IA, 3.5f,
            "слишком низкий ток фазы А эталона");
        row("single reference no current", single, 0x10, 0x20, true, IA, 0.5f, "нет тока фазы А эталона");
        row("single reference no voltage", single, 0x10, 0x20, true, UA, 0, "нет напряжения фазы А эталона");
        row("single reference frequency", single, 0x10, 0x20, true, F, 0, "ошибка измерения частоты эталона");
        row("single reference reactive", single, 0x10, 0x20, true, QA, -99,
            "реактивная мощность фазы А эталона больше 0");
        row("single meter no voltage", single, 0x13, 0x40, false, UA, 29, "нет напряжения фазы А счетчика");
        // The single-phase message for active power ends with the reading itself; the three-phase
        // and self messages do not.
        row("single meter active power", single, 0x10, 0x20, false, PA, -150,
            "активная мощность фазы А счетчика меньше 0    -150");
        row("single meter reactive", single, 0x10, 0x20, false, QA, 5,
            "реактивная мощность фазы А счетчика больше 0");
        row("single 0x13 phase B active power", single, 0x13, 0x40, false, PB, -101,
            "активная мощность фазы B счетчика меньше 0    -101");
        // Phase B reactive power is still checked for this revision, although
        // single_phase_value_lines expects no QA or QB lines in its log.
        row("single 0x19 phase B reactive", single, 0x19, 0x32, false, QB, 0,
            "реактивная мощность фазы B счетчика больше 0");
        row("three passes", three, 0x31, 0x40, false, -1, 0, "");
        row("three reference phase C voltage", three, 0x31, 0x40, true, UC, 10,
            "нет напряжения фазы C эталона");
        row("three reference phase B current", three, 0x34, 0x40, true, IB, 0.05f, "нет тока фазы B эталона");
        row("three reference reactive C", three, 0x39, 0x40, true, QC, 0,
            "реактивная мощность фазы C эталона больше 0");
        row("three meter phase B current", three, 0x31, 0x40, false, IB, 0, "нет тока фазы B счетчика");
        row("three meter active C", three, 0x31, 0x40, false, PC, -200,
            "активная мощность фазы C счетчика меньше 0");
        row("three meter reactive A", three, 0x31, 0x40, false, QA, 0,
            "реактивная мощность фазы А счетчика больше 0");
        row("three angle 119.8 passes", three, 0x31, 0x40, false, A21, 119.8f, "");
        row("three angle 240 fails", three, 0x31, 0x40, false, A32, 240,
            "нарушение чередования фаз счетчика");
        row("self passes", self, 0x36, 0x40, false, -1, 0, "");
        row("self 60 V passes", self, 0x33, 0x40, false, -1, 0, "");
        row("self active power 99", self, 0x32, 0x40, false, PA, 99,
            "активная мощность фазы А счетчика меньше 0");
        // Here the expected reactive power is zero, so the check is a band: 11 and, in the next
        // row, -11 both fail, each with its own message.
        row("self reactive QB 11", self, 0x32, 0x40, false, QB, 11,
            "реактивная мощность фазы B счетчика меньше 0");
        row("self reactive QC -11", self, 0x32, 0x40, false, QC, -11,
            "реактивная мощность фазы C счетчика больше 0");
        row("self angle 120.4 passes", self, 0x36, 0x40, false, A21, 120.4f, "");
        row("self angle 240 fails", self, 0x36, 0x40, false, A21, 240, "нарушение чередования фаз счетчика");
        row("self frequency", self, 0x36, 0x40, false, F, 0, "ошибка измерения частоты счетчика");
    }
    void plausibility_checks() {
        QFETCH(int, fam);
        QFETCH(int, hw);
        QFETCH(int, rev);
        QFETCH(bool, on_reference);
        QFETCH(int, field);
        QFETCH(float, value);
        QFETCH(QString, failure);
        pair_of_sets s = good_pair(family(fam), hw);
        if (field >= 0) {
            (on_reference ? s.r : s.m)[field] = value;
        }
        const plausibility p = check(family(fam), s, hw, rev);
        QCOMPARE(p.passed, failure.isEmpty());
        if (!failure.isEmpty()) {
            // The failure must be the last line logged, so checking stops at the first reading
            // that fails.
            QCOMPARE(p.lines.last(), failure);
            // Nothing is logged after the failing check.
            QCOMPARE(p.lines.count(failure), 1);
        }
    }

    void single_phase_value_lines_data() {
        QTest::addColumn<int>("hw");
        QTest::addColumn<int>("rev");
        QTest::addColumn<QStringList>("lines");
        const QStringList base{"эталон  UA = 230", "счетчик UA = 230", "эталон  IA = 5",
                               "счетчик IA = 5.039"};
        const QStringList q{"эталон  QA = -500", "счетчик QA = -510.35", "эталон  QB = -500",
                            "счетчик QB = -510.35"};
        QTest::newRow("0x10") << 0x10 << 0x20 << base;
        QTest::newRow("0x11") << 0x11 << 0x20 << base + QStringList{"счетчик IB = 5.039"};
        QTest::newRow("0x13") << 0x13 << 0x40 << base + q + QStringList{"счетчик IB = 5.039"};
        QTest::newRow("0x19 rev 0x31") << 0x19 << 0x31 << base + q + QStringList{"счетчик IB = 5.039"};
        // Revision decides as well as hardware: for 0x19, the reactive values are logged at 0x31
        // but not at 0x32, while the second current is logged at both.
        QTest::newRow("0x19 rev 0x32") << 0x19 << 0x32 << base + QStringList{"счетчик IB = 5.039"};
    }
    void single_phase_value_lines() {
        QFETCH(int, hw);
        QFETCH(int, rev);
        QFETCH(QStringList, lines);
        const plausibility p = check(single, good_pair(single, hw), hw, rev);
        QVERIFY(p.passed);
        QCOMPARE(p.lines, lines);
    }

    // Both angles are logged before the verdict, so the good 120 appears even though A21 alone is
    // wrong.
    void phase_order_lines() {
        pair_of_sets s = good_pair(three, 0x31);
        s.m.A21 = 240.0f;
        const plausibility p = check(three, s, 0x31, 0x40);
        QCOMPARE(p.lines, (QStringList{"240", "120", "нарушение чередования фаз счетчика"}));
    }

    void corrections_data() {
        QTest::addColumn<int>("fam");
        QTest::addColumn<int>("hw");
        QTest::addColumn<int>("rev");
        QTest::addColumn<bool>("on_reference");
        QTest::addColumn<int>("field");
        QTest::addColumn<float>("value");
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<bool>("gross");
        QTest::addColumn<QByteArray>("record");
        namespace rec = meter_commands::records;
        // The defaults describe an ordinary row: no gross mismatch and an empty record, so only
        // the expected codes have to be given.
        const auto row = [](const char* name, family f, int hw, int rev, bool on_r, int field, float v,
                            QList<int> codes, bool gross = false, const char* record = nullptr) {
            QTest::newRow(name) << int(f) << hw << rev << on_r << field << v << codes << gross
                                << (record ? bytes_of_record(record) : QByteArray());
        };
        row("single in tolerance", single, 0x10, 0x20, false, -1, 0, {});
        row("single UA 0.5 % low", single, 0x10, 0x20, false, UA, 228.85f, {32});
        row("single IA against Iref", single, 0x10, 0x20, false, IA, 5.0f, {31});
        row("single 0x11 IB", single, 0x11, 0x20, false, IB, 5.2f, {51});
        row("single 0x10 ignores IB", single, 0x10, 0x20, false, IB, 5.2f, {});
        row("single 0x13 reactive QA", single, 0x13, 0x40, false, QA, -500, {22});
        row("single 0x19 rev 0x32 no reactive", single, 0x19, 0x32, false, QA, -500, {});
        row("single all at once", single, 0x13, 0x40, false, QB, -400, {42});
        // 2.0 A against an expected 5.039 A is too far off to correct: the plan carries a record
        // and no commands. Hardware 0x13 and 0x10, two rows further on, are corrected even at 100
        // V.
        row("single 0x11 gross", single, 0x11, 0x20, false, IA, 2.0f, {}, true, rec::single_phase_4);
        row("single 0x19 gross", single, 0x19, 0x40, false, UA, 100, {}, true, rec::single_phase_2);
        row("single 0x13 gross corrects", single, 0x13, 0x40, false, UA, 100, {32});
        row("single 0x10 gross corrects", single, 0x10, 0x20, false, UA, 100, {32});
        row("three in tolerance", three, 0x31, 0x40, false, -1, 0, {});
        row("three UB 0.0026", three, 0x31, 0x40, false, UB, 230.0f * 1.0026f, {52});
        row("three UB 0.0024", three, 0x31, 0x40, false, UB, 230.0f * 1.0024f, {});
        row("three IC", three, 0x34, 0x40, false, IC, 5.0f, {71});
        row("three reactive QC rev 0x40", three, 0x39, 0x40, false, QC, -500, {62});
        row("three no reactive other revision", three, 0x39, 0x30, false, QC, -500, {});
        // For 0x31 the revision selects the record: this one at 0x30, another at 0x40 in the next
        // row.
        row("three 0x31 rev 0x30 gross", three, 0x31, 0x30, false, UA, 100, {}, true,
            rec::three_phase_with_reference);
        row("three 0x31 rev 0x40 gross", three, 0x31, 0x40, false, IB, 1.0f, {}, true,
            rec::three_phase_rev_40);
        row("three 0x34 rev 0x30 gross corrects", three, 0x34, 0x30, false, UA, 100, {32});
        row("self in tolerance", self, 0x36, 0x40, false, -1, 0, {});
        row("self UA", self, 0x36, 0x40, false, UA, 231, {32});
        row("self 0x36 no power correction", self, 0x36, 0x40, false, PB, 1100, {});
        row("self 0x32 power correction", self, 0x32, 0x40, false, PB, 1100, {42});
        row("self 0x33 rev 0x30 no power correction", self, 0x33, 0x30, false, PA, 250, {});
        row("self 0x32 gross", self, 0x32, 0x40, false, IC, 2.0f, {}, true, rec::three_phase_230v);
        row("self 0x33 rev 0x30 gross", self, 0x33, 0x30, false, UB, 20, {}, true, rec::three_phase_60v);
        // A gross mismatch does not guarantee a record: 20 V against 60 V is gross, yet this
        // revision has none, so code using the plan must test both.
        row("self 0x33 rev 0x40 gross, no record", self, 0x33, 0x40, false, UB, 20, {}, true);
    }
    void corrections() {
        QFETCH(int, fam);
        QFETCH(int, hw);
        QFETCH(int, rev);
        QFETCH(bool, on_reference);
        QFETCH(int, field);
        QFETCH(float, value);
        QFETCH(QList<int>, codes);
        QFETCH(bool, gross);
        QFETCH(QByteArray, record);
        pair_of_sets s = good_pair(family(fam), hw);
        if (field >= 0) {
            (on_reference ? s.r : s.m)[field] = value;
        }
        const correction_plan plan = correct(family(fam), s, hw, rev);
        QCOMPARE(plan.gross, gross);
        QCOMPARE(bytes_of_record(plan.record.constData()), record);
        // Also covers the gross rows, where the list must be empty: a record and correction
        // commands are not planned together.
        QCOMPARE(codes_of(plan), codes);
    }

    void correction_lines_and_ratios() {
        pair_of_sets s = good_pair(single, 0x10);
        s.m.UA = 228.85f;
        const correction_plan plan = correct(single, s, 0x10, 0x20);
        QCOMPARE(plan.commands.size(), 1);
        const calib_correction& c = plan.commands.first();
        // The logged deviation keeps its sign, here about -0.005, although its magnitude is what
        // exceeds 0.0025. The expected text repeats the float arithmetic because its rounding can
        // show within six digits.
        QCOMPARE(c.line, QStringLiteral("delta UA = %1 > 0.0025")
                             .arg(QString::number(double(228.85f / 230.0f - 1.0f), 'g', 6)));
        // The ratio is the truth over the measured value.
        QCOMPARE(c.a, 230.0f);
        // The ratio sent is thus 230 / 228.85, about 1.005, which raises a reading that is 0.5 %
        // low.
        QCOMPARE(c.b, 228.85f);
    }

    void gross_mismatch_lines() {
        pair_of_sets s = good_pair(three, 0x31);
        s.m.UA = 100.0f;
        const correction_plan plan = correct(three, s, 0x31, 0x30);
        // For a gross mismatch, delta is the plain ratio 100 / 230 = 0.434783, without subtracting
        // 1 as in the correction lines. Only the quantity that is far off gets a line.
        QCOMPARE(plan.lines, (QStringList{QStringLiteral("UAo=100   UAe=230   delta=%1")
                                              .arg(QString::number(double(100.0f / 230.0f), 'g', 6))}));
    }
};

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_calib_analysis)
#include "tst_calib_analysis.moc"
