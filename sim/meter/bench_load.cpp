/*
 * Computes the phase powers and the neutral current from the load's fields on each call, so a
 * changed field shows at once.
 */
#include "sim/meter/bench_load.h"

#include <cmath>

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

}  // namespace

double bench_load::active_power(int p) const {
    const phase& ph = phases[p];
    return ph.voltage * ph.current * std::cos(ph.phi * kDegree);
}

double bench_load::reactive_power(int p) const {
    const phase& ph = phases[p];
    return ph.voltage * ph.current * std::sin(ph.phi * kDegree);
}

double bench_load::neutral_current() const {
    // Each current's angle is its voltage angle minus phi; with the default angles, equal currents
    // and equal phi cancel to about zero.
    const double voltage_angle[3] = {0.0, -angle21, -angle21 - angle32};
    double re = 0.0;
    double im = 0.0;
    for (int p = 0; p < 3; ++p) {
        const double a = (voltage_angle[p] - phases[p].phi) * kDegree;
        re += phases[p].current * std::cos(a);
        im += phases[p].current * std::sin(a);
    }
    return std::hypot(re, im);
}
