#pragma once

#include <QList>

#include "records/measure.h"

// Where a sequence hands its measurements; the run recorder is one.
class measure_sink {
public:
    virtual ~measure_sink() = default;
    virtual void record(const QList<measure>& measures) = 0;
};
