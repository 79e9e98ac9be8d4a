#pragma once

#include <QVector>

#include "sim/meter/bench_load.h"
#include "sim/meter/meter_options.h"

// A whole bench as a bench file describes it.
struct bench_config {
    bench_load load;
    QVector<meter_options> meters;
    // True: the meters' current circuits are in series, so one open relay cuts the current of all.
    bool series_current = false;
};
