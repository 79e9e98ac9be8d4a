/*
 * Decides whether a set of readings is believable enough to calculate corrections from. Each
 * function passes its conditions through a checker, which keeps the first failure and ignores what
 * follows, so the order of the calls decides which message is logged. Readings of the reference
 * meter, where there is one, are tested before those of the meter under test. Presence of voltage
 * and current comes before power and phase angles.
 */
#include "calibration/calib_plausibility.h"

#include "calibration/calib_correction.h"
#include "meter/meter_family.h"

namespace {

// The checks run in order until one fails; a failed check adds its message and nothing after it runs.
struct checker {
    plausibility out;
    // Returns true once a check has failed, now or earlier. The arguments are evaluated in either
    // case, so conditions and messages must be harmless to compute after a failure.
    bool fail_when(bool condition, const QString& message) {
        if (out.passed && condition) {
            out.passed = false;
            out.lines << message;
        }
        return !out.passed;
    }
    // Drops the text after a failure, which keeps the failed check's message last in the list.
    void line(const QString& text) {
        if (out.passed) {
            out.lines << text;
        }
    }
};

const char* const phase_letter[3] = {"А", "B", "C"};

// x is a phase index from 0 to 2. The format and the letter are read as UTF-8 because the messages
// are Russian.
QString phase_text(const char* format, int x) {
    return QString::fromUtf8(format).arg(QString::fromUtf8(phase_letter[x]));
}

// Callers pad the shorter word for the reference with a space, so that the values of both meters
// line up in the log.
QString value_line(const char* who, const char* name, float v) {
    return QStringLiteral("%1 %2 = %3")
        .arg(QString::fromUtf8(who), QLatin1String(name), calib_number(double(v)));
}

// The meter's three-phase checks shared by both families that have them.
void meter_voltages_currents_frequency(checker& c, const measure_set& m) {
    // The limits are strict: exactly 30 passes. All voltages are tested before the first current,
    // so a dead phase C is reported ahead of a missing current in phase A.
    for (int x = 0; x < 3; ++x) {
        c.fail_when(m[0 + x] < 30, phase_text("нет напряжения фазы %1 счетчика", x));
    }
    for (int x = 0; x < 3; ++x) {
        c.fail_when(m[3 + x] < 0.1f, phase_text("нет тока фазы %1 счетчика", x));
    }
    c.fail_when(m.F < 30, QStringLiteral("ошибка измерения частоты счетчика"));
}

void phase_order(checker& c, const measure_set& m) {
    // Both angles must lie within 100 to 140, that is 120 plus or minus 20; a value of 240 fails.
    // The test of passed is needed because the two angles are appended directly, past the
    // checker's own guard.
    if (c.out.passed && (m.A21 > 140 || m.A21 < 100 || m.A32 > 140 || m.A32 < 100)) {
        c.out.lines << calib_number(double(m.A21)) << calib_number(double(m.A32));
        c.fail_when(true, QStringLiteral("нарушение чередования фаз счетчика"));
    }
}

}  // namespace

