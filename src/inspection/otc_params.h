#pragma once

#include <QtGlobal>

// Every time-out and pause of the inspection sequence, with the station's values as defaults. Tests
// shorten them; the steps never use a number of their own.
struct otc_params {
    unsigned identity_ms = 2000;
    // Every other command with a reply wait.
    unsigned command_ms = 5000;
    // Relay: settling after the preparation and between opening and closing, pause between two
    // attempts, and how long the currents are read before a verdict.
    int relay_settle_ms = 10000;
    int relay_retry_ms = 2000;
    int relay_attempts = 4;
    int current_read_ms = 20000;
    // Poll cycle of the module check and of the two watch modes.
    int poll_ms = 1000;
    // How long a module may take to report itself configured in the module check (0: no bound).
    qint64 module_limit_ms = 300000;
    // Of the meter object: attempts of each command and the pause between two of them.
    int meter_attempts = 3;
    int meter_retry_pause_ms = 1000;
};
