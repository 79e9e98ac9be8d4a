#pragma once

#include <QString>

// Communication-module settings as the connection panel's editor holds them, handed to the stations by
// value (the connection panel names it widget_connect::module_t). Plain data, so that sequences without
// widgets can take it.
struct module_settings {
    bool enabled = false;   // "Модуль" checked: the settings are to be applied
    bool ant_test = false;  // also test the other antenna choice
    bool sim_test = false;  // also test the other SIM choice
    int sim = 0;            // 0 SIM holder, 1 SIM chip
    int ant = 0;            // 0 internal, 1 external
    int auth = 0;           // 0 PAP, 1 CHAP
    QString apn;
    QString login;
    QString pass;
    QString type;  // "2G", "4G" or "NB-IOT"
};
