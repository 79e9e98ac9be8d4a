/*
 * Checks the answers of meter_family in two ways: tables of chosen codes and revisions, readable
 * row by row, and a sweep over all byte values against conditions written out by hand. Each test
 * gets a family with of(code) and asks it; questions that depend on the revision take it as an
 * argument, and some need no family at all. Calibration answers pass through described(), which
 * turns a record pointer or a write into text, so that they compare by content. A changed rule has
 * to be changed in the sweep as well as in the rows it touches.
 */
#include <QTest>

#include "meter/meter_commands.h"
#include "meter/meter_family.h"

namespace {

namespace records = meter_commands::records;
using calibration = meter_family::calibration;

// A write as a text to compare: the record, "rewrite <k>", or "keep".
QByteArray described(const meter_family::calib_write& w) {
    // The record is looked at first, so rewrite_k counts only when record is null. A null record
    // with a rewrite_k of 0 means that nothing is written, shown as "keep".
    if (w.record) {
        return QByteArray(w.record);
    }
    return w.rewrite_k ? "rewrite " + QByteArray::number(w.rewrite_k) : QByteArray("keep");
}

// This overload takes the gross-mismatch records, where a null pointer means that there is none.
// The word "none" keeps that case apart from an empty record in a failure message.
QByteArray described(const char* record) {
    return record ? QByteArray(record) : QByteArray("none");
}

// These must match what described() builds to the letter: the word, one blank and rewrite_k in
// decimal.
const QByteArray rewrite_230 = "rewrite 1828716";
const QByteArray rewrite_60 = "rewrite 1830813";

}  // namespace

