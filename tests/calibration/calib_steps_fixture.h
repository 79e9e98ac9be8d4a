#pragma once

#include <QTest>

#include "calib_station.h"

namespace station_test {

inline const QString kStepsSeed = QStringLiteral(TARVEL_CALIB_SEEDS "/steps.json");

// A port-2 meter that never answers, beside a self-calibrated meter that needs no reference meter.
inline const char kSilentPort2[] =
    R"({"name": "silent", "hardware": "0x13", "modem": 9999999, "faults": ["no_answer"]})";

// The station's time-outs shortened; the counts stay as the station has them.
inline calib_params steps_params() {
    calib_params p;
    p.probe_interval_ms = 200;
    p.mode_read_ms = 150;
    p.command_ms = 400;
    p.relay_ms = 400;
    p.meter_retry_pause_ms = 50;
    p.default_record_ms = 400;
    p.record_settle_ms = 100;
    p.measure_ms = 4000;
    p.settle_ms = 3000;
    return p;
}

// Texts of the view lines without their modem numbers.
inline QStringList texts_only(const QStringList& view_lines) {
    QStringList out;
    for (const QString& l : view_lines) {
        out << l.mid(l.indexOf(QLatin1Char(' ')) + 1);
    }
    return out;
}

// True when every wanted line appears in `lines`, in this order (others may come between).
inline bool in_order(const QStringList& lines, const QStringList& wanted) {
    int at = 0;
    for (const QString& w : wanted) {
        while (at < lines.size() && !lines[at].startsWith(w)) {
            ++at;
        }
        if (at == lines.size()) {
            qWarning() << "missing, or out of order:" << w << "\nin:" << lines;
            return false;
        }
        ++at;
    }
    return true;
}

// Every line shown went to the server under the same modem, and nothing else did. The view collapses
// runs of blanks as HTML does (the server keeps "эталон  UA" with its two), so blanks are compared
// simplified. On a difference *diff names the lines on each side.
inline bool log_agrees_with_server(const calib_station& st, QString* diff) {
    if (!wait_until([&st] { return st.outbox->pending() == 0; }, 15000)) {
        *diff = QStringLiteral("lines not delivered: %1").arg(st.outbox->pending());
        return false;
    }
    QStringList stored;
    for (const QString& l : st.server_lines()) {
        stored << l.simplified();
    }
    QStringList only_shown;
    for (const QString& l : st.view_lines()) {
        if (!stored.removeOne(l.simplified())) {
            only_shown << l;
        }
    }
    *diff = QStringLiteral("only shown: %1\nonly stored: %2")
                .arg(only_shown.join(QLatin1String(" | ")), stored.join(QLatin1String(" | ")));
    return only_shown.isEmpty() && stored.isEmpty();
}

inline void set_load(meter_bench& bench, double voltage, double current, double phi) {
    for (auto& ph : bench.load().phases) {
        ph.voltage = voltage;
        ph.current = current;
        ph.phi = phi;
    }
}

}  // namespace station_test
