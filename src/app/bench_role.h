#pragma once

#include <QVariantMap>

class QWidget;
class calib_bench;
class station_core;
class widget_bench;
class widget_connect;
struct station_config;

// The calibration role on a bench of several positions (settings serial_3 and up): the bench core on
// the bench's ports and its view, wired to the connection panel: its button starts and stops the bench
// (with its lock), the bench's end resets it, the lines go to the station log and so to the server.
namespace bench_role {

widget_bench* build(const station_config& station, const QVariantMap& etalons, uint32_t build_stamp,
                    station_core& core, widget_connect& panel, QWidget* parent);

}  // namespace bench_role
