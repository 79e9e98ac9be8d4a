/*
 * Compares the schema version recorded in the database with the numbered SQL files built into the
 * program, and brings the database up to them. migrations() reads and orders the files,
 * known_version() takes the number of the last one, and check() sets that against version_of() to
 * say why a station cannot go on. migrate() runs the missing files, split by statements(), and
 * records each in schema_version. All of that is one transaction, so a failure leaves the database
 * at its former version.
 */
#include "line_db/line_db_schema.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "records/sql_run.h"

// The SQL files are resources of a static library: they must be asked in by name.
static void load_schema_files() {
    // Has to stay in a function outside any namespace: the macro declares the resource's function
    // where it stands, and the linker looks for it in the global namespace.
    Q_INIT_RESOURCE(line_db);
}

namespace {

QString error_of(const QSqlQuery& q) {
    return q.lastError().databaseText().isEmpty() ? q.lastError().text() : q.lastError().databaseText();
}

}  // namespace

namespace line_db_schema {

QList<migration> migrations() {
    static const bool loaded = (load_schema_files(), true);
    Q_UNUSED(loaded);
    QList<migration> out;
    const QDir dir(QStringLiteral(":/line_db"));
    // Three digits with leading zeros make the sort by name give the version order: 002 comes
    // before 010. Numbering has to start at 001, because version 0 means no schema and migrate()
    // would skip such a file.
    static const QRegularExpression numbered(QStringLiteral("^(\\d{3})_.*\\.sql$"));
    for (const QString& name : dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name)) {
        const QRegularExpressionMatch m = numbered.match(name);
        QFile f(dir.filePath(name));
        if (!m.hasMatch() || !f.open(QIODevice::ReadOnly)) {
            continue;
        }
        out.append({m.captured(1).toInt(), name, QString::fromUtf8(f.readAll())});
    }
    return out;
}

int known_version() {
    const QList<migration> all = migrations();
    return all.isEmpty() ? 0 : all.last().version;
}

// Lines are trimmed and joined with blanks: "CREATE TABLE a (" and "id int);" become CREATE TABLE
// a ( id int). The text is not parsed as SQL, so the files must hold no -- or line break inside a
// quoted literal, and a ; at a line's end closes the statement even within a function body. A last
// statement without ; is kept.
QStringList statements(const QString& sql) {
    QStringList out;
    QString current;
    for (const QString& raw : sql.split(QLatin1Char('\n'))) {
        QString line = raw;
        const int comment = line.indexOf(QLatin1String("--"));
        if (comment >= 0) {
            line.truncate(comment);
        }
        line = line.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        if (!current.isEmpty()) {
            current += QLatin1Char(' ');
        }
        current += line;
        if (line.endsWith(QLatin1Char(';'))) {
            current.chop(1);
            out << current;
            current.clear();
        }
    }
    if (!current.trimmed().isEmpty()) {
        out << current;
    }
    return out;
}

int version_of(QSqlDatabase& db, QString* error) {
    QSqlQuery q(db);
    // to_regclass() gives NULL for a missing table, where a SELECT from it would fail and, when
    // migrate() calls this, abort its transaction.
    if (!run_sql(q, QStringLiteral("SELECT to_regclass('schema_version') IS NOT NULL")) || !q.next()) {
        *error = error_of(q);
        return -1;
    }
    if (!q.value(0).toBool()) {
        return 0;
    }
    if (!run_sql(q, QStringLiteral("SELECT coalesce(max(version), 0) FROM schema_version")) || !q.next()) {
        *error = error_of(q);
        return -1;
    }
    return q.value(0).toInt();
}

QString check(QSqlDatabase& db) {
    QString error;
    const int version = version_of(db, &error);
    const int known = known_version();
    if (version < 0) {
        return QStringLiteral("cannot read the line database's schema version: %1").arg(error);
    }
    if (version == 0) {
        return QStringLiteral("the line database has no schema yet: run tarvel_calib --line-db-migrate");
    }
    if (version > known) {
        return QStringLiteral(
                   "the line database's schema %1 is newer than this station knows (%2): "
                   "update the station")
            .arg(version)
            .arg(known);
    }
    if (version < known) {
        return QStringLiteral(
                   "the line database's schema %1 is older than this station's (%2): "
                   "run tarvel_calib --line-db-migrate")
            .arg(version)
            .arg(known);
    }
    return {};
}

bool migrate(QSqlDatabase& db, QString* done, QString* error) {
    if (migrations().isEmpty()) {
        *error = QStringLiteral("this station carries no schema files");
        return false;
    }
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    // The error is read before the rollback runs. Leaving without the rollback would keep the
    // transaction open on the caller's connection.
    const auto failed = [&](const QString& what) {
        *error = what + QStringLiteral(": ") + error_of(q);
        db.rollback();
        return false;
    };
    // Two keepers migrating at once take turns; the server's notes on what exists already stay quiet.
    if (!run_sql(q, QStringLiteral("SET LOCAL client_min_messages = warning")) ||
        !run_sql(q, QStringLiteral("SELECT pg_advisory_xact_lock(7354218)"))) {
        return failed(QStringLiteral("lock"));
    }
    if (!run_sql(q, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version integer PRIMARY KEY,"
                                   " applied timestamptz NOT NULL DEFAULT now())"))) {
        return failed(QStringLiteral("schema_version"));
    }
    QString read_error;
    // Read only once the lock is held: a keeper who had to wait finds the versions the other one
    // committed and applies just what is left. The table exists by now, so a new database gives 0
    // through coalesce.
    const int version = version_of(db, &read_error);
    if (version < 0) {
        *error = read_error;
        db.rollback();
        return false;
    }
    if (version > known_version()) {
        *error = QStringLiteral("the line database's schema %1 is newer than this station knows (%2)")
                     .arg(version)
                     .arg(known_version());
        db.rollback();
        return false;
    }
    // Roles belong to the whole cluster: made once, shared by every line database in it.
    for (const char* role : {station_role, reader_role}) {
        // CREATE ROLE has no IF NOT EXISTS, hence the lookup. The name is put into the statement's
        // text because an identifier cannot be bound as a value.
        q.prepare(QStringLiteral("SELECT 1 FROM pg_roles WHERE rolname = ?"));
        q.addBindValue(QString::fromLatin1(role));
        if (!run_prepared(q)) {
            return failed(QStringLiteral("roles"));
        }
        if (!q.next() && !run_sql(q, QStringLiteral("CREATE ROLE %1 NOLOGIN").arg(QLatin1String(role)))) {
            return failed(QStringLiteral("role %1").arg(QLatin1String(role)));
        }
    }
    QStringList applied;
    // From version 2 with files up to 004, files 003 and 004 run and each adds its own row; the
    // highest row is the version read next time.
    for (const migration& m : migrations()) {
        if (m.version <= version) {
            continue;
        }
        for (const QString& statement : statements(m.sql)) {
            if (!run_sql(q, statement)) {
                return failed(m.name);
            }
        }
        q.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
        q.addBindValue(m.version);
        if (!run_prepared(q)) {
            return failed(m.name);
        }
        applied << m.name;
    }
    // Nothing counts as applied before this succeeds, so *done is filled in only afterwards.
    if (!db.commit()) {
        *error = db.lastError().text();
        db.rollback();
        return false;
    }
    *done = applied.isEmpty() ? QStringLiteral("the line database is at schema %1 already").arg(version)
                              : QStringLiteral("applied %1: the line database is at schema %2")
                                    .arg(applied.join(QStringLiteral(", ")))
                                    .arg(known_version());
    return true;
}

}  // namespace line_db_schema
