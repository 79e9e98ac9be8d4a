#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QLatin1String>
#include <QVariantMap>
#include <QtGlobal>

#include "link/widget_connect.h"

// A named child widget of the panel; a missing one ends the test run.
template <class T>
T* child(widget_connect& w, const char* name) {
    T* c = w.findChild<T*>(QLatin1String(name));
    if (!c) {
        qFatal("no child %s", name);
    }
    return c;
}

// Settings as the compact JSON bytes a test writes into the settings file.
inline QByteArray json(const QVariantMap& m) {
    return QJsonDocument::fromVariant(m).toJson(QJsonDocument::Compact);
}
