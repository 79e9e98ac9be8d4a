#pragma once

class station_core;
class widget_connect;

// The connection panel in front of the station core's links: the operator's connect opens them, the
// panel hears which ports opened, a stop closes them and a lost port sets the panel back (on a later
// turn, after the station panels have heard of the loss).
void wire_connect_panel(widget_connect& panel, station_core& core);
