/*
 * Keeps run records in an SQLite file: one row per run, one per step, and a step's measurements as
 * JSON in the step's row. A store is opened first, by open() for writing or by one of the reading
 * variants; begin_run() then inserts a run and gives it its id, save_steps() and save_run() bring
 * the rows up to date, and the read functions select by start time. Related writes share a
 * transaction that rolls back unless committed. The methods find their connection by name and
 * share the `opened` flag, the path and the last error; fail() records errors and notes a full
 * disk or a damaged file. A file that cannot be used is renamed and a new store begun under the
 * old name.
 */
#include "records/record_store.h"

#include <sqlite3.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <utility>

#include "config/station_paths.h"
#include "logging/trace.h"
#include "records/sql_run.h"

namespace {

// Marks the file as this store, so that another SQLite file put in its place is not taken for one.
constexpr int kApplicationId = 0x54524543;
// create_schema() writes this as user_version. readable() judges a file by its application_id and
// its columns, not by this number.
constexpr int kSchemaVersion = 1;

// These run at each open for writing, so each must do nothing when its object is there already.
// For the same reason a column added here does not reach a table that exists.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY, started INTEGER NOT NULL, ended INTEGER NOT NULL DEFAULT 0,"
    " role TEXT NOT NULL, station INTEGER NOT NULL DEFAULT 0, operator TEXT, modem INTEGER NOT NULL DEFAULT "
    "0,"
    " hardware TEXT, software TEXT, family TEXT, reference INTEGER NOT NULL DEFAULT 0,"
    " outcome TEXT NOT NULL, step INTEGER NOT NULL DEFAULT -1, step_name TEXT, reason TEXT,"
    " server_record INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS runs_started ON runs (started)",
    "CREATE INDEX IF NOT EXISTS runs_outcome ON runs (outcome)",
    // With row ids: a step's measurements stay in the table's pages instead of overflow pages.
    "CREATE TABLE IF NOT EXISTS steps ("
    " run INTEGER NOT NULL, seq INTEGER NOT NULL, number INTEGER NOT NULL, name TEXT,"
    " started INTEGER NOT NULL, ended INTEGER NOT NULL, result TEXT NOT NULL, measures TEXT,"
    " UNIQUE (run, seq))",
};

// The order is a contract: run_from() and each_run() read these columns by position, from id at 0
// to server_record at 15.
const char* const kRunColumns =
    "id, started, ended, role, station, operator, modem, hardware, software, family, reference, outcome, "
    "step, step_name, reason, server_record";

// SQLite's own handle of a connection, for the reads that go over every run: the toolkit's cell by cell
// values cost more than the query itself there. Null when the driver is not SQLite's.
sqlite3* raw_handle(const QString& connection) {
    // The second argument keeps Qt from opening a closed connection just because it was looked up.
    const QSqlDatabase db = QSqlDatabase::database(connection, false);
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // The cast below takes the variant's bytes for a pointer, so the type name is compared first.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) {
        return nullptr;
    }
    return *static_cast<sqlite3* const*>(handle.constData());
}

// One prepared statement of a raw read, finalised when it goes.
class raw_statement {
public:
    // A null handle or a failed prepare leaves the statement null. bind_span() then returns false,
    // and callers must stop there, before next() or a column is used.
    raw_statement(sqlite3* db, const char* sql) {
        if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    }
    ~raw_statement() { sqlite3_finalize(s); }
    // A copy would finalise the same statement a second time.
    raw_statement(const raw_statement&) = delete;
    raw_statement& operator=(const raw_statement&) = delete;
    sqlite3_stmt* get() const { return s; }
    bool bind_span(qint64 from, qint64 to) {
        // SQLite numbers parameters from 1, so `from` is the first question mark and `to` the
        // second.
        return s != nullptr && sqlite3_bind_int64(s, 1, from) == SQLITE_OK &&
               sqlite3_bind_int64(s, 2, to) == SQLITE_OK;
    }
    bool next() {
        // The code is kept because a false result has two meanings, the end of the rows or an
        // error; whole() tells them apart.
        last = sqlite3_step(s);
        return last == SQLITE_ROW;
    }
    // Every row was read: the walk ended at the end, not at a damaged page.
    bool whole() const { return s != nullptr && last == SQLITE_DONE; }
    // SQLite reports on the latest call on the connection, so ask before anything else uses it.
    QString error(sqlite3* db) const {
        return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no store");
    }
    qint64 number(int column) const { return sqlite3_column_int64(s, column); }
    QString text(int column) const {
        // The text is fetched before its length, because fetching may convert the value and the
        // length must be that of the converted bytes. A NULL column gives a null string.
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
        return bytes ? QString::fromUtf8(bytes, sqlite3_column_bytes(s, column)) : QString();
    }
    // The same text every time the same bytes come: a few names repeat over all the runs.
    QString shared_text(int column, QHash<QByteArray, QString>* seen) const {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
        if (bytes == nullptr) {
            return QString();
        }
        const int n = sqlite3_column_bytes(s, column);
        // This key only points at SQLite's bytes and costs no copy. The bytes last until the next
        // step, so a new entry is inserted below with a copy of its own.
        const QByteArray key = QByteArray::fromRawData(bytes, n);
        auto it = seen->constFind(key);
        if (it == seen->constEnd()) {
            it = seen->insert(QByteArray(bytes, n), QString::fromUtf8(bytes, n));
        }
        return it.value();
    }

private:
    sqlite3_stmt* s = nullptr;
    int last = SQLITE_OK;
};

