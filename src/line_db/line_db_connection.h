#pragma once

#include <QSqlDatabase>
#include <QString>

#include "line_db/line_db_login.h"

// A connection to the line database, of the thread that opens it (a connection serves one thread).
// Closed and forgotten when it goes.
class line_db_connection {
public:
    line_db_connection();
    ~line_db_connection();
    line_db_connection(const line_db_connection&) = delete;
    line_db_connection& operator=(const line_db_connection&) = delete;

    // false with error(): the driver's message, which never holds the password.
    bool open(const line_db_login& login);
    void close();
    bool is_open() const;
    QSqlDatabase db() const;
    QString error() const { return last_error; }
    // The login the server knows this station by.
    QString user() const { return login_name; }

private:
    QString name;
    QString last_error;
    QString login_name;
};
