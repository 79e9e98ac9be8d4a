#pragma once

#include <QList>

#include "async/step_graph.h"

// The numbered steps of the calibration sequence.
enum class calib_step : int {
    stop = 0,
    search = 1,
    start = 2,
    check_reference = 3,
    initial_calibration = 4,
    measure = 5,
    analyse = 6,
    relay_test = 7,
    radio_check = 8,
    finish = 9,
    module_test = 10,
};

// Where a step hands the run on.
inline step_exit to(calib_step s) {
    return step_exit::to(int(s));
}

// The step table of the calibration: every step and the steps it may hand the run to. A step that ends
// the run (the stop, a quit, a step that stays) hands it to none.
QList<step_def> calib_step_table();
