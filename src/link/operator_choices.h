#pragma once

#include <QString>

#include "link/module_settings.h"

// What the operator chose on the panels, handed to a station's sequence by value when a run starts (or
// an operation on demand): the sequences read no widget.
struct operator_choices {
    module_settings module;
    // The display frequency ("448" or "433"); empty: not chosen.
    QString freq;
    // The inspection's watch modes instead of an inspection.
    bool watch_module = false;
    bool watch_telesignal = false;
};