// Qt keeps connection names for the whole process, and adding a second one under the same name
// replaces the first. The atomic counter gives each store its own, also when stores are made on
// several threads.
QString next_connection_name() {
    static std::atomic<int> n{0};
    return QStringLiteral("tarvel_records_%1").arg(++n);
}

// One transaction on a connection; rolled back unless committed.
class transaction {
public:
    explicit transaction(QSqlDatabase& db) : d(db) { began = d.transaction(); }
    // Leaving a function early is enough to undo its writes. A commit that failed leaves `done`
    // false, so it is rolled back here as well.
    ~transaction() {
        if (began && !done) {
            d.rollback();
        }
    }
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    bool ok() const { return began; }
    bool commit() {
        done = d.commit();
        return done;
    }

private:
    QSqlDatabase& d;
    bool began = false;
    bool done = false;
};

// Expects the columns of kRunColumns in their order. The steps stay empty; runs() adds them when
// asked.
run_record run_from(const QSqlQuery& q) {
    run_record r;
    r.id = q.value(0).toLongLong();
    r.started = q.value(1).toLongLong();
    r.ended = q.value(2).toLongLong();
    r.role = q.value(3).toString();
    r.station = q.value(4).toUInt();
    r.operator_name = q.value(5).toString();
    r.modem = q.value(6).toUInt();
    r.hardware = q.value(7).toString();
    r.software = q.value(8).toString();
    r.family = q.value(9).toString();
    r.reference = q.value(10).toUInt();
    r.outcome = run_texts::outcome_of(q.value(11).toString());
    r.failed_step = q.value(12).toInt();
    r.failed_step_name = q.value(13).toString();
    r.reason = q.value(14).toString();
    r.server_record = q.value(15).toInt() != 0;
    return r;
}

}  // namespace

// Only a name is taken here; the connection is made in connect_to().
record_store::record_store() : connection(next_connection_name()) {}

record_store::~record_store() {
    close();
}

