/*
 * Turns a set of measured values into a correction_plan, by comparing it with a reference meter's
 * set or with nominal values. The three analyses share one course: ratios far off the mark are
 * looked for first and can end the analysis with a default record, and only then are single
 * quantities tested. test() does that comparison, notes the quantity in the plan and appends a
 * command if the deviation is too large. The order of the test() calls is therefore the order of
 * the commands. set_val_obis_c() builds the bytes of a command from a code and its two values.
 */
#include "calibration/calib_correction.h"

#include <cstring>

#include "logging/trace.h"
#include "meter/DLMS_obis_pack.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"

namespace {

// A ratio of measured to true value, folded so that it is at most 1.
float folded(float r) {
    // Folding lets one lower limit catch errors in both directions: 2.5 becomes 0.4, and 0.4 stays
    // 0.4.
    return r > 1.0f ? 1.0f / r : r;
}

// Applied to folded ratios with a strict comparison: a value below half or above twice the true
// one is gross, exactly half is not.
constexpr float gross_limit = 0.5f;
// Tolerances are relative: 0.0025 allows 0.575 V at 230 V, and 0.001 allows 0.23 V.
constexpr float tol_main = 0.0025f;
constexpr float tol_fine = 0.001f;

// Tests one quantity: a correction of code with ratio truth / measured when the measured value is
// beyond the tolerance; the line names the quantity ("UA", "QB", ...).
void test(correction_plan* plan, const char* name, float measured, float truth, float tolerance,
          obis_electro_c code) {
    const float d = delta_val(measured, truth);
    // Recorded before the early return, so that quantities in tolerance reach the plan too.
    plan->checked << measure::against(QLatin1String(name), measured, truth, d, tolerance);
    if (!out_of_tolerance(d, tolerance)) {
        return;
    }
    const QString line =
        QStringLiteral("delta %1 = %2 > %3")
            .arg(QLatin1String(name), calib_number(double(d)), calib_number(double(tolerance)));
    // The true value goes first, the inverse of the ratio in d. With 231 measured and 230 true, d
    // is about 0.00435, beyond 0.0025, and the command's ratio is 230 / 231, about 0.99567.
    plan->commands.append({line, code, truth, measured});
}

const obis_electro_c voltage_code[3] = {obis_electro_c::voltage_a, obis_electro_c::voltage_b,
                                        obis_electro_c::voltage_c};
const obis_electro_c current_code[3] = {obis_electro_c::current_a, obis_electro_c::current_b,
                                        obis_electro_c::current_c};
const obis_electro_c power_code[3] = {obis_electro_c::power_a, obis_electro_c::power_b,
                                      obis_electro_c::power_c};
const char* const u_name[3] = {"UA", "UB", "UC"};
const char* const i_name[3] = {"IA", "IB", "IC"};
const char* const p_name[3] = {"PA", "PB", "PC"};
const char* const q_name[3] = {"QA", "QB", "QC"};

// A measure_set index is a base plus the phase: voltages start at 0, currents at 3, active power
// at 10, reactive power at 13. x must be 0 to 2, or the index runs into another quantity.
float u_of(const measure_set& s, int x) {
    return s[0 + x];
}
float i_of(const measure_set& s, int x) {
    return s[3 + x];
}
float p_of(const measure_set& s, int x) {
    return s[10 + x];
}
float q_of(const measure_set& s, int x) {
    return s[13 + x];
}

}  // namespace

float delta_val(float a, float b) {
    return a / b - 1.0f;
}

bool out_of_tolerance(float d, float t) {
    return d > t || d < -t;
}

QString calib_number(double v) {
    return QString::number(v, 'g', 6);
}

