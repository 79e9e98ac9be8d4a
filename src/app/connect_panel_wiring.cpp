/*
 * Joins the panel and the core by signals in both directions, plus one callback through which the
 * panel asks how long a port has been silent.
 */
#include "app/connect_panel_wiring.h"

#include "link/widget_connect.h"
#include "station/station_core.h"

void wire_connect_panel(widget_connect& panel, station_core& core) {
    // Holds the core by reference, so the core must outlive the panel's use of it.
    panel.set_silence_source([&core](int port) { return core.silent_ms(port); });
    QObject::connect(&panel, &widget_connect::signal_open_ports, &core, &station_core::slot_open_ports);
    QObject::connect(&core, &station_core::signal_ports_opened, &panel, &widget_connect::slot_ports_opened);
    QObject::connect(&panel, &widget_connect::signal_close_ports, &core, &station_core::slot_close_ports);
    QObject::connect(&core, &station_core::signal_port_lost, &panel, &widget_connect::slot_port_lost,
                     Qt::QueuedConnection);
    QObject::connect(&core, &station_core::signal_port_not_opened, &panel,
                     &widget_connect::slot_port_not_opened, Qt::QueuedConnection);
}
