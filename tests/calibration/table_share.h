#pragma once

// A long table of whole-station runs is built into several binaries from one source, which ctest runs
// side by side (tests/calibration/CMakeLists.txt): binary TARVEL_SLICE of TARVEL_SLICES takes every
// TARVEL_SLICES-th row of a table, beginning with row TARVEL_SLICE.
#ifndef TARVEL_SLICE
#define TARVEL_SLICE 0
#define TARVEL_SLICES 1
#endif

namespace station_test {

class table_share {
public:
    // Whether this binary runs the next row of the table.
    bool take() { return next++ % TARVEL_SLICES == TARVEL_SLICE; }
    // The binary that also runs the test functions without a table.
    static constexpr bool first() { return TARVEL_SLICE == 0; }

private:
    int next = 0;
};

}  // namespace station_test