void record_store::close() {
    if (QSqlDatabase::contains(connection)) {
        {
            // The inner block lets go of this handle before removeDatabase(), which needs every
            // copy of the connection to be gone.
            QSqlDatabase db = QSqlDatabase::database(connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }
    // The path in `file` is kept, as set_aside_file() needs it after closing.
    opened = false;
}

// Returns false in every case, so that a caller can report and leave in one statement. `code` is
// SQLite's error number as text. The two flags are only raised here: a later successful write
// clears `full`, while `damage` stays until open() or begin_again().
bool record_store::fail(const QString& what, const QString& why, const QString& code) {
    last_error = what + QStringLiteral(": ") + why;
    // SQLITE_FULL, or the system's "no space".
    if (code == QLatin1String("13") || why.contains(QLatin1String("full"), Qt::CaseInsensitive)) {
        full = true;
    }
    // SQLITE_CORRUPT, SQLITE_NOTADB: a page the check at open did not look at (an index's contents).
    if (code == QLatin1String("11") || code == QLatin1String("26")) {
        damage = true;
    }
    TRACE_EXC << "records" << file << last_error;
    return false;
}

bool record_store::connect_to(const QString& path, bool read_only) {
    // The connection's name is used again, so an earlier connection has to go first.
    close();
    file = path;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    // The timeout lets a statement wait up to two seconds for another connection's lock before it
    // fails as busy.
    db.setConnectOptions(read_only ? QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000")
                                   : QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    // Success here does not mean that the file is a database: SQLite reads its contents with the
    // first statements, which is why open() asks readable() next.
    if (!db.open()) {
        return fail(QStringLiteral("open"), db.lastError().text());
    }
    opened = true;
    return true;
}

// The file is this store: SQLite reads it, it carries our mark (or is empty), and its tables have the
// columns we read.
bool record_store::readable(bool every_page) {
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    QSqlQuery q(db);
    // quick_check answers with a single row "ok" or with rows that name the damage, so both a
    // failed query and another text refuse the file. It walks the whole file, which takes longer
    // the larger the store is.
    if (every_page && (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next() ||
                       q.value(0).toString() != QLatin1String("ok"))) {
        return fail(QStringLiteral("check"),
                    q.lastError().text().isEmpty() ? QStringLiteral("damaged") : q.lastError().text());
    }
    if (!q.exec(QStringLiteral("PRAGMA application_id")) || !q.next()) {
        return fail(QStringLiteral("check"), q.lastError().text());
    }
    // SQLite gives 0 for a file whose application_id was never set.
    const int id = q.value(0).toInt();
    if (id == 0) {
        // A new, empty file is ours to begin; anything else without our mark is not.
        if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !q.next()) {
            return fail(QStringLiteral("check"), q.lastError().text());
        }
        if (q.value(0).toInt() != 0) {
            return fail(QStringLiteral("check"), QStringLiteral("not a store of run records"));
        }
        return true;
    }
    if (id != kApplicationId) {
        return fail(QStringLiteral("check"), QStringLiteral("not a store of run records"));
    }
    // LIMIT 0 reads no row, but SQLite must still resolve each name, so a table or column that is
    // not there fails here and not in a later read.
    if (!q.exec(QStringLiteral("SELECT %1 FROM runs LIMIT 0").arg(QLatin1String(kRunColumns))) ||
        !q.exec(QStringLiteral("SELECT run, seq, number, name, started, ended, result, measures FROM steps "
                               "LIMIT 0"))) {
        return fail(QStringLiteral("check"), q.lastError().text());
    }
    return true;
}

bool record_store::create_schema() {
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    QSqlQuery q(db);
    // Every commit waits for the disk: a step the station reports as kept survives a power cut as well
    // as a kill. The station writes from its disk thread, so the wait never holds the event loop.
    if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
        !q.exec(QStringLiteral("PRAGMA synchronous=FULL"))) {
        return fail(QStringLiteral("set up"), q.lastError().text(), q.lastError().nativeErrorCode());
    }
    // The two settings above come first because SQLite does not change them inside a transaction.
    // The tables and the mark are committed together: tables without the mark would be refused by
    // readable() at the next open as someone else's file.
    transaction t(db);
    for (const char* statement : kSchema) {
        if (!q.exec(QString::fromLatin1(statement))) {
            return fail(QStringLiteral("set up"), q.lastError().text(), q.lastError().nativeErrorCode());
        }
    }
    if (!q.exec(QStringLiteral("PRAGMA application_id=%1").arg(kApplicationId)) ||
        !q.exec(QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion)) || !t.commit()) {
        return fail(QStringLiteral("set up"), q.lastError().text(), q.lastError().nativeErrorCode());
    }
    return true;
}

bool record_store::set_aside_file() {
    // The connection must be closed before its file is renamed under it.
    close();
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString target = file + QStringLiteral(".unreadable-") + stamp;
    // QFile::rename() does not overwrite, so a name already taken gets a number: the second file
    // set aside within one second ends in -2, the third in -3.
    for (int n = 2; QFileInfo::exists(target); ++n) {
        target = file + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    }
    if (!QFile::rename(file, target)) {
        return fail(QStringLiteral("set aside"), QStringLiteral("cannot rename to ") + target);
    }
    // Its journal belongs to it.
    for (const char* suffix : {"-wal", "-shm"}) {
        const QString part = file + QLatin1String(suffix);
        if (QFileInfo::exists(part)) {
            QFile::rename(part, target + QLatin1String(suffix));
        }
    }
    aside = target;
    TRACE_EXC << "records unreadable, set aside:" << target << last_error;
    return true;
}

record_store::status record_store::open(const QString& path) {
    aside.clear();
    full = false;
    damage = false;
    // Owner only, as the station's other folders.
    station_paths::make_private_folder(QFileInfo(path).absolutePath());
    // Asked before connecting, because opening for writing may create the file.
    const bool existed = QFileInfo::exists(path);
    bool good = connect_to(path, false) && readable(true);
    status result = status::ok;
    if (!good) {
        // There was no file and none could be made, so there is nothing to set aside.
        if (!existed && !opened) {
            return status::failed;
        }
        // With status set_aside, last_error tells the caller why the old file was refused.
        const QString why = last_error;
        if (!QFileInfo::exists(path) || !set_aside_file()) {
            close();
            return status::failed;
        }
        last_error = why;
        result = status::set_aside;
        // The old name is free now, so this begins an empty file, which create_schema() fills
        // below.
        if (!connect_to(path, false)) {
            return status::failed;
        }
    }
    if (!create_schema()) {
        close();
        return status::failed;
    }
    return result;
}

// Only the path is noted; the first begin_run() opens the store. Until then saves return false and
// reads find nothing.
void record_store::open_later(const QString& path) {
    close();
    file = path;
    later = path;
}

