#include "sim/server/standin_store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QJsonDocument>

#include "logging/trace.h"

namespace {

// Safe to run on each open, because IF NOT EXISTS leaves present tables and their rows untouched.
// The tables fall in two groups: those apply_seed() empties and refills (users to updates), and
// those that grow while the server runs (sessions, actions, logs, downlinks, calibrations).
// AUTOINCREMENT ids never get reused, so sorting by id gives the order of insertion.
const char* const schema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, display_name TEXT NOT NULL, pw_hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS permissions(user TEXT NOT NULL, position INTEGER NOT NULL, permission TEXT NOT NULL,
    PRIMARY KEY(user, position));
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS etalons(modem_id INTEGER PRIMARY KEY, cal TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices(modem_id INTEGER PRIMARY KEY, bs_data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS device_allow(modem_id INTEGER NOT NULL, status_id INTEGER NOT NULL,
    PRIMARY KEY(modem_id, status_id));
CREATE TABLE IF NOT EXISTS check_rules(status_id INTEGER PRIMARY KEY, after_status_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS updates(name TEXT PRIMARY KEY, content BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(token_hash BLOB PRIMARY KEY, user TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS actions(id INTEGER PRIMARY KEY AUTOINCREMENT, modem_id INTEGER NOT NULL,
    status_id INTEGER NOT NULL, comment TEXT NOT NULL, user TEXT NOT NULL, ts INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS actions_modem ON actions(modem_id, status_id);
CREATE TABLE IF NOT EXISTS calib_logs(id INTEGER PRIMARY KEY AUTOINCREMENT, modem_id INTEGER NOT NULL,
    ts INTEGER NOT NULL, log TEXT NOT NULL, user TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS calib_logs_modem ON calib_logs(modem_id, id);
CREATE TABLE IF NOT EXISTS downlinks(id INTEGER PRIMARY KEY AUTOINCREMENT, modem_id INTEGER NOT NULL,
    station_id INTEGER NOT NULL, payload TEXT NOT NULL, f_ack TEXT NOT NULL, via TEXT NOT NULL,
    delivered INTEGER NOT NULL, ts INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS axsem_cal(id INTEGER PRIMARY KEY AUTOINCREMENT, modem_id INTEGER NOT NULL,
    cal TEXT NOT NULL, ts INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS flash_controller(id INTEGER PRIMARY KEY AUTOINCREMENT, modem_id INTEGER NOT NULL,
    fields TEXT NOT NULL, ts INTEGER NOT NULL);
PRAGMA user_version = 1;
)sql";

// One prepared statement; values are only ever bound, never spliced into the SQL text.
class statement {
public:
    // A failed prepare, or a null db, leaves st_ null rather than throwing. bind() and step()
    // check for that, so a caller needs to test only the final result of the chain.
    statement(sqlite3* db, const char* sql) : db_(db) {
        if (!db || sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
            TRACE_EXC << "standin store: cannot prepare" << sql << (db ? sqlite3_errmsg(db) : "closed");
            st_ = nullptr;
        }
    }
    // Finalizing a null statement does nothing, so this also suits a failed prepare. A statement
    // left alive would make sqlite3_close() refuse to close the connection.
    ~statement() { sqlite3_finalize(st_); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    // Parameter numbers start at 1, while the column numbers of int64(), text() and blob() start
    // at 0. One failed bind clears ok_ for good, so a later successful bind cannot hide it and
    // step() will not run a query with a missing value.
    statement& bind(int i, qint64 v) {
        ok_ = ok_ && st_ && sqlite3_bind_int64(st_, i, v) == SQLITE_OK;
        return *this;
    }
    statement& bind(int i, const QString& v) {
        const QByteArray utf8 = v.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes now; utf8 is destroyed on return, long
        // before step() reads the value. A null QString is bound as empty text, not as SQL NULL,
        // so it satisfies the NOT NULL columns.
        ok_ = ok_ && st_ &&
              sqlite3_bind_text(st_, i, utf8.constData(), utf8.size(), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    statement& bind_blob(int i, const QByteArray& v) {
        ok_ = ok_ && st_ && sqlite3_bind_blob(st_, i, v.constData(), v.size(), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() {
        // Stops a half-bound statement from running: SQLite treats unbound parameters as NULL,
        // which would turn a failed bind into a wrong lookup.
        if (!st_ || !ok_) {
            return SQLITE_ERROR;
        }
        const int rc = sqlite3_step(st_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            TRACE_EXC << "standin store:" << sqlite3_errmsg(db_);
        }
        return rc;
    }
    // For statements that return no rows. A SELECT that finds something gives SQLITE_ROW, so it
    // would count as a failure here.
    bool run() { return step() == SQLITE_DONE; }
    qint64 int64(int col) { return sqlite3_column_int64(st_, col); }
    QString text(int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        // The length is asked for after sqlite3_column_text(), since that call may convert the
        // value and change its size. The text is copied into the QString because the pointer dies
        // at the next step or at finalize.
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(st_, col)) : QString();
    }
    QByteArray blob(int col) {
        const void* p = sqlite3_column_blob(st_, col);
        // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come
        // back as an empty array.
        return p ? QByteArray(static_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : QByteArray();
    }

private:
    // Borrowed from the store, which must keep the connection open for as long as the statement
    // lives.
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    bool ok_ = true;
};

QString compact(const QJsonArray& a) {
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}
QString compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Text that is not valid JSON, or whose top level is not an array, gives an empty array, so
// callers need no separate error path.
QJsonArray array_from(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

}  // namespace

standin_store::~standin_store() {
    close();
}

// Takes the mutex itself, so it must not be called with mutex_ held. Calling it twice is harmless
// because db_ is cleared.
void standin_store::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

// Runs one or more statements separated by semicolons and stops at the first that fails; the
// earlier ones keep their effect unless a transaction surrounds them. Needs mutex_ held and db_
// open. *error is written only on failure.
bool standin_store::exec_script(const char* sql, QString* error) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        *error = QString::fromUtf8(msg ? msg : "sqlite error");
        // SQLite allocated the message, so SQLite must free it, after the text has been copied.
        // Freeing null is allowed.
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool standin_store::open(const QString& path, QString* error) {
    // Must come before the lock: close() locks the same non-recursive mutex, and the thread would
    // otherwise wait for itself. It also lets one object be opened again on another path.
    close();
    std::lock_guard<std::mutex> lock(mutex_);
    // Created private before SQLite touches it: the store holds password hashes and session digests.
    const QByteArray native = QFile::encodeName(path);
    // The mode given here applies only to a new file and is narrowed by the umask; the fchmod
    // below sets it for a file that already existed. O_TRUNC is absent, so existing data stays.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    // Without SQLITE_OPEN_CREATE SQLite never makes the file itself, so it depends on the step
    // above. An empty file is a valid empty database.
    if (sqlite3_open_v2(native.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(db_)));
        // A failed open usually still yields a handle, which carries the error message and has to
        // be closed. Closing null is allowed.
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // Waits up to 5000 ms for a lock held by another connection, such as a second process on the
    // same file, before a call fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // WAL with normal syncing: a crash may lose the last lines, never the file.
    if (!exec_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", error) ||
        !exec_script(schema, error) || !make_api_key(error)) {
        *error = QStringLiteral("%1: %2").arg(path, *error);
        // A store that is only partly set up is not kept: after a failure db_ is null, the same
        // state as before any open.
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

// Runs on each open but inserts only when the row is absent, so the key survives restarts.
// apply_seed() does not touch meta, so reseeding keeps it too. Needs mutex_ held.
bool standin_store::make_api_key(QString* error) {
    statement q(db_, "SELECT value FROM meta WHERE key = 'telecom_api_key'");
    if (q.step() == SQLITE_ROW) {
        return true;
    }
    // 16 random bytes become 32 hexadecimal characters in the table.
    QByteArray raw(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size()) != 1) {
        *error = QStringLiteral("no random bytes for the API key");
        return false;
    }
    statement ins(db_, "INSERT INTO meta(key, value) VALUES('telecom_api_key', ?)");
    if (!ins.bind(1, QString::fromLatin1(raw.toHex())).run()) {
        *error = QStringLiteral("cannot store the API key");
        return false;
    }
    return true;
}

// Replaces the whole configuration in one transaction: either the new seed is in force or the old
// one remains. Actions, logs, downlinks and the API key are kept.
bool standin_store::apply_seed(const standin_seed& seed, QString* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) {
        *error = QStringLiteral("store not open");
        return false;
    }
    // IMMEDIATE takes the write lock at once, so a conflict with another writer shows up here,
    // before anything has been deleted.
    if (!exec_script("BEGIN IMMEDIATE", error)) {
        return false;
    }
    // From here on ok carries the first failure through the loops: once it is false, the
    // short-circuit keeps later inserts from being executed, and the end of the method rolls back.
    bool ok = exec_script(
        "DELETE FROM users; DELETE FROM permissions; DELETE FROM settings; DELETE FROM etalons;"
        "DELETE FROM devices; DELETE FROM device_allow; DELETE FROM check_rules; DELETE FROM updates;",
        error);
    for (const standin_seed::user& u : seed.users) {
        // A plain INSERT, so a user name that appears twice breaks the primary key and rejects the
        // whole seed. Devices, check rules and updates behave the same way.
        statement ins(db_, "INSERT INTO users(name, display_name, pw_hash) VALUES(?, ?, ?)");
        ok = ok && ins.bind(1, u.name).bind(2, u.display_name).bind(3, u.password_hash).run();
        for (int i = 0; ok && i < u.permissions.size(); ++i) {
            // The list index is stored as position, so permissions() can return them in the order
            // of the seed.
            statement p(db_, "INSERT INTO permissions(user, position, permission) VALUES(?, ?, ?)");
            ok = p.bind(1, u.name).bind(2, qint64(i)).bind(3, u.permissions.at(i)).run();
        }
    }
    for (auto it = seed.settings.begin(); ok && it != seed.settings.end(); ++it) {
        statement ins(db_, "INSERT INTO settings(key, value) VALUES(?, ?)");
        // A setting may be any JSON value, but a document needs an array or object at the top.
        // Each value is therefore wrapped in a one-element array: 5 is stored as [5], and
        // settings() unwraps it.
        ok = ins.bind(1, it.key()).bind(2, compact(QJsonArray{it.value()})).run();
    }
    for (const standin_seed::etalon& e : seed.etalons) {
        // Unlike users and devices, a repeated modem_id is accepted here and the last entry wins.
        statement ins(db_, "INSERT OR REPLACE INTO etalons(modem_id, cal) VALUES(?, ?)");
        ok = ok && ins.bind(1, qint64(e.modem_id)).bind(2, e.cal).run();
    }
    for (const standin_seed::device& d : seed.devices) {
        statement ins(db_, "INSERT INTO devices(modem_id, bs_data) VALUES(?, ?)");
        ok = ok && ins.bind(1, qint64(d.modem_id)).bind(2, compact(d.bs_data)).run();
        for (int status : d.allow) {
            // A status listed twice for one device is harmless, since the second row is ignored.
            statement a(db_, "INSERT OR IGNORE INTO device_allow(modem_id, status_id) VALUES(?, ?)");
            ok = ok && a.bind(1, qint64(d.modem_id)).bind(2, qint64(status)).run();
        }
    }
    for (const standin_seed::check_rule& r : seed.check_rules) {
        statement ins(db_, "INSERT INTO check_rules(status_id, after_status_id) VALUES(?, ?)");
        ok = ok && ins.bind(1, qint64(r.status_id)).bind(2, qint64(r.after)).run();
    }
    for (const standin_seed::update_file& f : seed.updates) {
        statement ins(db_, "INSERT INTO updates(name, content) VALUES(?, ?)");
        ok = ok && ins.bind(1, f.name).bind_blob(2, f.content).run();
    }
    // Must follow the user inserts. Someone who is still in the new seed stays signed in, while
    // sessions of removed users go.
    ok = ok && exec_script("DELETE FROM sessions WHERE user NOT IN (SELECT name FROM users)", error);
    if (!ok || !exec_script("COMMIT", error)) {
        if (error->isEmpty()) {
            *error = QString::fromUtf8(sqlite3_errmsg(db_));
        }
        QString ignored;
        // Ends the transaction after a failed step or a failed COMMIT; left open, it would make
        // the next BEGIN fail. Its own message goes to a separate string so that the first error
        // is kept.
        exec_script("ROLLBACK", &ignored);
        return false;
    }
    return true;
}

// Returns false for an unknown name and then leaves *out untouched. The password hash is handed
// out as stored; comparing it is up to the caller.
bool standin_store::find_user(const QString& name, user_record* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement q(db_, "SELECT display_name, pw_hash FROM users WHERE name = ?");
    if (q.bind(1, name).step() != SQLITE_ROW) {
        return false;
    }
    out->display_name = q.text(0);
    out->password_hash = q.text(1);
    return true;
}

QStringList standin_store::permissions(const QString& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList out;
    statement q(db_, "SELECT permission FROM permissions WHERE user = ? ORDER BY position");
    // The result of bind() can be ignored: after a failed bind, step() returns an error, the loop
    // does not start and the list stays empty.
    q.bind(1, user);
    while (q.step() == SQLITE_ROW) {
        out << q.text(0);
    }
    return out;
}

// Clears expired sessions at each new one, which keeps the table from growing without end. A token
// hash that is already present makes the insert fail, so one session never replaces another.
bool standin_store::add_session(const QByteArray& token_hash, const QString& user, qint64 expires,
                                qint64 now) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement purge(db_, "DELETE FROM sessions WHERE expires <= ?");
    // A failed purge does not block the sign-in, because session_user() checks the expiry itself.
    purge.bind(1, now).run();
    statement ins(db_, "INSERT INTO sessions(token_hash, user, expires) VALUES(?, ?, ?)");
    return ins.bind_blob(1, token_hash).bind(2, user).bind(3, expires).run();
}

// The expiry limit is exclusive and matches the purge: with expires = 1000 a session is valid at
// now = 999 and dead at 1000. The join drops sessions whose user no longer exists. An empty string
// means no valid session.
QString standin_store::session_user(const QByteArray& token_hash, qint64 now) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement q(db_,
                "SELECT s.user FROM sessions s JOIN users u ON u.name = s.user "
                "WHERE s.token_hash = ? AND s.expires > ?");
    return q.bind_blob(1, token_hash).bind(2, now).step() == SQLITE_ROW ? q.text(0) : QString();
}

QJsonObject standin_store::settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonObject out;
    statement q(db_, "SELECT key, value FROM settings ORDER BY key");
    while (q.step() == SQLITE_ROW) {
        const QJsonArray wrapped = array_from(q.text(1));
        // A row that does not hold a non-empty JSON array is left out, so one damaged value does
        // not hide the other settings.
        if (!wrapped.isEmpty()) {
            out.insert(q.text(0), wrapped.at(0));
        }
    }
    return out;
}

QJsonArray standin_store::etalons() {
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonArray out;
    statement q(db_, "SELECT modem_id, cal FROM etalons ORDER BY modem_id");
    while (q.step() == SQLITE_ROW) {
        out.append(QJsonObject{{"modem_id", q.int64(0)}, {"cal", q.text(1)}});
    }
    return out;
}

QString standin_store::api_key() {
    std::lock_guard<std::mutex> lock(mutex_);
    statement q(db_, "SELECT value FROM meta WHERE key = 'telecom_api_key'");
    return q.step() == SQLITE_ROW ? q.text(0) : QString();
}

bool standin_store::device_known(quint32 modem) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is widened to 64 bits before binding, so ids above 2147483647 stay positive and match
    // what was stored.
    statement q(db_, "SELECT 1 FROM devices WHERE modem_id = ?");
    return q.bind(1, qint64(modem)).step() == SQLITE_ROW;
}

// *known separates an unknown modem from a known one without records; both return an empty array.
// Records come back in seed order, with relative ages turned into timestamps.
QJsonArray standin_store::bs_data(quint32 modem, qint64 now, bool* known) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement q(db_, "SELECT bs_data FROM devices WHERE modem_id = ?");
    *known = q.bind(1, qint64(modem)).step() == SQLITE_ROW;
    if (!*known) {
        return QJsonArray();
    }
    QJsonArray out;
    for (const QJsonValue& v : array_from(q.text(0))) {
        QJsonObject rec = v.toObject();
        // A relative age keeps a seeded heartbeat "recent" however long ago the seed was written.
        if (rec.contains("last_hb_age")) {
            // With now = 1700000000 and an age of 60 the record gets 1699999940. An age that is
            // not a number counts as 0, giving now itself. A last_hb_ts already in the record is
            // overwritten.
            rec.insert("last_hb_ts", now - static_cast<qint64>(rec.value("last_hb_age").toDouble()));
            rec.remove("last_hb_age");
        }
        out.append(rec);
    }
    return out;
}

// The return value says whether the modem is known, and *allowed holds the answer. For an unknown
// modem *allowed is not written, so test the return value first.
bool standin_store::check_action(quint32 modem, int status_id, bool* allowed) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement known(db_, "SELECT 1 FROM devices WHERE modem_id = ?");
    if (known.bind(1, qint64(modem)).step() != SQLITE_ROW) {
        return false;
    }
    // A status is allowed if the device lists it outright, or if its rule names an earlier status
    // already recorded for this modem. With a rule of status 5 after 4, status 5 opens up once an
    // action with status 4 exists. The numbered parameters let each value be bound once and used
    // twice.
    statement q(db_,
                "SELECT EXISTS(SELECT 1 FROM device_allow WHERE modem_id = ?1 AND status_id = ?2) OR "
                "EXISTS(SELECT 1 FROM check_rules r JOIN actions a ON a.status_id = r.after_status_id "
                "WHERE r.status_id = ?2 AND a.modem_id = ?1)");
    *allowed = q.bind(1, qint64(modem)).bind(2, qint64(status_id)).step() == SQLITE_ROW && q.int64(0) != 0;
    return true;
}

// Only records; it does not consult check_action(), so the caller decides whether the step is
// permitted. Repeating a status adds another row.
bool standin_store::add_action(quint32 modem, int status_id, const QString& comment, const QString& user,
                               qint64 ts) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The refusal set by refuse_status() looks to the caller like a failed write, and nothing is
    // stored.
    if (status_id == refused_status_) {
        return false;
    }
    statement ins(db_, "INSERT INTO actions(modem_id, status_id, comment, user, ts) VALUES(?, ?, ?, ?, ?)");
    return ins.bind(1, qint64(modem))
        .bind(2, qint64(status_id))
        .bind(3, comment)
        .bind(4, user)
        .bind(5, ts)
        .run();
}

bool standin_store::add_calib_log(quint32 modem, const QString& log, const QString& user, qint64 ts) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement ins(db_, "INSERT INTO calib_logs(modem_id, ts, log, user) VALUES(?, ?, ?, ?)");
    return ins.bind(1, qint64(modem)).bind(2, ts).bind(3, log).bind(4, user).run();
}

QJsonArray standin_store::calib_logs(quint32 modem) {
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonArray out;
    // Sorted by id rather than ts, because timestamps come from the caller and may be equal or out
    // of order.
    statement q(db_, "SELECT ts, log FROM calib_logs WHERE modem_id = ? ORDER BY id");
    q.bind(1, qint64(modem));
    while (q.step() == SQLITE_ROW) {
        out.append(QJsonObject{{"modem_id", qint64(modem)}, {"timestamp", q.int64(0)}, {"log", q.text(1)}});
    }
    return out;
}

// The production-status actions recorded for a device, oldest first.
QJsonArray standin_store::actions(quint32 modem) {
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonArray out;
    statement q(db_, "SELECT status_id, comment, user, ts FROM actions WHERE modem_id = ? ORDER BY id");
    q.bind(1, qint64(modem));
    while (q.step() == SQLITE_ROW) {
        out.append(QJsonObject{{"modem_id", qint64(modem)},
                               {"status_id", q.int64(0)},
                               {"comment", q.text(1)},
                               {"user", q.text(2)},
                               {"timestamp", q.int64(3)}});
    }
    return out;
}

// Stores the downlink whether or not it was delivered, with the outcome as 1 or 0, so downlinks()
// can also show those that never reached a device.
bool standin_store::add_downlink(const downlink& dl) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement ins(db_,
                  "INSERT INTO downlinks(modem_id, station_id, payload, f_ack, via, delivered, ts) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?)");
    return ins.bind(1, qint64(dl.modem_id))
        .bind(2, qint64(dl.station_id))
        .bind(3, dl.payload)
        .bind(4, dl.f_ack)
        .bind(5, dl.via)
        .bind(6, qint64(dl.delivered ? 1 : 0))
        .bind(7, dl.ts)
        .run();
}

QVector<standin_store::downlink> standin_store::downlinks(quint32 modem) {
    std::lock_guard<std::mutex> lock(mutex_);
    QVector<downlink> out;
    statement q(db_,
                "SELECT station_id, payload, f_ack, via, delivered, ts FROM downlinks WHERE modem_id = ? "
                "ORDER BY id");
    q.bind(1, qint64(modem));
    while (q.step() == SQLITE_ROW) {
        downlink dl;
        dl.modem_id = modem;
        dl.station_id = static_cast<quint32>(q.int64(0));
        dl.payload = q.text(1);
        dl.f_ack = q.text(2);
        dl.via = q.text(3);
        dl.delivered = q.int64(4) != 0;
        dl.ts = q.int64(5);
        out.append(dl);
    }
    return out;
}

// Adds a row each time and keeps the earlier ones, so axsem_cals() returns the full history with
// the newest last.
bool standin_store::add_axsem_cal(quint32 modem, const QString& cal, qint64 ts) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement ins(db_, "INSERT INTO axsem_cal(modem_id, cal, ts) VALUES(?, ?, ?)");
    return ins.bind(1, qint64(modem)).bind(2, cal).bind(3, ts).run();
}

QJsonArray standin_store::axsem_cals(quint32 modem) {
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonArray out;
    statement q(db_, "SELECT cal, ts FROM axsem_cal WHERE modem_id = ? ORDER BY id");
    q.bind(1, qint64(modem));
    while (q.step() == SQLITE_ROW) {
        out.append(QJsonObject{{"modem_id", qint64(modem)}, {"cal", q.text(0)}, {"timestamp", q.int64(1)}});
    }
    return out;
}

bool standin_store::add_flash_controller(quint32 modem, const QJsonObject& fields, qint64 ts) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement ins(db_, "INSERT INTO flash_controller(modem_id, fields, ts) VALUES(?, ?, ?)");
    // The fields are kept as one JSON text, so a new field needs no change to the table.
    return ins.bind(1, qint64(modem)).bind(2, compact(fields)).bind(3, ts).run();
}

// True with empty content means the file exists but has no bytes; false means no such name, and
// *content is then unchanged. Names match exactly, including case.
bool standin_store::update_file(const QString& name, QByteArray* content) {
    std::lock_guard<std::mutex> lock(mutex_);
    statement q(db_, "SELECT content FROM updates WHERE name = ?");
    if (q.bind(1, name).step() != SQLITE_ROW) {
        return false;
    }
    *content = q.blob(0);
    return true;
}

// ---- Final inspection: what the stations recorded, and a refusal to record ----

QVector<standin_store::action> standin_store::action_list(quint32 modem) {
    std::lock_guard<std::mutex> lock(mutex_);
    QVector<action> out;
    // The same rows and order as actions(), reduced to status and comment in typed form for
    // callers that do not need JSON.
    statement q(db_, "SELECT status_id, comment FROM actions WHERE modem_id = ? ORDER BY id");
    q.bind(1, qint64(modem));
    while (q.step() == SQLITE_ROW) {
        out.append({int(q.int64(0)), q.text(1)});
    }
    return out;
}

// Holds one status at a time, so a new call replaces the previous one. The value lives in memory
// only: it is not written to the database, and reopening the store on the same object does not
// clear it. The lock is needed because add_action() may read it on another thread.
void standin_store::refuse_status(int status_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_status_ = status_id;
}
