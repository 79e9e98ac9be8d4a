/*
 * Decides which settings file is read, which one is written and where the log goes, and creates
 * the private folders for them. choose() looks at the disk once and stores the result, so a later
 * change on disk shows only in a new choice. The file name and the standard folders both depend on
 * the application name, which must therefore be set before choose() is called.
 */
#include "config/station_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString file_name() {
    return QCoreApplication::applicationName() + QStringLiteral(".json");
}

}  // namespace

station_paths station_paths::choose() {
    return choose(QCoreApplication::applicationDirPath());
}

station_paths station_paths::choose(const QString& executable_folder) {
    station_paths out;
    const QString beside = QDir(executable_folder).filePath(file_name());
    const QString config_dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Without a home folder there is no user place: the executable's folder is the only one left.
    if (QFileInfo::exists(beside) || config_dir.isEmpty() || data_dir.isEmpty()) {
        out.chosen = place::beside_executable;
        out.read_file = beside;
        out.write_file = beside;
        out.log_dir = QDir(executable_folder).filePath(QStringLiteral("log"));
        return out;
    }
    out.chosen = place::user;
    out.write_file = QDir(config_dir).filePath(file_name());
    out.read_file = out.write_file;
    if (!QFileInfo::exists(out.write_file)) {
        // The first one of the configuration folders that holds the file; the user's own comes first.
        const QString found = QStandardPaths::locate(QStandardPaths::AppConfigLocation, file_name());
        // With nothing found, read_file stays equal to write_file, and read_only_default() is
        // false although no file exists yet.
        if (!found.isEmpty()) {
            out.read_file = found;
        }
    }
    out.log_dir = QDir(data_dir).filePath(QStringLiteral("log"));
    return out;
}

QString station_paths::beside_executable() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(file_name());
}

// For example "../ca.pem" with the folder "/etc/station/conf" gives "/etc/station/ca.pem".
QString station_paths::resolve(const QString& name, const QString& folder) {
    return QDir::cleanPath(QDir(folder).absoluteFilePath(name));
}

QString station_paths::settings_folder() const {
    return QFileInfo(read_file).absolutePath();
}

bool station_paths::make_settings_folder() const {
    return make_private_folder(QFileInfo(write_file).absolutePath());
}

bool station_paths::make_log_folder() const {
    return make_private_folder(log_dir);
}

bool station_paths::make_private_folder(const QString& folder) {
    const QString clean = QDir::cleanPath(QDir().absoluteFilePath(folder));
    // An existing folder ends the climb and keeps the permissions it has; only folders made here
    // become owner only.
    if (QFileInfo(clean).isDir()) {
        return true;
    }
    const QString parent = QFileInfo(clean).absolutePath();
    // mkdir makes a single level, so the parents come first: for /a/b/c with only /a present, b is
    // made and then c. The root is its own parent, and the comparison stops the recursion there.
    if (parent != clean && !make_private_folder(parent)) {
        return false;
    }
    // The log and the settings file name the station's users and hold the sign-in password.
    return QDir().mkdir(clean) &&
           QFile::setPermissions(clean,
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
