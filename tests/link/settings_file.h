/*
 * Gives a test a known starting point: constructing the object removes the settings file beside
 * the executable and destroying it removes it again, while the static helpers write, read and
 * probe that same path.
 */
#pragma once

#include <QFile>

#include "config/station_paths.h"
#include "config/station_settings.h"

// The station settings file of the running test binary, written with exact bytes and removed again.
struct settings_file {
    settings_file() { QFile::remove(station_paths::beside_executable()); }
    ~settings_file() { QFile::remove(station_paths::beside_executable()); }
    settings_file(const settings_file&) = delete;
    settings_file& operator=(const settings_file&) = delete;

    static bool put(const QByteArray& bytes) {
        QFile f(station_paths::beside_executable());
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    }
    // A missing file and an empty one both give empty bytes; exists() tells them apart.
    static QByteArray bytes() {
        QFile f(station_paths::beside_executable());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static bool exists() { return QFile::exists(station_paths::beside_executable()); }
};
