#pragma once

// The true load of a bench: what every meter on it is connected to. Angles in degrees; a phase's
// powers are P = U·I·cos(phi) and Q = U·I·sin(phi), so a negative phi gives a negative reactive
// power.
class bench_load {
public:
    struct phase {
        double voltage = 230.0;
        double current = 5.0;
        double phi = -60.0;
    };

    phase phases[3];
    double frequency = 50.0;
    double angle21 = 120.0;  // U(L2) against U(L1)
    double angle32 = 120.0;  // U(L3) against U(L2)
    double noise = 0.0;      // relative standard deviation added to every reading

    double active_power(int phase) const;
    double reactive_power(int phase) const;
    // Magnitude of the sum of the three phase currents.
    double neutral_current() const;
};
