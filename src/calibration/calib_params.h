#pragma once

#include <QtGlobal>

// Every time-out, try count and pause of the calibration sequence, with the station's values as
// defaults. Tests shorten them; the steps never use a number of their own.
struct calib_params {
    // Identity probe of unidentified meters during the search.
    int probe_interval_ms = 1000;
    // Reads of the operating mode after an identity (they also wait out a reboot).
    int mode_reads = 15;
    unsigned mode_read_ms = 1000;
    // Most commands, and the relay register, which a meter answers slowly.
    unsigned command_ms = 5000;
    unsigned relay_ms = 11000;
    // Of the meter objects: attempts of each command and the pause between two of them.
    int meter_attempts = 3;
    int meter_retry_pause_ms = 1000;

    // --- Calibration steps 2 to 6 ---
    // Reads of the final calibration record while the replies hold none (a meter that does not answer
    // one is lost at once).
    int calib_reads = 22;
    // Writing a default record at the initial calibration; the pause after a default record.
    unsigned default_record_ms = 3000;
    int record_settle_ms = 2000;
    // Measuring with a reference meter: distinct samples of each meter, or this long at most.
    int measure_samples = 6;
    int measure_ms = 15000;
    // After corrections: samples that are read and discarded, or this long at most.
    int settle_samples = 3;
    int settle_ms = 10000;
    // Failed plausibility checks in a row that are still measured again.
    int failed_checks = 3;

    // ---- Relay test, radio check, module test and final settings ----
    // Relay commands of one direction before the test gives up, and the pause after each.
    int relay_passes = 21;
    int relay_pause_ms = 2000;
    // How long the currents may take to follow the relay.
    int current_settle_ms = 10000;
    // Module test: pause between two polls.
    int module_poll_pause_ms = 1000;
    // Module test: how long a module may take to report itself configured (0: no bound).
    qint64 module_limit_ms = 300000;
};