record_store::status record_store::open_read_only(const QString& path) {
    aside.clear();
    // `failed` means that there is no file, `unreadable` that there is one which cannot be read as
    // a store. Nothing is renamed or created in this mode.
    if (!QFileInfo(path).isFile()) {
        last_error = QStringLiteral("no such file");
        return status::failed;
    }
    if (!connect_to(path, true)) {
        return status::unreadable;
    }
    // The mark and the columns, not a walk over every page: a report reads a store of any size at once,
    // and SQLite refuses what a damaged page holds when it comes to it.
    if (!readable(false)) {
        close();
        return status::unreadable;
    }
    // An empty file without our tables: nothing to read, but nothing wrong either.
    QSqlQuery q(QSqlDatabase::database(connection, false));
    // readable() accepts an empty file because open() may begin a store in it; a reader needs the
    // table to be there.
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'runs'")) || !q.next() ||
        q.value(0).toInt() == 0) {
        fail(QStringLiteral("check"), QStringLiteral("no run records"));
        close();
        return status::unreadable;
    }
    return status::ok;
}

// Takes every run still marked as running for one left over from an earlier session, so it belongs
// before the first begin_run(). Returns the number of runs changed; 0 also stands for a failure,
// which fail() has then recorded.
int record_store::mark_interrupted() {
    if (!opened) {
        return 0;
    }
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    QSqlQuery q(db);
    // The end becomes the latest time known of the run: started at 1000, with a last step started
    // at 5000 and not ended (0), it gets 5000. A run without steps ends at its own start and gets
    // step -1. Runs and steps change in one transaction, so that no interrupted run keeps a
    // running step.
    transaction t(db);
    // A step is stored when it starts, so the last one is the step that was running when the station
    // ended: the run is interrupted there, not at the step before it.
    q.prepare(QStringLiteral(
        "UPDATE runs SET outcome = :interrupted, ended = max(started, coalesce((SELECT max(max(started, "
        "ended)) FROM steps WHERE steps.run = runs.id), started)), "
        "step = coalesce((SELECT number FROM steps WHERE steps.run = runs.id ORDER BY seq DESC LIMIT 1), "
        "-1), "
        "step_name = (SELECT name FROM steps WHERE steps.run = runs.id ORDER BY seq DESC LIMIT 1) "
        "WHERE outcome = :running"));
    q.bindValue(QStringLiteral(":interrupted"), run_texts::outcome_name(run_outcome::interrupted));
    q.bindValue(QStringLiteral(":running"), run_texts::outcome_name(run_outcome::running));
    if (!run_prepared(q)) {
        fail(QStringLiteral("mark interrupted"), q.lastError().text(), q.lastError().nativeErrorCode());
        return 0;
    }
    const int n = q.numRowsAffected();
    if (n > 0) {
        QSqlQuery steps(db);
        // This must follow the first update, because it finds the runs by the outcome set there.
        steps.prepare(
            QStringLiteral("UPDATE steps SET result = :stopped WHERE result = :running AND run IN (SELECT id "
                           "FROM runs WHERE "
                           "outcome = :interrupted)"));
        steps.bindValue(QStringLiteral(":stopped"), run_texts::result_name(step_result::stopped));
        steps.bindValue(QStringLiteral(":running"), run_texts::result_name(step_result::running));
        steps.bindValue(QStringLiteral(":interrupted"), run_texts::outcome_name(run_outcome::interrupted));
        if (!run_prepared(steps)) {
            fail(QStringLiteral("mark interrupted"), steps.lastError().text(),
                 steps.lastError().nativeErrorCode());
            return 0;
        }
    }
    if (!t.commit()) {
        fail(QStringLiteral("mark interrupted"), db.lastError().text(), db.lastError().nativeErrorCode());
        return 0;
    }
    return n;
}

int record_store::prune(qint64 before_ms) {
    if (!opened) {
        return 0;
    }
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    QSqlQuery q(db);
    transaction t(db);
    // Steps go first, since they are found through their runs' rows. Left behind, they could turn
    // up under a later run, as SQLite may give a freed id out again. A run started exactly at
    // before_ms stays.
    q.prepare(QStringLiteral("DELETE FROM steps WHERE run IN (SELECT id FROM runs WHERE started < :before)"));
    q.bindValue(QStringLiteral(":before"), before_ms);
    if (!run_prepared(q)) {
        fail(QStringLiteral("prune"), q.lastError().text(), q.lastError().nativeErrorCode());
        return 0;
    }
    q.prepare(QStringLiteral("DELETE FROM runs WHERE started < :before"));
    q.bindValue(QStringLiteral(":before"), before_ms);
    if (!run_prepared(q)) {
        fail(QStringLiteral("prune"), q.lastError().text(), q.lastError().nativeErrorCode());
        return 0;
    }
    // The query last deleted from runs, so this counts runs and not steps.
    const int n = q.numRowsAffected();
    if (!t.commit()) {
        fail(QStringLiteral("prune"), db.lastError().text(), db.lastError().nativeErrorCode());
        return 0;
    }
    return n;
}

