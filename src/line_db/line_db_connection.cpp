/*
 * Keeps one named PostgreSQL connection in Qt's registry for the life of the object. The object
 * stores the name and looks the handle up when needed, so open, close and db all meet through the
 * registry. Handles given out by db() should be gone before close() removes the name.
 */
#include "line_db/line_db_connection.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>

#include "records/sql_run.h"

namespace {

// Qt replaces a connection that is added under a name already in use, so every object needs its
// own. The atomic counter keeps names distinct across threads, starting at 1.
QString next_name() {
    static std::atomic<int> n{0};
    return QStringLiteral("tarvel_line_db_%1").arg(++n);
}

}  // namespace

line_db_connection::line_db_connection() : name(next_name()) {}

line_db_connection::~line_db_connection() {
    close();
}

bool line_db_connection::open(const line_db_login& login) {
    close();
    if (!login.usable()) {
        last_error = login.error;
        return false;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        last_error = QStringLiteral("the PostgreSQL driver of Qt is not installed");
        return false;
    }
    {
        // This handle and the query live in an inner block so that they are destroyed before
        // close() below removes the connection, which Qt requires.
        QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        d.setConnectOptions(login.options);
        if (!login.password.isEmpty()) {
            d.setPassword(login.password);
        }
        if (d.open()) {
            QSqlQuery q(d);
            // The open counts as successful only once a query has been answered; the same query
            // supplies the login name.
            if (run_sql(q, QStringLiteral("SELECT current_user")) && q.next()) {
                login_name = q.value(0).toString();
                last_error.clear();
                return true;
            }
            last_error = q.lastError().text().trimmed();
        } else {
            last_error = d.lastError().text().trimmed();
        }
    }
    close();
    return false;
}

void line_db_connection::close() {
    // Makes close() harmless when nothing is open, as on the first open() or a repeated call.
    if (QSqlDatabase::contains(name)) {
        {
            // The false argument keeps Qt from opening the connection just to close it.
            QSqlDatabase d = QSqlDatabase::database(name, false);
            d.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
}

bool line_db_connection::is_open() const {
    return QSqlDatabase::contains(name) && QSqlDatabase::database(name, false).isOpen();
}

QSqlDatabase line_db_connection::db() const {
    return QSqlDatabase::database(name, false);
}
