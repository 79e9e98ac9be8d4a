/*
 * Writes a device's identity into a run record and turns the stored family text back into a name.
 * The two agree on one format: 0x and two hexadecimal digits at the start, from which the second
 * looks the family up anew.
 */
#include "records/meter_identity.h"

#include "meter/device_calib.h"
#include "meter/meter_family.h"
#include "records/run_record.h"

void meter_identity::fill(run_record* run, const device_calib& dev) {
    run->modem = dev.id().modem;
    run->hardware = dev.id().hw_version;
    run->software = dev.id().sw_version;
    const meter_family family = meter_family::of(dev.id().hw_code);
    // Padded to two digits, since family_label reads at most two: 5 gives 0x05.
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

QString meter_identity::family_label(const QString& stored) {
    if (!stored.startsWith(QLatin1String("0x"))) {
        return stored;
    }
    bool ok = false;
    const int code = stored.mid(2, 2).toInt(&ok, 16);
    // An unreadable or unlisted code gives null, and the stored text is returned unchanged.
    const meter_family* family = ok ? meter_family::listed(code) : nullptr;
    if (!family) {
        return stored;
    }
    // Checked first, so a single-phase family shows no voltage.
    if (family->phase == meter_family::phases::single) {
        return QStringLiteral("однофазный");
    }
    if (family->calibrated == meter_family::calibration::nominal_values) {
        return QStringLiteral("трёхфазный, по номиналу %1 В").arg(double(family->nominal_volts), 0, 'f', 0);
    }
    return QStringLiteral("трёхфазный");
}