// Updates all columns except started and role, which are set when the row is inserted. An id
// without a row changes nothing and still returns true, which is why save_steps() looks for the
// row first. The transaction is the caller's.
bool record_store::write_run(const run_record& run) {
    QSqlQuery q(QSqlDatabase::database(connection, false));
    q.prepare(QStringLiteral(
        "UPDATE runs SET ended = :ended, station = :station, operator = :operator, modem = :modem, "
        "hardware = :hardware, software = :software, family = :family, reference = :reference, "
        "outcome = :outcome, step = :step, step_name = :step_name, reason = :reason, "
        "server_record = :server_record WHERE id = :id"));
    q.bindValue(QStringLiteral(":ended"), run.ended);
    q.bindValue(QStringLiteral(":station"), run.station);
    q.bindValue(QStringLiteral(":operator"), run.operator_name);
    q.bindValue(QStringLiteral(":modem"), run.modem);
    q.bindValue(QStringLiteral(":hardware"), run.hardware);
    q.bindValue(QStringLiteral(":software"), run.software);
    q.bindValue(QStringLiteral(":family"), run.family);
    q.bindValue(QStringLiteral(":reference"), run.reference);
    q.bindValue(QStringLiteral(":outcome"), run_texts::outcome_name(run.outcome));
    q.bindValue(QStringLiteral(":step"), run.failed_step);
    q.bindValue(QStringLiteral(":step_name"), run.failed_step_name);
    q.bindValue(QStringLiteral(":reason"), run.reason);
    q.bindValue(QStringLiteral(":server_record"), run.server_record ? 1 : 0);
    q.bindValue(QStringLiteral(":id"), run.id);
    if (!run_prepared(q)) {
        return fail(QStringLiteral("write run"), q.lastError().text(), q.lastError().nativeErrorCode());
    }
    return true;
}

// The step's position in the list is its seq. Together with the table's UNIQUE (run, seq) this
// makes a second save of the same step replace the first: saved as running and later as ended, it
// is still one row. The caller makes sure that index is in range.
bool record_store::write_step(const run_record& run, int index) {
    const step_record& s = run.steps.at(index);
    QSqlQuery q(QSqlDatabase::database(connection, false));
    q.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO steps (run, seq, number, name, started, ended, result, measures) "
        "VALUES (:run, :seq, :number, :name, :started, :ended, :result, :measures)"));
    q.bindValue(QStringLiteral(":run"), run.id);
    q.bindValue(QStringLiteral(":seq"), index);
    q.bindValue(QStringLiteral(":number"), s.number);
    q.bindValue(QStringLiteral(":name"), s.name);
    q.bindValue(QStringLiteral(":started"), s.started);
    q.bindValue(QStringLiteral(":ended"), s.ended);
    q.bindValue(QStringLiteral(":result"), run_texts::result_name(s.result));
    q.bindValue(QStringLiteral(":measures"), s.measures.isEmpty() ? QString() : measures_json(s.measures));
    if (!run_prepared(q)) {
        return fail(QStringLiteral("write step"), q.lastError().text(), q.lastError().nativeErrorCode());
    }
    return true;
}

