#pragma once

class device_calib;
struct run_record;

// The meter's identity as a run record keeps it.
namespace meter_identity {

// Modem number, version texts and the family ("0x34 трёхфазный").
void fill(run_record* run, const device_calib& dev);

}  // namespace meter_identity