// The meter-family table gives the answers the stations have always given, family by family, for the
// families the bench knows and for codes it does not list.
class tst_meter_family : public QObject {
    Q_OBJECT

private slots:
    // Phases: 0 unknown, 1 single, 3 three.
    void station_questions_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("rev");
        QTest::addColumn<int>("phases");
        QTest::addColumn<bool>("self_calibrated");
        QTest::addColumn<bool>("relay_tested");
        QTest::addColumn<bool>("single_pulse");
        QTest::addColumn<bool>("serial_typed");
        QTest::addColumn<bool>("seal");
        QTest::addColumn<bool>("module_watch");
        QTest::addColumn<bool>("reboot");
        const bool y = true;
        const bool n = false;
        // clang-format off
        //                                    code     rev      ph   self relay pulse serial seal watch boot
        QTest::newRow("10 rev 20")          << 0x10  << 0x20  << 1  << n  << y  << n  << n  << n  << n  << n;
        QTest::newRow("11 rev 20")          << 0x11  << 0x20  << 1  << n  << y  << n  << n  << n  << n  << n;
        // 0x13 has bit 1 set (0x13 & 0x02 is 2), which would rule out the relay test by the bit
        // rule, yet it is relay tested: this code is an exception to the rule.
        QTest::newRow("13 rev 40")          << 0x13  << 0x40  << 1  << n  << y  << y  << n  << n  << y  << n;
        QTest::newRow("13 rev 30")          << 0x13  << 0x30  << 1  << n  << y  << n  << n  << n  << y  << y;
        QTest::newRow("19 rev 30")          << 0x19  << 0x30  << 1  << n  << y  << n  << y  << n  << n  << y;
        QTest::newRow("19 rev 31")          << 0x19  << 0x31  << 1  << n  << y  << n  << y  << n  << n  << y;
        QTest::newRow("19 rev 32")          << 0x19  << 0x32  << 1  << n  << y  << y  << y  << n  << n  << y;
        QTest::newRow("19 rev 40")          << 0x19  << 0x40  << 1  << n  << y  << y  << y  << n  << n  << n;
        // For 0x19 only revisions 0x30 and 0x31 refuse the pulse, so the lower revision 0x20 takes
        // it just as 0x32 and 0x40 do. The rule is not a threshold.
        QTest::newRow("19 rev 20")          << 0x19  << 0x20  << 1  << n  << y  << y  << y  << n  << n  << n;
        QTest::newRow("31 rev 40")          << 0x31  << 0x40  << 3  << n  << y  << n  << n  << n  << y  << n;
        // 0x3F is the upper edge of the reboot range: 0x3F & 0xF0 is 0x30, while 0x40 in the row
        // above gives 0x40 and needs no reboot.
        QTest::newRow("31 rev 3F")          << 0x31  << 0x3F  << 3  << n  << y  << n  << n  << n  << y  << y;
        QTest::newRow("34 rev 40")          << 0x34  << 0x40  << 3  << n  << y  << n  << n  << n  << n  << n;
        QTest::newRow("39 rev 40")          << 0x39  << 0x40  << 3  << n  << y  << n  << n  << y  << n  << n;
        QTest::newRow("32 rev 40")          << 0x32  << 0x40  << 3  << y  << n  << n  << n  << n  << y  << n;
        QTest::newRow("33 rev 40")          << 0x33  << 0x40  << 3  << y  << n  << n  << n  << n  << n  << n;
        QTest::newRow("36 rev 40")          << 0x36  << 0x40  << 3  << y  << n  << n  << n  << n  << n  << n;
        QTest::newRow("36 rev 31")          << 0x36  << 0x31  << 3  << y  << n  << n  << n  << n  << n  << y;
        // Codes without a family: bit 1 decides the relay, the revision the reboot.
        QTest::newRow("12 rev 40")          << 0x12  << 0x40  << 0  << n  << n  << n  << n  << n  << n  << n;
        // 0x14 & 0x02 is 0, so the relay is tested, and 0x35 & 0xF0 is 0x30, so the meter reboots,
        // though the code has no family.
        QTest::newRow("14 rev 35")          << 0x14  << 0x35  << 0  << n  << y  << n  << n  << n  << n  << y;
        QTest::newRow("00 rev 00")          << 0x00  << 0x00  << 0  << n  << y  << n  << n  << n  << n  << n;
        // The code lies between the listed 0x34 and 0x36 but its phases stay unknown: they come
        // from the listing, not from the first hex digit.
        QTest::newRow("35 rev 40")          << 0x35  << 0x40  << 0  << n  << y  << n  << n  << n  << n  << n;
        // clang-format on
    }
    void station_questions() {
        QFETCH(int, code);
        QFETCH(int, rev);
        const meter_family f = meter_family::of(code);
        // QTEST compares with the column of the given name and needs the same type, so the enum is
        // mapped to the numbers used in the rows.
        QTEST(int(f.phase == meter_family::phases::single  ? 1
                  : f.phase == meter_family::phases::three ? 3
                                                           : 0),
              "phases");
        QTEST(f.self_calibrated(), "self_calibrated");
        QTEST(f.has(meter_family::relay_tested), "relay_tested");
        QTEST(f.takes_single_phase_pulse(rev), "single_pulse");
        QTEST(f.has(meter_family::serial_typed), "serial_typed");
        QTEST(f.has(meter_family::terminal_cover_seal), "seal");
        QTEST(f.has(meter_family::module_watch), "module_watch");
        // This is asked of the type and not of f, because the revision alone decides it.
        QTEST(meter_family::reboots_before_preparation(rev), "reboot");
        // of() keeps the code it was asked for even when it is not listed, so a caller can still
        // read it back.
        QCOMPARE(f.code, code);
        // Ties two ways of asking together: listed() returns null exactly for the codes whose
        // phases are unknown.
        QCOMPARE(meter_family::listed(code) != nullptr, f.phase != meter_family::phases::unknown);
    }

    // The pulse-output question as the final settings ask it, through the command vocabulary.
    void pulse_through_commands() {
        // 0x13 takes the pulse at revision 0x40 exactly; the next line shows that 0x41 is already
        // refused.
        QVERIFY(meter_commands::takes_single_phase_pulse(0x13, 0x40));
        QVERIFY(!meter_commands::takes_single_phase_pulse(0x13, 0x41));
        QVERIFY(meter_commands::takes_single_phase_pulse(0x19, 0x00));
        QVERIFY(!meter_commands::takes_single_phase_pulse(0x19, 0x31));
        QVERIFY(!meter_commands::takes_single_phase_pulse(0x31, 0x40));
    }

    // What the analysis of the meter's own family computes with.
    void analysis_rules_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("rev");
        QTest::addColumn<bool>("reactive_single");
        QTest::addColumn<bool>("second_current");
        QTest::addColumn<bool>("reactive_three");
        QTest::addColumn<bool>("active_self");
        QTest::addColumn<float>("volts");
        const bool y = true;
        const bool n = false;
        // clang-format off
        //                                     code     rev      react second react active volts
        //                                                       single       three self
        QTest::newRow("10 rev 20")          << 0x10  << 0x20  << n  << n  << n  << n  << 230.0f;
        // The second current follows the lowest bit of the code: 0x11 & 1 is 1 and gives y, 0x10 &
        // 1 is 0 and gives n.
        QTest::newRow("11 rev 20")          << 0x11  << 0x20  << n  << y  << n  << n  << 230.0f;
        QTest::newRow("13 rev 20")          << 0x13  << 0x20  << y  << y  << n  << n  << 230.0f;
        // The three-phase reactive column is y although the code is single-phase, since that rule
        // looks only at the revision. It is up to the caller to ask the question that suits the
        // meter.
        QTest::newRow("13 rev 40")          << 0x13  << 0x40  << y  << y  << y  << n  << 230.0f;
        QTest::newRow("19 rev 30")          << 0x19  << 0x30  << y  << y  << n  << n  << 230.0f;
        QTest::newRow("19 rev 31")          << 0x19  << 0x31  << y  << y  << n  << n  << 230.0f;
        QTest::newRow("19 rev 40")          << 0x19  << 0x40  << y  << y  << y  << n  << 230.0f;
        // Revision 0x32 is not among 0x30, 0x31 and 0x40, the ones that give 0x19 the single-phase
        // reactive correction. At this revision the same meter does take the single-phase pulse,
        // so the two rules must not be merged.
        QTest::newRow("19 rev 32")          << 0x19  << 0x32  << n  << y  << n  << n  << 230.0f;
        QTest::newRow("31 rev 40")          << 0x31  << 0x40  << n  << y  << y  << n  << 230.0f;
        QTest::newRow("31 rev 30")          << 0x31  << 0x30  << n  << y  << n  << n  << 230.0f;
        QTest::newRow("34 rev 40")          << 0x34  << 0x40  << n  << n  << y  << n  << 230.0f;
        QTest::newRow("39 rev 20")          << 0x39  << 0x20  << n  << y  << n  << n  << 230.0f;
        QTest::newRow("32 rev 40")          << 0x32  << 0x40  << n  << n  << y  << y  << 230.0f;
        QTest::newRow("32 rev 30")          << 0x32  << 0x30  << n  << n  << n  << n  << 230.0f;
        // 0x33 is the one code with 60 V as its nominal voltage, at any revision.
        QTest::newRow("33 rev 40")          << 0x33  << 0x40  << n  << y  << y  << y  << 60.0f;
        QTest::newRow("33 rev 31")          << 0x33  << 0x31  << n  << y  << n  << n  << 60.0f;
        // Being self-calibrated is not enough for the active power correction: at revision 0x40 it
        // holds for 0x32 and 0x33, but not for 0x36.
        QTest::newRow("36 rev 40")          << 0x36  << 0x40  << n  << n  << y  << n  << 230.0f;
        // An unlisted code still answers by the general rules: 0x15 & 1 is 1 for the second
        // current, revision 0x40 for the three-phase reactive correction, and 230 V.
        QTest::newRow("unlisted 15 rev 40") << 0x15  << 0x40  << n  << y  << y  << n  << 230.0f;
        // clang-format on
    }
    void analysis_rules() {
        QFETCH(int, code);
        QFETCH(int, rev);
        const meter_family f = meter_family::of(code);
        QTEST(f.reactive_single_phase(rev), "reactive_single");
        QTEST(f.has(meter_family::second_current), "second_current");
        QTEST(meter_family::three_phase_reactive_corrected(rev), "reactive_three");
        QTEST(f.self_active_power_corrected(rev), "active_self");
        // QTEST compares floats with a small tolerance; the sweep at the end compares the same
        // field exactly.
        QTEST(f.nominal_volts, "volts");
    }

    // The initial write and the record of a gross mismatch, each as the analysis of the meter's own
    // family asks it (single: the flag the start sets).
    void calibration_records_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("rev");
        QTest::addColumn<bool>("single");
        QTest::addColumn<QByteArray>("initial");
        QTest::addColumn<QByteArray>("gross");
        QTest::newRow("10 rev 20") << 0x10 << 0x20 << true << QByteArray(records::single_phase_3)
                                   << QByteArray("none");
        QTest::newRow("11 rev 20") << 0x11 << 0x20 << true << QByteArray(records::single_phase_3)
                                   << QByteArray(records::single_phase_4);
        QTest::newRow("13 rev 40") << 0x13 << 0x40 << true << QByteArray(records::single_phase_1)
                                   << QByteArray("none");
        QTest::newRow("13 rev 20") << 0x13 << 0x20 << true << QByteArray(records::single_phase_1)
                                   << QByteArray("none");
        QTest::newRow("19 rev 30") << 0x19 << 0x30 << true << QByteArray(records::single_phase_1)
                                   << QByteArray(records::single_phase_2);
        QTest::newRow("19 rev 31") << 0x19 << 0x31 << true << QByteArray(records::single_phase_1)
                                   << QByteArray(records::single_phase_2);
        QTest::newRow("19 rev 40") << 0x19 << 0x40 << true << QByteArray(records::single_phase_1)
                                   << QByteArray(records::single_phase_2);
        // At revision 0x32 the initial record is single_phase_2, the same one that answers a gross
        // mismatch. At 0x30, 0x31 and 0x40 the two differ.
        QTest::newRow("19 rev 32") << 0x19 << 0x32 << true << QByteArray(records::single_phase_2)
                                   << QByteArray(records::single_phase_2);
        QTest::newRow("31 rev 40") << 0x31 << 0x40 << false << QByteArray(records::three_phase_rev_40)
                                   << QByteArray(records::three_phase_rev_40);
        // Below revision 0x40 this family starts with a rewrite, not a record; the full record is
        // given only for a gross mismatch.
        QTest::newRow("31 rev 30") << 0x31 << 0x30 << false << rewrite_230
                                   << QByteArray(records::three_phase_with_reference);
        QTest::newRow("34 rev 40") << 0x34 << 0x40 << false << QByteArray(records::three_phase_rev_40)
                                   << QByteArray(records::three_phase_rev_40);
        // The initial record of 0x34 does not depend on the revision, but its gross record does:
        // it exists at 0x40 only.
        QTest::newRow("34 rev 20") << 0x34 << 0x20 << false << QByteArray(records::three_phase_rev_40)
                                   << QByteArray("none");
        QTest::newRow("39 rev 40") << 0x39 << 0x40 << false << QByteArray(records::three_phase_rev_40)
                                   << QByteArray(records::three_phase_rev_40);
        QTest::newRow("39 rev 31") << 0x39 << 0x31 << false << rewrite_230
                                   << QByteArray(records::three_phase_with_reference);
        // Self-calibrated codes keep what the meter holds at revision 0x40. The gross record of
        // 0x32 and 0x36 is the same at every revision.
        QTest::newRow("32 rev 40") << 0x32 << 0x40 << false << QByteArray("keep")
                                   << QByteArray(records::three_phase_230v);
        QTest::newRow("32 rev 30") << 0x32 << 0x30 << false << rewrite_230
                                   << QByteArray(records::three_phase_230v);
        // At this revision 0x33 gets no record from either question, so nothing replaces the
        // calibration in the meter.
        QTest::newRow("33 rev 40") << 0x33 << 0x40 << false << QByteArray("keep") << QByteArray("none");
        QTest::newRow("33 rev 30") << 0x33 << 0x30 << false << rewrite_60
                                   << QByteArray(records::three_phase_60v);
        QTest::newRow("36 rev 40") << 0x36 << 0x40 << false << QByteArray("keep")
                                   << QByteArray(records::three_phase_230v);
        QTest::newRow("36 rev 20") << 0x36 << 0x20 << false << rewrite_230
                                   << QByteArray(records::three_phase_230v);
    }
    void calibration_records() {
        QFETCH(int, code);
        QFETCH(int, rev);
        QFETCH(bool, single);
        const meter_family f = meter_family::of(code);
        // The flag is passed in and not taken from the family, so one code can be asked both ways,
        // as unlisted_codes does.
        QTEST(described(f.initial_write(rev, single)), "initial");
        // The order matters: the single flag wins over the family, and only then do
        // self-calibrated codes turn to their own gross record. Asking 0x32 at revision 0x30 for
        // the three-phase one would give none instead of three_phase_230v.
        const char* gross = single                ? f.single_phase_gross_record()
                            : f.self_calibrated() ? f.self_gross_record(rev)
                                                  : f.three_phase_gross_record(rev);
        QTEST(described(gross), "gross");
    }

    // Codes without a family keep what the stations have always done with them, in every analysis.
    void unlisted_codes_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("rev");
        QTest::addColumn<QByteArray>("initial_single");
        QTest::addColumn<QByteArray>("initial_three");
        QTest::addColumn<QByteArray>("gross_three");
        // Revision 0x40 alone is enough for the three-phase gross record, even without a family;
        // at 0x30 in the next row there is none.
        QTest::newRow("12 rev 40") << 0x12 << 0x40 << QByteArray(records::single_phase_3)
                                   << QByteArray("keep") << QByteArray(records::three_phase_rev_40);
        QTest::newRow("12 rev 30") << 0x12 << 0x30 << QByteArray(records::single_phase_3) << rewrite_230
                                   << QByteArray("none");
        QTest::newRow("00 rev 00") << 0x00 << 0x00 << QByteArray(records::single_phase_3) << rewrite_230
                                   << QByteArray("none");
    }
    void unlisted_codes() {
        QFETCH(int, code);
        QFETCH(int, rev);
        const meter_family f = meter_family::of(code);
        // Guards the premise of the rows: once a code gets a family, its row stops here, before
        // the answers are compared.
        QVERIFY(!meter_family::listed(code));
        QTEST(described(f.initial_write(rev, true)), "initial_single");
        QTEST(described(f.initial_write(rev, false)), "initial_three");
        QTEST(described(f.three_phase_gross_record(rev)), "gross_three");
        // From here on the expected values are fixed and not taken from columns, because they hold
        // for each row whatever its revision.
        QCOMPARE(described(f.single_phase_gross_record()), QByteArray("none"));
        QCOMPARE(described(f.self_gross_record(rev)), QByteArray("none"));
        QVERIFY(!f.self_active_power_corrected(rev));
        QVERIFY(!f.reactive_single_phase(rev));
        QCOMPARE(f.nominal_volts, 230.0f);
    }

    void reference_fit_data() {
        QTest::addColumn<int>("reference");
        QTest::addColumn<int>("meter");
        QTest::addColumn<int>("group");  // 0 none, 1 single-phase, 3 three-phase
        QTest::newRow("10 with 10") << 0x10 << 0x10 << 1;
        QTest::newRow("10 with 11") << 0x10 << 0x11 << 1;
        QTest::newRow("11 with 13") << 0x11 << 0x13 << 1;
        QTest::newRow("11 with 19") << 0x11 << 0x19 << 1;
        QTest::newRow("31 with 31") << 0x31 << 0x31 << 3;
        QTest::newRow("31 with 34") << 0x31 << 0x34 << 3;
        // 0x32 can serve as the reference for three-phase meters but is not accepted as the meter,
        // which the row "31 with 32" shows.
        QTest::newRow("32 with 39") << 0x32 << 0x39 << 3;
        QTest::newRow("11 with 31") << 0x11 << 0x31 << 0;
        QTest::newRow("31 with 10") << 0x31 << 0x10 << 0;
        QTest::newRow("31 with 32") << 0x31 << 0x32 << 0;
        QTest::newRow("31 with 36") << 0x31 << 0x36 << 0;
        // The fit is not symmetrical: 0x13 is accepted as a meter beside reference 0x10 or 0x11,
        // but cannot be the reference itself.
        QTest::newRow("13 with 10") << 0x13 << 0x10 << 0;
        // Equal codes do not fit by themselves; the reference has to be one of 0x10, 0x11, 0x31
        // and 0x32.
        QTest::newRow("19 with 19") << 0x19 << 0x19 << 0;
        QTest::newRow("34 with 31") << 0x34 << 0x31 << 0;
        QTest::newRow("39 with 39") << 0x39 << 0x39 << 0;
        QTest::newRow("33 with 31") << 0x33 << 0x31 << 0;
        // The reference is valid here, so it is the unlisted meter code that leads to none.
        QTest::newRow("10 with 12") << 0x10 << 0x12 << 0;
        QTest::newRow("00 with 00") << 0x00 << 0x00 << 0;
    }
    void reference_fit() {
        QFETCH(int, reference);
        QFETCH(int, meter);
        const calibration g = meter_family::reference_fit(reference, meter);
        // The enum is mapped to the numbers of the group column, so that the rows can hold plain
        // ints.
        QTEST(g == calibration::single_phase_reference  ? 1
              : g == calibration::three_phase_reference ? 3
                                                        : 0,
              "group");
    }

    // The literals the stations carried before the table, word for word, against the table for every
    // code and revision a version text can give.
    void same_answers_as_the_old_literals() {
        // Covers 256 * 256 = 65536 pairs of code and revision, and as many pairs of reference and
        // meter. The expected side uses literals only and asks the table nothing, or an error in
        // the table would confirm itself.
        for (int hw = 0; hw <= 0xFF; ++hw) {
            const meter_family f = meter_family::of(hw);
            for (int rev = 0; rev <= 0xFF; ++rev) {
                // Names the failing pair in hex, in the manner of the row names: 0x13 and 0x40
                // give "13 rev 40".
                const QByteArray at = QByteArray::number(hw, 16) + " rev " + QByteArray::number(rev, 16);
                // Three separate values, not a range: 0x32 lies between them and is excluded.
                // Below, this matters for 0x19 only.
                const bool new_revision = rev == 0x30 || rev == 0x31 || rev == 0x40;
                QVERIFY2(f.self_calibrated() == (hw == 0x32 || hw == 0x33 || hw == 0x36), at);
                // The test for 0x13 has to stand beside the bit test, since 0x13 & 0x02 is 2 and
                // would make the answer false.
                QVERIFY2(f.has(meter_family::relay_tested) == (hw == 0x13 || (hw & 0x02) == 0), at);
                QVERIFY2(f.takes_single_phase_pulse(rev) ==
                             ((hw == 0x13 && rev == 0x40) || (hw == 0x19 && rev != 0x30 && rev != 0x31)),
                         at);
                QVERIFY2(f.has(meter_family::serial_typed) == (hw == 0x19), at);
                QVERIFY2(f.has(meter_family::terminal_cover_seal) == (hw == 0x39), at);
                QVERIFY2(f.has(meter_family::module_watch) == (hw == 0x13 || hw == 0x31 || hw == 0x32), at);
                // The mask drops the low digit, so all of 0x30 to 0x3F reboot, not just the
                // revisions that occur in the tables.
                QVERIFY2(meter_family::reboots_before_preparation(rev) == ((rev & 0xF0) == 0x30), at);
                QVERIFY2(f.reactive_single_phase(rev) == (hw == 0x13 || (hw == 0x19 && new_revision)), at);
                QVERIFY2(f.has(meter_family::second_current) == ((hw & 1) != 0), at);
                QVERIFY2(f.nominal_volts == (hw == 0x33 ? 60.0f : 230.0f), at);
                QVERIFY2(f.self_active_power_corrected(rev) == ((hw == 0x32 || hw == 0x33) && rev == 0x40),
                         at);

                // 0x19 is asked twice: first with its three revisions, then for all the others.
                // Every remaining code ends at single_phase_3, three-phase ones such as 0x31
                // included, because the flag in the call below overrides what the family is.
                const char* single_initial = (hw == 0x13 || (hw == 0x19 && new_revision))
                                                 ? records::single_phase_1
                                             : hw == 0x19 ? records::single_phase_2
                                                          : records::single_phase_3;
                QVERIFY2(described(f.initial_write(rev, true)) == single_initial, at);
                QByteArray three_initial;
                // 0x34 has to be caught before the plain revision test, which would turn it into
                // "keep" at 0x40. 0x33 at 0x40 fails both this condition and the next and so does
                // end at "keep".
                if (hw == 0x34 || ((hw == 0x31 || hw == 0x39) && rev == 0x40)) {
                    three_initial = records::three_phase_rev_40;
                } else if (hw == 0x33 && rev != 0x40) {
                    three_initial = rewrite_60;
                } else if (rev == 0x40) {
                    three_initial = "keep";
                } else {
                    three_initial = rewrite_230;
                }
                QVERIFY2(described(f.initial_write(rev, false)) == three_initial, at);

                const char* single_gross = hw == 0x11   ? records::single_phase_4
                                           : hw == 0x19 ? records::single_phase_2
                                                        : nullptr;
                // Both sides go through described(), so two null pointers meet as "none" and
                // records compare by their text, not by address.
                QVERIFY2(described(f.single_phase_gross_record()) == described(single_gross), at);
                // The revision is tested before the code, so at 0x40 every code gets this record,
                // self-calibrated and unlisted ones too. Only below or above it do 0x31 and 0x39
                // have one of their own.
                const char* three_gross = rev == 0x40                  ? records::three_phase_rev_40
                                          : (hw == 0x31 || hw == 0x39) ? records::three_phase_with_reference
                                                                       : nullptr;
                QVERIFY2(described(f.three_phase_gross_record(rev)) == described(three_gross), at);
                // 0x32 and 0x36 have a record at any revision, while 0x33 loses its record at
                // 0x40.
                const char* self_gross = (hw == 0x32 || hw == 0x36)    ? records::three_phase_230v
                                         : (hw == 0x33 && rev != 0x40) ? records::three_phase_60v
                                                                       : nullptr;
                QVERIFY2(described(f.self_gross_record(rev)) == described(self_gross), at);
            }
            // Here hw plays the reference and m the meter. The loop stands beside the one over
            // revisions, not inside it, as the fit does not depend on the revision.
            for (int m = 0; m <= 0xFF; ++m) {
                const calibration g = meter_family::reference_fit(hw, m);
                const bool single =
                    (hw == 0x10 || hw == 0x11) && (m == 0x10 || m == 0x11 || m == 0x19 || m == 0x13);
                // single and three cannot both be true, since their reference codes differ, so the
                // order of the choice below does not matter.
                const bool three = (hw == 0x31 || hw == 0x32) && (m == 0x31 || m == 0x34 || m == 0x39);
                QVERIFY(g == (single  ? calibration::single_phase_reference
                              : three ? calibration::three_phase_reference
                                      : calibration::none));
            }
        }
    }
};

// No application object is made, as these tests need no event loop. A test with timers or queued
// signals would need another main macro.
QTEST_APPLESS_MAIN(tst_meter_family)
#include "tst_meter_family.moc"
