#pragma once

#include <QString>
#include <QVariantMap>

// The station settings file: one JSON object named after the application (where it lives:
// station_paths). The file primitive under station_config_file, which is the one reader and writer of
// the station.
class station_settings {
public:
    // The settings file station_paths chooses now (read from; see station_paths for where writes go).
    static QString path();

    enum class status { ok, missing, broken };

    // The whole object; empty when the file is missing or cannot be decoded.
    static QVariantMap read();
    static QVariantMap read(const QString& file);
    // The same, telling a missing file from one that exists but is not a readable JSON object; for
    // the latter *reason (when given) says why (the parser's message and where).
    static status read(const QString& file, QVariantMap* out, QString* reason = nullptr);

    // Sets the given keys and keeps every other key of the file. The file is written (atomically,
    // mode 0600) only when one of the values differs from what it holds. A file that exists but is
    // not a readable JSON object is left untouched and false is returned, so no setting is lost.
    // Missing folders above the file are made, owner only. Returns true when the file holds the given
    // values afterwards. Without a file name: the writable settings file station_paths chooses.
    static bool write(const QVariantMap& changes);
    static bool write(const QString& file, const QVariantMap& changes);

    // True when group or others may read the file.
    static bool readableByOthers(const QString& file);
};
