#pragma once

#include <QString>
#include <QVariantMap>

// The station settings file: one JSON object beside the executable, named after the application.
// The file primitive under station_config_file, which is the one reader and writer of the station.
class station_settings {
public:
    // applicationDirPath() + "/" + applicationName() + ".json"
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
    // Returns true when the file holds the given values afterwards.
    static bool write(const QVariantMap& changes);
    static bool write(const QString& file, const QVariantMap& changes);

    // True when group or others may read the file.
    static bool readableByOthers(const QString& file);
};
