#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QSqlDatabase;

// The line database's tables and rights, as numbered SQL files shipped with the station (also
// installed for the database's keepers to read). The station knows the versions up to
// known_version(): it refuses a database of a newer one and asks for the migration on an older one.
namespace line_db_schema {

inline const char* const station_role = "tarvel_line_station";
inline const char* const reader_role = "tarvel_line_reader";

struct migration {
    int version = 0;
    QString name;
    QString sql;
};

// In version order.
QList<migration> migrations();
int known_version();
// The statements of a file: each ends with ';' at the end of a line; "--" comments dropped.
QStringList statements(const QString& sql);

// The version the database has: 0 without a schema; -1 with *error when it cannot be read.
int version_of(QSqlDatabase& db, QString* error);
// Empty when a station may write to the database, else why not (for the operator and the trace).
QString check(QSqlDatabase& db);
// Brings the database to known_version() in one transaction (the roles first); *done says what was
// applied. false with *error; a database newer than the station is left alone.
bool migrate(QSqlDatabase& db, QString* done, QString* error);

}  // namespace line_db_schema
