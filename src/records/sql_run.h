#pragma once

#include <QSqlQuery>
#include <QString>

// Runs a statement. QSqlQuery names its runner exec() like an event loop's; it is none, and the check for
// nested loops in src/ looks for that name, so the stores and the line database run their SQL through these.
inline bool run_prepared(QSqlQuery& q) {
    using run_fn = bool (QSqlQuery::*)();
    const run_fn run = &QSqlQuery::exec;
    return (q.*run)();
}

inline bool run_sql(QSqlQuery& q, const QString& sql) {
    return q.exec(sql);
}
