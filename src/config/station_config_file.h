#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "config/station_config.h"
#include "config/station_settings.h"

// The station's one reader and writer of its settings file. It reads the file when it is made and
// hands the typed values out; each writer re-reads the file and changes only its own keys, so an edit
// made by hand while the station runs is kept. A file that exists but cannot be parsed is never
// written. A relative ca_file is taken relative to the folder of the file read.
class station_config_file : public QObject {
    Q_OBJECT

public:
    using status = station_settings::status;

    station_config_file(const QString& path, QObject* parent = nullptr);
    // Reads path and writes writable_path. Until the first change writable_path may be missing while
    // path is a read-only default; that change writes the default's keys with it to writable_path,
    // which is the file read from then on. path itself is never written.
    station_config_file(const QString& path, const QString& writable_path, QObject* parent = nullptr);

    // The file read.
    QString path() const { return file; }
    QString writable_path() const { return write_file; }
    // How the last read went; missing and broken both leave every default in config().
    status load_status() const { return loaded; }
    // Why the file could not be read (empty unless the status is broken).
    QString broken_why() const { return broken_reason; }
    const station_config& config() const { return values; }
    // Each settings mistake of the last read as one line for the operator: the file, the line and
    // column of the key, the key and what is wrong.
    QStringList mistake_lines() const;

    // Reads the file again, replacing every value held.
    status reload();

    // The writers return true when the file holds the values afterwards. The values held change in
    // any case: they are what the station uses from now on.
    bool store_ports(const QString& serial_1, const QString& serial_2);
    // The module editor's seven values; written only when one differs from the file (numbers compared
    // as integers, texts exactly, absent keys as 0 and "").
    bool store_module(int type, int auth, int ant, int sim, const QString& apn, const QString& login,
                      const QString& pass);
    bool store_set_settings(const QString& name);

    // True when group or others may read the file (it may hold the sign-in password).
    bool readable_by_others() const;

private:
    bool write(const QVariantMap& changes);

    QString file;
    QString write_file;
    status loaded = status::missing;
    QString broken_reason;
    station_config values;
};