plausibility plausibility_single_phase(const measure_set& r, const measure_set& m, int hw_code, int hw_rev) {
    const meter_family family = meter_family::of(hw_code);
    checker c;
    c.fail_when(r.UA < 1, QStringLiteral("нет напряжения фазы А эталона"));
    // Together with the next check this gives two messages for one quantity: 0.5 A counts as no
    // current, 2.5 A as too low.
    c.fail_when(r.IA < 1, QStringLiteral("нет тока фазы А эталона"));
    c.fail_when(r.IA < 4, QStringLiteral("слишком низкий ток фазы А эталона"));
    c.fail_when(r.F < 30, QStringLiteral("ошибка измерения частоты эталона"));
    // Reactive power has to be -100 or lower, so a small negative value such as -50 fails as well.
    c.fail_when(r.QA > -100, QStringLiteral("реактивная мощность фазы А эталона больше 0"));
    c.fail_when(m.UA < 30, QStringLiteral("нет напряжения фазы А счетчика"));
    c.fail_when(m.IA < 0.1f, QStringLiteral("нет тока фазы А счетчика"));
    c.fail_when(m.F < 30, QStringLiteral("ошибка измерения частоты счетчика"));
    // Slightly negative active power is accepted, down to and including -100. The value is added
    // to the message.
    c.fail_when(
        m.PA < -100,
        QStringLiteral("активная мощность фазы А счетчика меньше 0    %1").arg(calib_number(double(m.PA))));
    c.fail_when(m.QA > -100, QStringLiteral("реактивная мощность фазы А счетчика больше 0"));
    // The readings are logged only if the checks above have passed.
    c.line(value_line("эталон ", "UA", r.UA));
    c.line(value_line("счетчик", "UA", m.UA));
    c.line(value_line("эталон ", "IA", r.IA));
    c.line(value_line("счетчик", "IA", m.IA));
    if (family.reactive_single_phase(hw_rev)) {
        c.line(value_line("эталон ", "QA", r.QA));
        c.line(value_line("счетчик", "QA", m.QA));
        c.line(value_line("эталон ", "QB", r.QB));
        c.line(value_line("счетчик", "QB", m.QB));
    }
    // These checks come after the readings, so a failure here leaves the lines above in the log,
    // followed by its message.
    if (family.has(meter_family::second_current)) {
        c.fail_when(m.IB < 0.1f, QStringLiteral("нет тока фазы B счетчика"));
        c.fail_when(m.PB < -100, QStringLiteral("активная мощность фазы B счетчика меньше 0    %1")
                                     .arg(calib_number(double(m.PB))));
        c.fail_when(m.QB > -100, QStringLiteral("реактивная мощность фазы B счетчика больше 0"));
        c.line(value_line("счетчик", "IB", m.IB));
    }
    return c.out;
}

plausibility plausibility_three_phase(const measure_set& r, const measure_set& m) {
    checker c;
    for (int x = 0; x < 3; ++x) {
        c.fail_when(r[0 + x] < 30, phase_text("нет напряжения фазы %1 эталона", x));
    }
    for (int x = 0; x < 3; ++x) {
        c.fail_when(r[3 + x] < 0.1f, phase_text("нет тока фазы %1 эталона", x));
    }
    c.fail_when(r.F < 30, QStringLiteral("ошибка измерения частоты эталона"));
    for (int x = 0; x < 3; ++x) {
        c.fail_when(r[13 + x] > -100, phase_text("реактивная мощность фазы %1 эталона больше 0", x));
    }
    meter_voltages_currents_frequency(c, m);
    for (int x = 0; x < 3; ++x) {
        c.fail_when(m[10 + x] < -100, phase_text("активная мощность фазы %1 счетчика меньше 0", x));
    }
    for (int x = 0; x < 3; ++x) {
        c.fail_when(m[13 + x] > -100, phase_text("реактивная мощность фазы %1 счетчика больше 0", x));
    }
    // Comes last, so the angles are judged only when voltages, currents and powers have passed.
    phase_order(c, m);
    return c.out;
}

plausibility plausibility_self(const measure_set& m) {
    checker c;
    meter_voltages_currents_frequency(c, m);
    // The limit is 100 W, not 0: the installation's load is known.
    for (int x = 0; x < 3; ++x) {
        c.fail_when(m[10 + x] < 100, phase_text("активная мощность фазы %1 счетчика меньше 0", x));
    }
    for (int x = 0; x < 3; ++x) {
        c.fail_when(m[13 + x] < -10, phase_text("реактивная мощность фазы %1 счетчика больше 0", x));
    }
    for (int x = 0; x < 3; ++x) {
        c.fail_when(m[13 + x] > 10, phase_text("реактивная мощность фазы %1 счетчика меньше 0", x));
    }
    phase_order(c, m);
    return c.out;
}
