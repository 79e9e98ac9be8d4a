#pragma once

#include <QString>

// Where the station keeps its settings file and its log folder. A settings file beside the executable
// keeps everything beside it, as on a station copied into a folder of its own. Otherwise the files
// follow the user's standard folders: the settings file in the configuration folder (or, until the
// first change, a read-only default from the system configuration folders) and the log folder in the
// local data folder. The choice is made from the files that exist when it is asked for.
class station_paths {
public:
    enum class place { beside_executable, user };

    // For this executable's folder and the application name.
    static station_paths choose();
    static station_paths choose(const QString& executable_folder);

    // <executable folder>/<application name>.json
    static QString beside_executable();

    // name as it stands when absolute, else relative to folder.
    static QString resolve(const QString& name, const QString& folder);

    place where() const { return chosen; }
    // The file read; when none exists, the file the station would read (and write).
    QString settings_file() const { return read_file; }
    // Where changes go: the settings file itself unless that is a read-only default.
    QString writable_settings_file() const { return write_file; }
    bool read_only_default() const { return read_file != write_file; }
    QString settings_folder() const;
    QString log_folder() const { return log_dir; }

    // Create the folder of the writable settings file, or the log folder, owner only (with the folders
    // above it), where missing. False when it cannot be made.
    bool make_settings_folder() const;
    bool make_log_folder() const;

    // Creates folder and the folders above it that are missing, each owner only.
    static bool make_private_folder(const QString& folder);

private:
    place chosen = place::beside_executable;
    QString read_file;
    QString write_file;
    QString log_dir;
};
