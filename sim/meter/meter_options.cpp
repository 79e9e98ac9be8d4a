/*
 * Builds neutral defaults, since the two arrays have no initialisers of their own, and settles the
 * revision: an explicit one first, then the family's default, then 0x40.
 */
#include "sim/meter/meter_options.h"

#include "meter/meter_keys.h"
#include "sim/meter/bench_family.h"

meter_options::meter_options()
    : unlock_key(QByteArray::fromHex(meter_keys::kDefaultUnlockHex)),
      reboot_key(QByteArray::fromHex(meter_keys::kDefaultRebootHex)) {
    for (int i = 0; i < kQuantityCount; ++i) {
        errors[i] = 0.0;
        gains[i] = 1.0;
    }
}

int meter_options::revision_code() const {
    if (revision >= 0) {
        return revision;
    }
    const bench_family* f = bench_family::find(hardware);
    return f ? f->default_revision : 0x40;
}
