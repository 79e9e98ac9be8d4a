#pragma once

#include <QString>

class device_calib;
struct run_record;

// The meter's identity as a run record keeps it.
namespace meter_identity {

// Modem number, version texts and the family ("0x34 трёхфазный").
void fill(run_record* run, const device_calib& dev);

// The family of a stored family text ("0x34 трёхфазный") by name, as the operator and the engineer read
// it: "однофазный", "трёхфазный", "трёхфазный, по номиналу 60 В"; a text without a known code as it is.
QString family_label(const QString& stored);

}  // namespace meter_identity
