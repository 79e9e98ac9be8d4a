#include "records/run_statistics.h"

#include <QHash>
#include <algorithm>
#include <cmath>

#include "records/meter_identity.h"

namespace {

QList<QPair<QString, int>> largest_first(const QHash<QString, int>& counts) {
    QList<QPair<QString, int>> out;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        out << qMakePair(it.key(), it.value());
    }
    std::sort(out.begin(), out.end(), [](const QPair<QString, int>& a, const QPair<QString, int>& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return out;
}

}  // namespace

double run_statistics::quantile(const QVector<double>& sorted, double q) {
    if (sorted.isEmpty()) {
        return 0;
    }
    // Nearest rank: the smallest value with at least q of the values at or below it.
    const int rank = std::max(1, int(std::ceil(q * double(sorted.size()))));
    return sorted.at(std::min(rank, int(sorted.size())) - 1);
}

run_statistics run_statistics::of(const QVector<run_row>& rows, int bins) {
    run_statistics s;
    QVector<double> cycles;
    QHash<QString, int> by_step;
    QHash<QString, int> by_family;
    qint64 first = 0;
    qint64 last = 0;
    for (const run_row& r : rows) {
        // A run still going has no verdict yet.
        if (r.outcome == run_outcome::running) {
            continue;
        }
        ++s.runs;
        first = first == 0 ? r.started : std::min(first, r.started);
        last = std::max(last, std::max(r.ended, r.started));
        if (r.outcome == run_outcome::passed) {
            ++s.passed;
            cycles << (r.ended > r.started ? double(r.ended - r.started) / 1000.0 : 0.0);
            continue;
        }
        ++s.failed;
        ++by_step[r.step_name.isEmpty() ? QStringLiteral("—") : r.step_name];
        ++by_family[r.family.isEmpty() ? QStringLiteral("—") : meter_identity::family_label(r.family)];
    }
    s.yield = s.runs > 0 ? double(s.passed) / double(s.runs) : 0.0;
    std::sort(cycles.begin(), cycles.end());
    s.median_s = quantile(cycles, 0.5);
    s.p90_s = quantile(cycles, 0.9);
    if (!cycles.isEmpty() && bins > 0) {
        // Whole seconds per bin, so that every bin has a name of its own.
        const double width = std::max(1.0, std::ceil(cycles.last() / bins));
        const int used = std::clamp(int(std::floor(cycles.last() / width)) + 1, 1, bins);
        s.histogram.resize(used);
        for (int i = 0; i < used; ++i) {
            s.histogram[i].from_s = width * i;
            s.histogram[i].to_s = width * (i + 1);
        }
        for (double c : cycles) {
            s.histogram[std::min(used - 1, int(c / width))].count++;
        }
    }
    s.failures_by_step = largest_first(by_step);
    s.failures_by_family = largest_first(by_family);
    // The pace over the span the runs took, from the first start to the last end.
    const double hours = double(last - first) / 3600000.0;
    s.per_hour = hours > 0 ? double(s.runs) / hours : 0.0;
    return s;
}
