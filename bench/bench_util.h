#pragma once

#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

// Timing helpers shared by the benchmarks: every figure is the median of several repetitions, and what
// a benchmark reports is the ratio of two such medians taken in the same run.
namespace bench {

// Median of the values (the upper one of the two middle values for an even count).
inline double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nanoseconds per call of fn, as the median of reps repetitions of `inner` calls each.
template <typename Fn>
double ns_per_call(Fn&& fn, int reps, int inner) {
    std::vector<double> t;
    t.reserve(size_t(reps));
    for (int r = 0; r < reps; ++r) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < inner; ++i) {
            fn();
        }
        t.push_back(double(timer.nsecsElapsed()) / inner);
    }
    return median(t);
}

// Alternates the two candidates rep by rep so that both see the same machine load; returns the median
// times (ns per call) of a and b.
template <typename A, typename B>
std::pair<double, double> side_by_side(A&& a, B&& b, int reps, int inner) {
    std::vector<double> ta;
    std::vector<double> tb;
    for (int r = 0; r < reps; ++r) {
        ta.push_back(ns_per_call(a, 1, inner));
        tb.push_back(ns_per_call(b, 1, inner));
    }
    return {median(ta), median(tb)};
}

// Keeps the optimiser from dropping a result.
template <typename T>
inline void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

}  // namespace bench