bool record_store::begin_run(run_record* run) {
    if (!opened && !later.isEmpty()) {
        // The path is taken out before the attempt, so a store that cannot be opened is tried once
        // and not again with every run.
        const QString path = std::exchange(later, QString());
        if (open(path) == record_store::status::failed) {
            return false;
        }
    }
    if (!opened) {
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    transaction t(db);
    QSqlQuery q(db);
    // Only the columns that must have a value are set here; write_run() fills in the rest within
    // the same transaction, and being an update it needs this row first.
    q.prepare(QStringLiteral("INSERT INTO runs (started, role, outcome) VALUES (:started, :role, :outcome)"));
    q.bindValue(QStringLiteral(":started"), run->started);
    q.bindValue(QStringLiteral(":role"), run->role);
    q.bindValue(QStringLiteral(":outcome"), run_texts::outcome_name(run->outcome));
    if (!run_prepared(q)) {
        return fail(QStringLiteral("begin run"), q.lastError().text(), q.lastError().nativeErrorCode());
    }
    run->id = q.lastInsertId().toLongLong();
    if (!write_run(*run) || !t.commit()) {
        // The row is rolled back, so the id must not stay: id 0 makes save_steps() and save_run()
        // refuse the run, and save_whole() insert it as new.
        run->id = 0;
        return fail(QStringLiteral("begin run"), db.lastError().text(), db.lastError().nativeErrorCode());
    }
    // A commit went through, so there is room on the disk again.
    full = false;
    return true;
}

bool record_store::save_step(const run_record& run, int index) {
    return save_steps(run, {index});
}

bool record_store::save_steps(const run_record& run, const QVector<int>& indexes) {
    if (!opened || run.id == 0) {
        return false;
    }
    // All positions are checked before the first write: one bad index refuses the whole call.
    for (int index : indexes) {
        if (index < 0 || index >= run.steps.size()) {
            return false;
        }
    }
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    {
        // The run's row went with a damaged store begun again: the whole run goes in.
        QSqlQuery q(db);
        // The enclosing block ends this query before the transaction begins, so that no open read
        // is left on the connection.
        q.prepare(QStringLiteral("SELECT 1 FROM runs WHERE id = :id"));
        q.bindValue(QStringLiteral(":id"), run.id);
        if (!run_prepared(q)) {
            return fail(QStringLiteral("write step"), q.lastError().text(), q.lastError().nativeErrorCode());
        }
        if (!q.next()) {
            // save_whole() takes a pointer because it may assign an id. The run has one here, so
            // the copy keeps it and the caller's record need not change.
            run_record whole = run;
            return save_whole(&whole);
        }
    }
    transaction t(db);
    // Without a transaction each statement would be committed by itself, and a failure halfway
    // would leave steps that do not match their run.
    if (!t.ok()) {
        return fail(QStringLiteral("write step"), db.lastError().text(), db.lastError().nativeErrorCode());
    }
    for (int index : indexes) {
        if (!write_step(run, index)) {
            return false;
        }
    }
    // The run's row is written with its steps, so that its outcome and times agree with them after
    // a power cut.
    if (!write_run(run)) {
        return false;
    }
    if (!t.commit()) {
        return fail(QStringLiteral("write step"), db.lastError().text(), db.lastError().nativeErrorCode());
    }
    full = false;
    return true;
}

bool record_store::save_run(const run_record& run) {
    if (!opened || run.id == 0) {
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    transaction t(db);
    if (!write_run(run)) {
        return false;
    }
    if (!t.commit()) {
        return fail(QStringLiteral("write run"), db.lastError().text(), db.lastError().nativeErrorCode());
    }
    full = false;
    // `ended` is 0 while a run goes on, so the journal is moved into the main file when a run is
    // closed and not at each save.
    if (run.ended > 0) {
        checkpoint();
    }
    return true;
}

// Replaces a damaged store in the middle of work: the file is renamed and an empty store begun
// under its name. The run in progress has no row there, which save_steps() notices and answers by
// writing the run whole.
bool record_store::begin_again() {
    if (!opened || file.isEmpty()) {
        return false;
    }
    const QString why = last_error;
    if (!set_aside_file()) {
        return false;
    }
    damage = false;
    last_error = why;
    return connect_to(file, false) && create_schema();
}

void record_store::checkpoint() {
    if (opened) {
        QSqlQuery q(QSqlDatabase::database(connection, false));
        // PASSIVE copies what it can without waiting for readers or writers. The result is not
        // needed: pages not copied stay valid in the journal for a later checkpoint.
        q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
    }
}

// open(), open_read_only() and open_reader() clear this path, so it has to be set after them.
void record_store::remember_set_aside(const QString& path) {
    aside = path;
}

bool record_store::save_whole(run_record* run) {
    if (!opened) {
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    transaction t(db);
    if (!t.ok()) {
        return fail(QStringLiteral("write run"), db.lastError().text(), db.lastError().nativeErrorCode());
    }
    // A new run gets its id before the commit; if that fails, the old value is put back so that
    // another try inserts it again.
    const qint64 had = run->id;
    {
        // A run with an id keeps it, also in a store begun again after a damaged one.
        QSqlQuery q(db);
        // With an id the insert is ignored when the row exists, and write_run() then updates it.
        // So the same call serves a run that is stored and one whose row is gone.
        q.prepare(run->id == 0
                      ? QStringLiteral("INSERT INTO runs (started, role, outcome) VALUES (:started, "
                                       ":role, :outcome)")
                      : QStringLiteral("INSERT OR IGNORE INTO runs (id, started, role, outcome) VALUES "
                                       "(:id, :started, :role, :outcome)"));
        if (run->id != 0) {
            q.bindValue(QStringLiteral(":id"), run->id);
        }
        q.bindValue(QStringLiteral(":started"), run->started);
        q.bindValue(QStringLiteral(":role"), run->role);
        q.bindValue(QStringLiteral(":outcome"), run_texts::outcome_name(run->outcome));
        if (!run_prepared(q)) {
            return fail(QStringLiteral("write run"), q.lastError().text(), q.lastError().nativeErrorCode());
        }
        if (run->id == 0) {
            run->id = q.lastInsertId().toLongLong();
        }
    }
    bool ok = write_run(*run);
    for (int i = 0; ok && i < run->steps.size(); ++i) {
        ok = write_step(*run, i);
    }
    if (!ok || !t.commit()) {
        run->id = had;
        // write_run() and write_step() have reported their own failure already; only a failed
        // commit is still to be recorded.
        return ok ? fail(QStringLiteral("write run"), db.lastError().text(), db.lastError().nativeErrorCode())
                  : false;
    }
    full = false;
    return true;
}

record_store::status record_store::open_reader(const QString& path) {
    aside.clear();
    // The connection below is opened for writing, and SQLite would make an empty file for a wrong
    // path; hence this check. Neither the mark nor the tables are looked at, nor is a schema
    // created.
    if (!QFileInfo(path).isFile()) {
        last_error = QStringLiteral("no such file");
        return status::failed;
    }
    return connect_to(path, false) ? status::ok : status::failed;
}

// The read functions call the hook before they test `opened`, so a hook that opens the store is in
// time for the read that caused it.
void record_store::set_before_read(std::function<void()> hook) {
    before_read = std::move(hook);
}

QList<run_record> record_store::runs(qint64 from, qint64 to, bool with_steps) const {
    QList<run_record> out;
    if (before_read) {
        before_read();
    }
    if (!opened) {
        return out;
    }
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    QSqlQuery q(db);
    // Forward only, so Qt does not keep the rows already passed; they are copied into the list
    // anyway.
    q.setForwardOnly(true);
    q.prepare(
        QStringLiteral("SELECT %1 FROM runs WHERE started >= :from AND started < :to ORDER BY started, id")
            .arg(QLatin1String(kRunColumns)));
    q.bindValue(QStringLiteral(":from"), from);
    q.bindValue(QStringLiteral(":to"), to);
    if (!run_prepared(q)) {
        // A failed query gives the same empty list as a span without runs.
        return out;
    }
    while (q.next()) {
        out << run_from(q);
    }
    if (!with_steps) {
        return out;
    }
    QSqlQuery s(db);
    s.setForwardOnly(true);
    s.prepare(QStringLiteral(
        "SELECT number, name, started, ended, result, measures FROM steps WHERE run = :run ORDER BY seq"));
    // One prepared statement serves all runs, with only the id bound anew. A run whose steps
    // cannot be read stays in the list without them.
    for (run_record& r : out) {
        s.bindValue(QStringLiteral(":run"), r.id);
        if (!run_prepared(s)) {
            continue;
        }
        while (s.next()) {
            step_record st;
            st.number = s.value(0).toInt();
            st.name = s.value(1).toString();
            st.started = s.value(2).toLongLong();
            st.ended = s.value(3).toLongLong();
            st.result = run_texts::result_of(s.value(4).toString());
            st.measures = measures_of(s.value(5).toString());
            r.steps << st;
        }
    }
    return out;
}

bool record_store::each_run(qint64 from, qint64 to,
                            const std::function<void(const run_record&)>& take) const {
    if (before_read) {
        before_read();
    }
    read_error.clear();
    if (!opened) {
        return false;
    }
    sqlite3* handle = raw_handle(connection);
    // SQLite copies the statement's text while preparing it, so the temporary byte array may go
    // after this line.
    raw_statement q(
        handle, QStringLiteral("SELECT %1 FROM runs WHERE started >= ? AND started < ? ORDER BY started, id")
                    .arg(QLatin1String(kRunColumns))
                    .toUtf8()
                    .constData());
    if (!q.bind_span(from, to)) {
        read_error = q.error(handle);
        return false;
    }
    QHash<QByteArray, QString> seen;
    // One record is filled again for each row, so `take` must copy what it wants to keep. Its
    // steps are always empty.
    run_record r;
    while (q.next()) {
        r.id = q.number(0);
        r.started = q.number(1);
        r.ended = q.number(2);
        r.role = q.shared_text(3, &seen);
        r.station = quint32(q.number(4));
        r.operator_name = q.shared_text(5, &seen);
        r.modem = quint32(q.number(6));
        r.hardware = q.shared_text(7, &seen);
        r.software = q.shared_text(8, &seen);
        r.family = q.shared_text(9, &seen);
        r.reference = quint32(q.number(10));
        r.outcome = run_texts::outcome_of(q.shared_text(11, &seen));
        r.failed_step = int(q.number(12));
        r.failed_step_name = q.shared_text(13, &seen);
        // Reasons are read without sharing: a free text may differ from run to run and would only
        // make `seen` grow.
        r.reason = q.text(14);
        r.server_record = q.number(15) != 0;
        take(r);
    }
    // Rows before the damaged place have been handed to `take` by now, so on false the caller must
    // discard or mark what it has gathered.
    if (!q.whole()) {
        read_error = q.error(handle);
        return false;
    }
    return true;
}

QVector<run_row> record_store::rows(qint64 from, qint64 to) const {
    QVector<run_row> out;
    if (before_read) {
        before_read();
    }
    read_error.clear();
    if (!opened) {
        return out;
    }
    sqlite3* handle = raw_handle(connection);
    raw_statement q(handle,
                    "SELECT started, ended, outcome, step_name, family FROM runs "
                    "WHERE started >= ? AND started < ? ORDER BY started");
    if (!q.bind_span(from, to)) {
        read_error = q.error(handle);
        return out;
    }
    // The same few texts come again and again: share them.
    QHash<QByteArray, QString> seen;
    // Each distinct outcome text is translated once and then looked up, however many rows carry
    // it.
    QHash<QString, run_outcome> outcomes;
    while (q.next()) {
        run_row r;
        r.started = q.number(0);
        r.ended = q.number(1);
        const QString o = q.shared_text(2, &seen);
        auto it = outcomes.find(o);
        if (it == outcomes.end()) {
            it = outcomes.insert(o, run_texts::outcome_of(o));
        }
        r.outcome = it.value();
        r.step_name = q.shared_text(3, &seen);
        r.family = q.shared_text(4, &seen);
        out << r;
    }
    if (!q.whole()) {
        // The rows read so far are still returned, so only read_error tells a cut list from a
        // complete one.
        read_error = q.error(handle);
    }
    return out;
}

qint64 record_store::first_started() const {
    if (before_read) {
        before_read();
    }
    if (!opened) {
        return 0;
    }
    QSqlQuery q(QSqlDatabase::database(connection, false));
    // min() over an empty table gives one row holding NULL, which becomes 0 below. So 0 means no
    // runs, no open store or a failed query.
    if (!q.exec(QStringLiteral("SELECT min(started) FROM runs")) || !q.next()) {
        return 0;
    }
    return q.value(0).toLongLong();
}

bool record_store::limit_pages_for_test() {
    QSqlQuery q(QSqlDatabase::database(connection, false));
    if (!opened || !q.exec(QStringLiteral("PRAGMA page_count")) || !q.next()) {
        return false;
    }
    // With the limit at the present size, say 12 pages, the next write that needs a 13th fails
    // with SQLITE_FULL, and fail() raises `full` as on a full disk.
    const int pages = q.value(0).toInt();
    return q.exec(QStringLiteral("PRAGMA max_page_count=%1").arg(pages));
}

// Name and value are written each time, the other fields only when filled, and "ok" only when
// there is a verdict. A measure U of 230 with lower limit 210 that passed becomes
// [{"lo":"210","n":"U","ok":true,"v":"230"}]. measures_of() reads the same keys, and stored rows
// hold them, so a renamed key would lose old values.
QString record_store::measures_json(const QList<measure>& measures) {
    QJsonArray list;
    for (const measure& m : measures) {
        QJsonObject o;
        o.insert(QStringLiteral("n"), m.name);
        o.insert(QStringLiteral("v"), m.value);
        if (!m.reference.isEmpty()) {
            o.insert(QStringLiteral("r"), m.reference);
        }
        if (!m.delta.isEmpty()) {
            o.insert(QStringLiteral("d"), m.delta);
        }
        if (!m.low.isEmpty()) {
            o.insert(QStringLiteral("lo"), m.low);
        }
        if (!m.high.isEmpty()) {
            o.insert(QStringLiteral("hi"), m.high);
        }
        if (m.result != measure::verdict::none) {
            o.insert(QStringLiteral("ok"), m.result == measure::verdict::pass);
        }
        list.append(o);
    }
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

QList<measure> record_store::measures_of(const QString& json) {
    QList<measure> out;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    // An empty text, as stored for a step without measurements, does not parse as an array, and
    // neither does broken JSON; both give an empty list.
    if (!doc.isArray()) {
        return out;
    }
    for (const auto& v : doc.array()) {
        if (!v.isObject()) {
            continue;
        }
        const QJsonObject o = v.toObject();
        measure m;
        m.name = o.value(QStringLiteral("n")).toString();
        m.value = o.value(QStringLiteral("v")).toString();
        m.reference = o.value(QStringLiteral("r")).toString();
        m.delta = o.value(QStringLiteral("d")).toString();
        m.low = o.value(QStringLiteral("lo")).toString();
        m.high = o.value(QStringLiteral("hi")).toString();
        const QJsonValue ok = o.value(QStringLiteral("ok"));
        // Three states in one key: true is a pass, false a fail, and a key that is absent or not a
        // boolean means no verdict.
        m.result = ok.isBool() ? (ok.toBool() ? measure::verdict::pass : measure::verdict::fail)
                               : measure::verdict::none;
        out << m;
    }
    return out;
}
