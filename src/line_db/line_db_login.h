#pragma once

#include <QList>
#include <QPair>
#include <QString>

// How the station signs in to the line database: the connection setting (key=value pairs as libpq
// reads them, without a password) and the password, read from a file only its owner may read. Without
// a password file libpq's own password file is used.
struct line_db_login {
    // The pairs for the driver, the password not among them.
    QString options;
    QString password;
    // Why the setting cannot be used; empty: usable.
    QString error;

    bool usable() const { return error.isEmpty(); }

    // The setting and the password file (empty: none). The password file is read now.
    static line_db_login of(const QString& conninfo, const QString& password_file);

    // key=value pairs separated by blanks; a value may be quoted with '...' (\' and \\ inside). Empty
    // with *error when the text is not such pairs.
    static QList<QPair<QString, QString>> parse(const QString& conninfo, QString* error);
    // The first line of the file, or empty with *error (missing, readable by others, empty, too big).
    static QString read_password_file(const QString& file, QString* error);
};
