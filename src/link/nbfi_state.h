#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Names of the communication-module types a meter reports, indexed by the reported type number.
extern const QStringList module_type;

// Names of the module states, one list per entry of module_type (same index), indexed by the
// reported state number. A number outside a list has no name.
extern const QList<QStringList> module_status;

// The name of a reported type number, "неизвестный" outside module_type.
QString module_type_name(int index);
// The name of a reported state number of a module of the given type number, "неизвестное" when the
// type has no such state (or no state list at all).
QString module_state_name(int type_index, int state_index);
