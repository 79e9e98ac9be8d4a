/*
 * Holds the route of a calibration run as data: row() packs a step's number, name and permitted
 * successors into a step_def, and calib_step_table() lists them all. Every step except the stop
 * may fall to the stop. Measuring and analysis form a loop, which analysis leaves for the relay
 * test, or straight for the radio check with a self-calibrated meter.
 */
#include "calibration/calib_step.h"

namespace {

step_def row(calib_step step, const char* name, std::initializer_list<calib_step> next) {
    step_def d;
    d.number = int(step);
    d.name = QString::fromLatin1(name);
    for (calib_step n : next) {
        d.next << int(n);
    }
    return d;
}

}  // namespace

QList<step_def> calib_step_table() {
    using s = calib_step;
    // A step that gains a new hand-over needs its target here. Numbers are not running order:
    // module_test (10) precedes finish (9).
    return {
        row(s::stop, "stop", {}),
        row(s::search, "search", {s::start, s::stop}),
        row(s::start, "start", {s::check_reference, s::initial_calibration, s::search, s::stop}),
        row(s::check_reference, "check of the reference", {s::initial_calibration, s::search, s::stop}),
        row(s::initial_calibration, "initial calibration", {s::measure, s::search, s::stop}),
        row(s::measure, "measuring", {s::analyse, s::search, s::stop}),
        row(s::analyse, "analysis and correction",
            {s::measure, s::relay_test, s::radio_check, s::search, s::stop}),
        row(s::relay_test, "relay test", {s::radio_check, s::search, s::stop}),
        row(s::radio_check, "radio check", {s::module_test, s::search, s::stop}),
        row(s::finish, "finish", {s::search, s::stop}),
        row(s::module_test, "module test", {s::finish, s::search, s::stop}),
    };
}
