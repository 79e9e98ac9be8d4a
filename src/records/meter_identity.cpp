#include "records/meter_identity.h"

#include "meter/device_calib.h"
#include "meter/meter_family.h"
#include "records/run_record.h"

void meter_identity::fill(run_record* run, const device_calib& dev) {
    run->modem = dev.id().modem;
    run->hardware = dev.id().hw_version;
    run->software = dev.id().sw_version;
    const meter_family family = meter_family::of(dev.id().hw_code);
    const QString code = QStringLiteral("0x%1").arg(dev.id().hw_code, 2, 16, QLatin1Char('0'));
    switch (family.phase) {
        case meter_family::phases::single:
            run->family = code + QStringLiteral(" однофазный");
            break;
        case meter_family::phases::three:
            run->family = code + QStringLiteral(" трёхфазный");
            break;
        case meter_family::phases::unknown:
            run->family = code;
            break;
    }
}
