#pragma once

#include <QList>
#include <QString>
#include <cmath>

// One measurement of a step: what was measured, against what and within which limits, and the verdict.
// Values are kept as text so that numbers and texts (module state, serial number) travel alike.
struct measure {
    enum class verdict { none, pass, fail };

    QString name;
    QString value;
    QString reference;  // the value it is compared with; empty: none
    QString delta;      // relative deviation from the reference; empty: none
    QString low;        // empty: no lower limit
    QString high;       // empty: no upper limit
    verdict result = verdict::none;

    static QString number(double v) { return QString::number(v, 'g', 6); }

    // A value within [low, high] (either bound may be NaN: none).
    static measure within(const QString& name, double value, double low, double high) {
        measure m;
        m.name = name;
        m.value = number(value);
        const bool has_low = !std::isnan(low);
        const bool has_high = !std::isnan(high);
        if (has_low) {
            m.low = number(low);
        }
        if (has_high) {
            m.high = number(high);
        }
        const bool ok = (!has_low || value >= low) && (!has_high || value <= high);
        m.result = ok ? verdict::pass : verdict::fail;
        return m;
    }
    static measure at_least(const QString& name, double value, double low) {
        return within(name, value, low, std::nan(""));
    }
    static measure at_most(const QString& name, double value, double high) {
        return within(name, value, std::nan(""), high);
    }
    // A correction pass: the meter's value against the reference, its relative deviation within
    // +-tolerance (a deviation equal to it passes).
    static measure against(const QString& name, double value, double reference, double delta,
                           double tolerance) {
        measure m = within(name, delta, -tolerance, tolerance);
        m.value = number(value);
        m.reference = number(reference);
        m.delta = number(delta);
        return m;
    }
    // A text that must equal the expected one.
    static measure equal(const QString& name, const QString& value, const QString& expected) {
        measure m;
        m.name = name;
        m.value = value;
        m.reference = expected;
        m.result = value == expected ? verdict::pass : verdict::fail;
        return m;
    }
    // The phase currents with the relay open: each at most the limit.
    static QList<measure> relay_open(double ia, double ib, double ic, double limit) {
        return {at_most(QStringLiteral("IA open"), ia, limit), at_most(QStringLiteral("IB open"), ib, limit),
                at_most(QStringLiteral("IC open"), ic, limit)};
    }
    // The current of phase A with the relay closed: at least the limit.
    static QList<measure> relay_closed(double ia, double limit) {
        return {at_least(QStringLiteral("IA closed"), ia, limit)};
    }
    // Noted without a verdict.
    static measure note(const QString& name, const QString& value) {
        measure m;
        m.name = name;
        m.value = value;
        return m;
    }
};
