#pragma once

#include <QString>

// The instantaneous quantities a virtual meter reports, in the order of its measurement reply.
enum class meter_quantity {
    UA,
    UB,
    UC,
    IA,
    IB,
    IC,
    IN,  // neutral current
    F,
    A21,  // phase angle U(L2) against U(L1), degrees
    A32,  // phase angle U(L3) against U(L2), degrees
    PA,
    PB,
    PC,
    QA,
    QB,
    QC,
};

constexpr int kQuantityCount = 16;

// "UA", "IB", ... as used in bench files; an unknown name gives false.
bool meter_quantity_from_name(const QString& name, meter_quantity* out);
QString meter_quantity_name(meter_quantity q);