QByteArray set_val_obis_c(obis_electro_c code, float a, float b) {
    const float ratio = a / b;
    TRACE_EXC << "set_val_obis_c" << int(code) << ratio;
    OBIS_obj obis;
    obis.A = 1;
    obis.B = 0;
    obis.C = uint8_t(code);
    obis.D = 7;
    obis.E = 0;
    obis.F = 255;
    uint8_t packed[6] = {};
    const int size = ElectroAdd_OBIS(packed, &obis);
    uint32_t bits = 0;
    // Copying the bytes gives the float's bit pattern without breaking the aliasing rules, as a
    // pointer cast would.
    std::memcpy(&bits, &ratio, sizeof bits);
    QByteArray out = QByteArray::fromHex(meter_commands::correction);
    out.append(reinterpret_cast<const char*>(packed), size);
    // Shifting puts the lowest byte first whatever the byte order of the host: a ratio of 1.0 has
    // the bits 0x3F800000 and goes out as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) {
        out.append(char((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

correction_plan corrections_single_phase(const measure_set& r, const measure_set& m, int hw_code,
                                         int hw_rev) {
    correction_plan plan;
    const meter_family family = meter_family::of(hw_code);
    // The corrections compare with this shifted current, so 5 A on the reference becomes 5.039 A.
    // The gross check below uses the unshifted r.IA.
    const float i_ref = float(double(r.IA) + 0.039);
    const float ru = folded(m.UA / r.UA);
    const float ri = folded(m.IA / r.IA);
    // For example, 110 V against 230 V gives 0.478 and is gross. Either quantity is enough.
    if (ri < gross_limit || ru < gross_limit) {
        // Families without a record of their own go on with the corrections.
        if (const char* record = family.single_phase_gross_record()) {
            plan.gross = true;
            plan.record = record;
            return plan;
        }
    }
    if (family.reactive_single_phase(hw_rev)) {
        // Both reactive references are lowered by a share of the phase A voltage: at 230 V, k is
        // 10.35, so -1000 becomes -1010.35.
        const double k = double(r.UA) * 0.045;
        const float q_ref_a = float(double(r.QA) - k);
        const float q_ref_b = float(double(r.QB) - k);
        test(&plan, "QA", m.QA, q_ref_a, tol_fine, obis_electro_c::power_a);
        test(&plan, "QB", m.QB, q_ref_b, tol_fine, obis_electro_c::power_b);
    }
    test(&plan, "UA", m.UA, r.UA, tol_main, obis_electro_c::voltage_a);
    test(&plan, "IA", m.IA, i_ref, tol_main, obis_electro_c::current_a);
    if (family.has(meter_family::second_current)) {
        // The second current is compared with the reference meter's phase current.
        test(&plan, "IB", m.IB, i_ref, tol_main, obis_electro_c::current_b);
    }
    return plan;
}

correction_plan corrections_three_phase(const measure_set& r, const measure_set& m, int hw_code, int hw_rev) {
    correction_plan plan;
    const meter_family family = meter_family::of(hw_code);
    bool gross = false;
    // All six pairs are looked at before the decision, so the plan holds a line for each gross
    // quantity and not just the first.
    for (int x = 0; x < 3; ++x) {
        const struct {
            const char* name;
            float mv;
            float rv;
        } pair[2] = {{u_name[x], u_of(m, x), u_of(r, x)}, {i_name[x], i_of(m, x), i_of(r, x)}};
        for (const auto& p : pair) {
            const float ratio = folded(p.mv / p.rv);
            if (ratio < gross_limit) {
                gross = true;
                // Shows the folded ratio, not the deviation: 110 V measured against 230 V gives
                // "UAo=110   UAe=230   delta=0.478261".
                plan.lines << QStringLiteral("%1o=%2   %1e=%3   delta=%4")
                                  .arg(QLatin1String(p.name), calib_number(double(p.mv)),
                                       calib_number(double(p.rv)), calib_number(double(ratio)));
            }
        }
    }
    if (gross) {
        TRACE_EXC << "set default calib";
        // Without a record (code 0x34 of other revisions) the corrections go on.
        if (const char* record = family.three_phase_gross_record(hw_rev)) {
            plan.gross = true;
            plan.record = record;
            return plan;
        }
    }
    // Depends on the revision alone, not on the family.
    if (meter_family::three_phase_reactive_corrected(hw_rev)) {
        for (int x = 0; x < 3; ++x) {
            // Each phase is shifted by its own voltage: at 230 V the reference drops by 12.88.
            const float q_ref = float(double(q_of(r, x)) - double(u_of(r, x)) * 0.056);
            test(&plan, q_name[x], q_of(m, x), q_ref, tol_fine, power_code[x]);
        }
    }
    for (int x = 0; x < 3; ++x) {
        test(&plan, u_name[x], u_of(m, x), u_of(r, x), tol_main, voltage_code[x]);
    }
    for (int x = 0; x < 3; ++x) {
        // As in the single-phase analysis, only the corrections use the shifted current: 5 A
        // becomes 5.0464 A.
        const float i_ref = float(double(i_of(r, x)) + 0.0464);
        test(&plan, i_name[x], i_of(m, x), i_ref, tol_main, current_code[x]);
    }
    return plan;
}

correction_plan corrections_self(const measure_set& m, int hw_code, int hw_rev) {
    correction_plan plan;
    const meter_family family = meter_family::of(hw_code);
    const float un = family.nominal_volts;
    const float in = meter_family::nominal_amps;
    const float pn = un * in;
    // Nominal values take the place of a reference meter, so each of the three phases is measured
    // against the same voltage and current.
    const float ratios[] = {m.IC / in, m.IA / in, m.UA / un, m.UC / un, m.IB / in, m.UB / un};
    bool gross = false;
    for (float ratio : ratios) {
        gross = gross || folded(ratio) < gross_limit;
    }
    if (gross) {
        TRACE_EXC << "set default calib";
        plan.gross = true;
        // No record at all for some: they settle and are measured again all the same.
        plan.record = family.self_gross_record(hw_rev);
        return plan;
    }
    // Here the power codes correct active power, against the product of nominal voltage and
    // current.
    if (family.self_active_power_corrected(hw_rev)) {
        for (int x = 0; x < 3; ++x) {
            test(&plan, p_name[x], p_of(m, x), pn, tol_fine, power_code[x]);
        }
    }
    for (int x = 0; x < 3; ++x) {
        // Voltages and currents are held to the fine tolerance here, unlike in the two analyses
        // with a reference meter.
        test(&plan, u_name[x], u_of(m, x), un, tol_fine, voltage_code[x]);
    }
    for (int x = 0; x < 3; ++x) {
        test(&plan, i_name[x], i_of(m, x), in, tol_fine, current_code[x]);
    }
    return plan;
}
