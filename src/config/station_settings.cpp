/*
 * Reads and updates a settings file that holds one JSON object. Both directions go through load(),
 * which sorts the outcome into ok, missing and broken; a missing file may be created by write(), a
 * broken one is refused. write() merges the changes into the object just loaded, then replaces the
 * file through a temporary one. Nothing is cached between calls, and no lock spans the load and
 * the replacement.
 */
#include "config/station_settings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>

#include "config/json_strict.h"
#include "config/station_paths.h"
#include "logging/trace.h"

namespace {

using status = station_settings::status;

// out is set only for ok and *reason only for broken, so callers start with an empty object.
status load(const QString& file, QJsonObject& out, QString* reason = nullptr) {
    QFile f(file);
    if (!f.exists()) {
        return status::missing;
    }
    // A file that exists but cannot be opened counts as broken, not missing; otherwise write()
    // would start from an empty object and replace it.
    if (!f.open(QIODevice::ReadOnly)) {
        if (reason) {
            *reason = f.errorString();
        }
        return status::broken;
    }
    QString why;
    const QJsonDocument doc = json_strict::parse(f.readAll(), &why);
    if (doc.isNull()) {
        if (reason) {
            *reason = why;
        }
        return status::broken;
    }
    if (!doc.isObject()) {
        if (reason) {
            *reason = QStringLiteral("the document is not a JSON object");
        }
        return status::broken;
    }
    out = doc.object();
    return status::ok;
}

}  // namespace

QString station_settings::path() {
    return station_paths::choose().settings_file();
}

QVariantMap station_settings::read() {
    return read(path());
}

QVariantMap station_settings::read(const QString& file) {
    QVariantMap out;
    read(file, &out);
    return out;
}

station_settings::status station_settings::read(const QString& file, QVariantMap* out, QString* reason) {
    QJsonObject obj;
    const status result = load(file, obj, reason);
    *out = result == status::ok ? obj.toVariantMap() : QVariantMap();
    return result;
}

bool station_settings::write(const QVariantMap& changes) {
    return write(station_paths::choose().writable_settings_file(), changes);
}

bool station_settings::write(const QString& file, const QVariantMap& changes) {
    QJsonObject obj;
    if (load(file, obj) == status::broken) {
        TRACE_EXC << "settings file unreadable, not written:" << file;
        return false;
    }
    bool changed = false;
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        // The comparison is between JSON values: the text "1" and the number 1 differ here and
        // cause a write.
        const QJsonValue v = QJsonValue::fromVariant(it.value());
        if (!obj.contains(it.key()) || obj.value(it.key()) != v) {
            obj.insert(it.key(), v);
            changed = true;
        }
    }
    // This also covers a missing file with no changes: it is not created.
    if (!changed) {
        return true;
    }
    QSaveFile out(file);
    // The folder has to exist before open(), which creates the temporary file beside the target.
    if (!station_paths::make_private_folder(QFileInfo(file).absolutePath())) {
        TRACE_EXC << "settings folder cannot be made:" << QFileInfo(file).absolutePath();
        return false;
    }
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        TRACE_EXC << "settings file cannot be written:" << file;
        return false;
    }
    // Set before the content goes in, so the passwords are not written to a file with wider
    // permissions.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(QJsonDocument(obj).toJson(QJsonDocument::Indented));
    // A failed write() above surfaces here: commit() then returns false and the old file stays in
    // place.
    if (!out.commit()) {
        TRACE_EXC << "settings file cannot be written:" << file;
        return false;
    }
    // QSaveFile keeps the permissions of a file it replaces; the file holds passwords.
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool station_settings::readableByOthers(const QString& file) {
    const QFileInfo fi(file);
    return fi.exists() && (fi.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther));
}
