#pragma once

#include <QList>
#include <QStringList>

// Names of the communication-module types a meter reports, indexed by the reported type number.
extern const QStringList module_type;

// Names of the module states, one list per entry of module_type (same index), indexed by the
// reported state number. A number outside a list has no name.
extern const QList<QStringList> module_status;
