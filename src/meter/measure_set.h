#pragma once

// The 16 instantaneous values of one meter in a fixed order: sums over the counted frames, or their
// averages after device_calib::use_count_d(). Angles in degrees, the rest in the meter's units.
struct measure_set {
    float UA = 0;   // voltage, phase A
    float UB = 0;   // voltage, phase B
    float UC = 0;   // voltage, phase C
    float IA = 0;   // current, phase A
    float IB = 0;   // current, phase B
    float IC = 0;   // current, phase C
    float IN = 0;   // neutral current
    float F = 0;    // frequency
    float A21 = 0;  // phase angle U(L2) - U(L1)
    float A32 = 0;  // phase angle U(L3) - U(L2)
    float PA = 0;   // active power, phase A
    float PB = 0;
    float PC = 0;
    float QA = 0;  // reactive power, phase A
    float QB = 0;
    float QC = 0;

    static constexpr int count = 16;

    // The values by position, in the order above.
    float& operator[](int i) { return this->*fields[i]; }
    float operator[](int i) const { return this->*fields[i]; }

private:
    static constexpr float measure_set::*fields[count] = {
        &measure_set::UA,  &measure_set::UB,  &measure_set::UC, &measure_set::IA,
        &measure_set::IB,  &measure_set::IC,  &measure_set::IN, &measure_set::F,
        &measure_set::A21, &measure_set::A32, &measure_set::PA, &measure_set::PB,
        &measure_set::PC,  &measure_set::QA,  &measure_set::QB, &measure_set::QC,
    };
};
