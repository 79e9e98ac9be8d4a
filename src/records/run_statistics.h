#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QVector>

#include "records/record_store.h"

// The line's figures over the runs of a period: how many, how many passed, how long a cycle takes,
// where and on which meters they fail, and the pace. Pure: computed from the rows alone.
struct run_statistics {
    struct bin {
        double from_s = 0;
        double to_s = 0;
        int count = 0;
    };

    int runs = 0;
    int passed = 0;
    int failed = 0;    // every run that ended short of passing (failed, lost, server, cancelled, interrupted)
    double yield = 0;  // passed / runs, 0 with no runs
    // Cycle time of the passed runs (seconds).
    double median_s = 0;
    double p90_s = 0;
    QVector<bin> histogram;
    // Runs that did not pass, by the step they ended at and by meter family, largest first (then by name).
    QList<QPair<QString, int>> failures_by_step;
    QList<QPair<QString, int>> failures_by_family;
    // Meters (runs) per hour of the span from the first start to the last end.
    double per_hour = 0;

    // bins: at most this many bins of whole seconds from 0 to the longest passed cycle.
    static run_statistics of(const QVector<run_row>& rows, int bins = 12);
    // The value at fraction q (0..1) of the sorted values, by the nearest rank.
    static double quantile(const QVector<double>& sorted, double q);
};
