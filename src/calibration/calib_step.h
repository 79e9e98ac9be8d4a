#pragma once

#include <QString>

// The numbered steps of the calibration sequence; the numbers are those of signal_to_state.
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

// Where a step (or the preparation of one meter) sends the sequence when it returns.
struct calib_next {
    enum kind {
        stay,        // nothing more is requested
        go,          // request step `step`
        disconnect,  // the stop is done: the ports close
        quit,        // the program ends after a box with `message`
        abandoned,   // the session ended during a wait: nothing more at all
    };
    kind what = stay;
    calib_step step = calib_step::stop;
    QString message;

    static calib_next to(calib_step s) { return {go, s, QString()}; }
    static calib_next stays() { return {}; }
    static calib_next ports_closed() { return {disconnect, calib_step::stop, QString()}; }
    static calib_next quit_with(const QString& m) { return {quit, calib_step::stop, m}; }
    static calib_next session_ended() { return {abandoned, calib_step::stop, QString()}; }
};
