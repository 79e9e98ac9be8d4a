/*
 * Moves finished runs from the SQLite records file into PostgreSQL in small steps. A single-shot
 * timer calls cycle(), which runs next() once: it opens the records file, fills the queue of run
 * ids when needed, opens the line database and sends one batch. The outcome sets the state and the
 * delay to the following cycle, while forward_all() drives the same steps in a plain loop. A batch
 * commits in a fixed order: new run ids in the records file, rows in the line database, then the
 * marks in the records file.
 */
#include "line_db/line_db_forwarder.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <atomic>

#include "line_db/line_db_connection.h"
#include "line_db/line_db_login.h"
#include "line_db/line_db_schema.h"
#include "logging/trace.h"
#include "records/record_store.h"
#include "records/run_record.h"
#include "records/sql_run.h"

namespace {

// simplified() also trims and folds runs of blanks, so "a\n  b " becomes "a b" and a driver's
// message fits one trace line.
QString one_line(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

QString error_of(const QSqlQuery& q) {
    return one_line(q.lastError().text());
}

// Qt keeps its connections by name for the whole process, and adding a name twice replaces the
// first. The atomic counter keeps the names apart even when forwarders are made in different
// threads.
QString next_local_name() {
    static std::atomic<int> n{0};
    return QStringLiteral("tarvel_line_forward_%1").arg(++n);
}

// 3 and 7 give "3,7", for an IN (...) clause. Only numbers get in, so nothing needs quoting. An
// empty list gives IN (), which SQLite takes as matching no row.
QString ids_list(const QList<qint64>& ids) {
    QStringList parts;
    parts.reserve(ids.size());
    for (qint64 id : ids) {
        parts << QString::number(id);
    }
    return parts.join(QLatin1Char(','));
}

// A measurement without a verdict gets an empty string. The switch has no default, so a compiler
// can point out a verdict added later.
QString verdict_name(measure::verdict v) {
    switch (v) {
        case measure::verdict::pass:
            return QStringLiteral("pass");
        case measure::verdict::fail:
            return QStringLiteral("fail");
        case measure::verdict::none:
            break;
    }
    return {};
}

// The table of the forwarder's own in the records file: the line's id of each run, and when it was
// sent (0: not yet). A row whose start differs from its run's belongs to a run removed since.
const char* const kForwardTable =
    "CREATE TABLE IF NOT EXISTS line_forward (run INTEGER PRIMARY KEY, started INTEGER NOT NULL,"
    " run_id TEXT NOT NULL, forwarded INTEGER NOT NULL DEFAULT 0)";

// The whole batch travels as one JSON parameter, whose keys must match the column names listed
// after x. RETURNING gives back just the rows really inserted, not those skipped by the conflict
// clause; send_batch() tells new runs from known ones by that.
const char* const kInsertRuns =
    "INSERT INTO runs (run_id, station, role, position, operator, modem, hardware, software, family,"
    " reference, started, ended, outcome, failed_step, failed_step_name, reason, server_record)"
    " SELECT run_id, station, role, position, operator, modem, hardware, software, family, reference,"
    " started, ended, outcome, failed_step, failed_step_name, reason, server_record"
    " FROM json_to_recordset(CAST(? AS json)) AS x(run_id uuid, station bigint, role text,"
    " position integer, operator text, modem bigint, hardware text, software text, family text,"
    " reference bigint, started bigint, ended bigint, outcome text, failed_step integer,"
    " failed_step_name text, reason text, server_record boolean)"
    " ORDER BY ended ON CONFLICT DO NOTHING RETURNING run_id::text";

// Nothing is returned here: send_batch() passes only steps of runs inserted in the same
// transaction.
const char* const kInsertSteps =
    "INSERT INTO steps (run_id, seq, number, name, started, ended, result)"
    " SELECT run_id, seq, number, name, started, ended, result FROM json_to_recordset(CAST(? AS json))"
    " AS x(run_id uuid, seq integer, number integer, name text, started bigint, ended bigint, result text)"
    " ON CONFLICT DO NOTHING";

const char* const kInsertMeasurements =
    "INSERT INTO measurements (run_id, seq, idx, name, value, reference, delta, low, high, verdict)"
    " SELECT run_id, seq, idx, name, value, reference, delta, low, high, verdict"
    " FROM json_to_recordset(CAST(? AS json)) AS x(run_id uuid, seq integer, idx integer, name text,"
    " value text, reference text, delta text, low text, high text, verdict text)"
    " ON CONFLICT DO NOTHING";

// A run on its way from the records file to the line. The position stays a QVariant so that NULL
// is not taken for 0, and run_id is empty until it is read from line_forward or made.
struct local_run {
    run_record run;
    QVariant position;
    QString run_id;
};

}  // namespace

// The timer is a child of the forwarder, so it follows when the forwarder is moved to another
// thread.
line_db_forwarder::line_db_forwarder(const options& opt, QObject* parent)
    : QObject(parent),
      o(opt),
      timer(new QTimer(this)),
      local(next_local_name()),
      retry_ms(opt.retry_first_ms) {
    // The state crosses threads in a queued signal, which needs its type registered.
    qRegisterMetaType<line_db_state>();
    // Each cycle arms the next one itself, so a long batch is never overtaken by another timeout.
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &line_db_forwarder::cycle);
}

// Does nothing after slot_stop(), which has removed the connection already; it counts for a
// forwarder used through forward_all() alone.
line_db_forwarder::~line_db_forwarder() {
    close_local();
}

// The flag is cleared first because schedule() does nothing while it is set.
void line_db_forwarder::slot_start() {
    stopped = false;
    set_state(line_db_state::kind::connecting);
    schedule(0);
}

void line_db_forwarder::slot_wake() {
    // Set even when no cycle is scheduled here, so that the first try after a pause reads the runs
    // table again.
    rescan = true;
    // A pause after a failure is kept; an idle look comes now.
    if (!stopped && now.what != line_db_state::kind::error) {
        schedule(0);
    }
}

// Has to run in the forwarder's own thread, where the timer and both connections live. The flag
// also turns later calls of schedule() and cycle() into no-ops until slot_start().
void line_db_forwarder::slot_stop() {
    stopped = true;
    timer->stop();
    line.reset();
    close_local();
}

// Starting a running timer replaces its deadline, so a wake with 0 cuts an idle wait short. Even 0
// goes through the event loop, which lets slot_stop() in between two batches.
void line_db_forwarder::schedule(int ms) {
    if (!stopped) {
        timer->start(ms);
    }
}

void line_db_forwarder::set_state(line_db_state::kind what, const QString& reason) {
    // Starts from a copy so that the counters of bytes and sent runs carry over.
    line_db_state next_state = now;
    next_state.what = what;
    next_state.reason = reason;
    next_state.waiting = qint64(queue.size());
    const bool changed = next_state != now || what != now.what;
    // The trace gets a line only for a new kind or reason. A long queue that merely shrinks from
    // batch to batch is signalled but not traced each time.
    const bool kind_changed = what != now.what || reason != now.reason;
    now = next_state;
    if (kind_changed) {
        TRACE_EXC << "line db:" << qUtf8Printable(now.text());
    }
    if (changed) {
        emit signal_state(now);
    }
}

void line_db_forwarder::cycle() {
    if (stopped) {
        return;
    }
    QString error;
    switch (next(&error)) {
        case step::more:
            retry_ms = o.retry_first_ms;
            set_state(line_db_state::kind::waiting);
            schedule(0);
            return;
        case step::idle:
            retry_ms = o.retry_first_ms;
            set_state(line_db_state::kind::forwarded);
            schedule(o.poll_ms);
            return;
        case step::failed:
            set_state(line_db_state::kind::error, error);
            // The pause is used before it is doubled: with the default options the tries follow
            // after 1000, 2000, 4000, 8000, 16000 and then 30000 ms, since 32000 is cut to the
            // limit. A step that does not fail sets it back to the first value.
            schedule(retry_ms);
            retry_ms = std::min(o.retry_last_ms, retry_ms * 2);
            return;
    }
}

// Neither pauses nor emits states. A missing records file counts as nothing to send, so the result
// is then true.
bool line_db_forwarder::forward_all(QString* error) {
    while (true) {
        switch (next(error)) {
            case step::more:
                continue;
            case step::idle:
                return true;
            case step::failed:
                return false;
        }
    }
}

// Sends at most one batch. The records file comes first, so a station with nothing recorded does
// not contact the server at all.
line_db_forwarder::step line_db_forwarder::next(QString* error) {
    if (!open_local(error)) {
        // open_local() fails in two ways: without a text there is nothing to send yet, with a text
        // something went wrong.
        return error->isEmpty() ? step::idle : step::failed;
    }
    if (queue.empty() || rescan) {
        if (!scan(error)) {
            return step::failed;
        }
    }
    // Opened even with an empty queue, so that the state shows whether the line can be reached
    // before a run has to be sent.
    if (!open_line(error)) {
        return step::failed;
    }
    if (queue.empty()) {
        return step::idle;
    }
    if (!send_batch(error)) {
        // Dropped after a failure on either side, so the next try logs in afresh. The queue still
        // holds the batch, as send_batch() takes ids off only at its end.
        line.reset();
        return step::failed;
    }
    return queue.empty() ? step::idle : step::more;
}

bool line_db_forwarder::open_local(QString* error) {
    // next() tells the two kinds of false by this text, so one left from an earlier try must not
    // remain.
    error->clear();
    if (local_open) {
        return true;
    }
    // A station that has recorded nothing has no file yet, and a file without the store's tables is
    // the store's to begin: nothing to send.
    if (!QFileInfo::exists(o.records_file)) {
        return false;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), local);
    db.setDatabaseName(o.records_file);
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        *error = QStringLiteral("records file: %1").arg(one_line(db.lastError().text()));
        close_local();
        return false;
    }
    QSqlQuery q(db);
    // The store folds its journal back into the file when a run ends; this connection leaves that to it.
    run_sql(q, QStringLiteral("PRAGMA wal_autocheckpoint=0"));
    if (!run_sql(
            q, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'runs'")) ||
        !q.next()) {
        *error = QStringLiteral("records file: %1").arg(error_of(q));
        close_local();
        return false;
    }
    // Closed with the error left empty: next() reports idle, and a later cycle looks for the table
    // again.
    if (q.value(0).toInt() == 0) {
        close_local();
        return false;
    }
    if (!run_sql(q, QLatin1String(kForwardTable))) {
        *error = QStringLiteral("records file: %1").arg(error_of(q));
        close_local();
        return false;
    }
    // The column may be absent from the runs table; send_batch() then selects NULL in its place.
    // Column 1 of table_info is the column's name.
    has_position = false;
    if (run_sql(q, QStringLiteral("PRAGMA table_info(runs)"))) {
        while (q.next()) {
            if (q.value(1).toString() == QLatin1String("position")) {
                has_position = true;
            }
        }
    }
    // Set last, so an opening that failed halfway is never reused. The rescan replaces a queue
    // filled through an earlier connection.
    local_open = true;
    rescan = true;
    return true;
}

// May be called at any time, also twice: without a registered connection only the flag is cleared.
void line_db_forwarder::close_local() {
    local_open = false;
    if (QSqlDatabase::contains(local)) {
        {
            // The block ends this handle before removeDatabase(), which wants no handle left in
            // use. The false keeps database() from opening the connection just to close it.
            QSqlDatabase db = QSqlDatabase::database(local, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(local);
    }
}

// Reuses an open connection. A new one is kept only after login, schema check and the station's
// own row have all succeeded; otherwise it is dropped and the next try starts over.
bool line_db_forwarder::open_line(QString* error) {
    if (line && line->is_open()) {
        return true;
    }
    line = std::make_unique<line_db_connection>();
    if (!line->open(line_db_login::of(o.conninfo, o.password_file))) {
        *error = one_line(line->error());
        line.reset();
        return false;
    }
    QSqlDatabase db = line->db();
    // Checked before the first write; a non-empty answer is the reason for refusing.
    const QString refused = line_db_schema::check(db);
    if (!refused.isEmpty()) {
        *error = refused;
        line.reset();
        return false;
    }
    QSqlQuery q(db);
    // The login is not among the values, so the server's side supplies it. The first connection
    // adds the row; later ones meet the conflict and renew number and seen. It also shows early
    // whether this login may write.
    q.prepare(
        QStringLiteral("INSERT INTO stations (number) VALUES (?) ON CONFLICT (login) DO UPDATE SET"
                       " number = EXCLUDED.number, seen = now()"));
    q.addBindValue(qint64(o.station));
    if (!run_prepared(q)) {
        *error = QStringLiteral("the station cannot write to the line database as %1: %2")
                     .arg(line->user(), error_of(q));
        line.reset();
        return false;
    }
    TRACE_EXC << "line db: connected as" << line->user();
    return true;
}

// Rebuilds the queue from the tables, so forgotten queue entries are found again.
bool line_db_forwarder::scan(QString* error) {
    QSqlDatabase db = QSqlDatabase::database(local, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The join matches only a row with the same start and a non-zero mark, and the WHERE keeps
    // runs without such a match. For run 7 started at 1000, a row (7, 1000) marked 0 leaves it
    // waiting and a stamped one removes it. If id 7 now belongs to a run started at 2000, the old
    // row does not match and the run is sent.
    q.prepare(
        QStringLiteral("SELECT r.id FROM runs r LEFT JOIN line_forward f ON f.run = r.id AND"
                       " f.started = r.started AND f.forwarded <> 0 WHERE f.run IS NULL AND"
                       " r.outcome <> ? ORDER BY r.ended, r.id"));
    q.addBindValue(run_texts::outcome_name(run_outcome::running));
    if (!run_prepared(q)) {
        *error = QStringLiteral("records file: %1").arg(error_of(q));
        close_local();
        return false;
    }
    // Cleared only once the query has succeeded; the id in the sort order settles runs that ended
    // at the same moment.
    queue.clear();
    while (q.next()) {
        queue.push_back(q.value(0).toLongLong());
    }
    rescan = false;
    return true;
}

// Sends the front of the queue. On false the queue is unchanged and nothing is marked, so the same
// runs are tried again, under the run ids already committed to line_forward.
bool line_db_forwarder::send_batch(QString* error) {
    QList<qint64> ids;
    for (size_t i = 0; i < queue.size() && ids.size() < o.batch; ++i) {
        ids << queue[i];
    }
    QSqlDatabase db = QSqlDatabase::database(local, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Closing the records file makes the next open_local() ask for a rescan, so the queue is
    // rebuilt from what was really committed.
    const auto local_failed = [&](const QSqlQuery& failed) {
        *error = QStringLiteral("records file: %1").arg(error_of(failed));
        close_local();
        return false;
    };

    // The runs and their steps as the store keeps them.
    QHash<qint64, local_run> runs;
    // The hash has no order of its own; this list carries the order for all that follows.
    QList<qint64> order;
    // Either way the SELECT yields 17 columns, so value(16) below is valid with and without the
    // column.
    const QString position = has_position ? QStringLiteral("position") : QStringLiteral("NULL");
    if (!run_sql(q, QStringLiteral("SELECT id, started, ended, role, station, operator, modem, hardware,"
                                   " software, family, reference, outcome, step, step_name, reason,"
                                   " server_record, %1 FROM runs WHERE id IN (%2)")
                        .arg(position, ids_list(ids)))) {
        return local_failed(q);
    }
    while (q.next()) {
        local_run r;
        r.run.id = q.value(0).toLongLong();
        r.run.started = q.value(1).toLongLong();
        r.run.ended = q.value(2).toLongLong();
        r.run.role = q.value(3).toString();
        r.run.station = q.value(4).toUInt();
        r.run.operator_name = q.value(5).toString();
        r.run.modem = q.value(6).toUInt();
        r.run.hardware = q.value(7).toString();
        r.run.software = q.value(8).toString();
        r.run.family = q.value(9).toString();
        r.run.reference = q.value(10).toUInt();
        r.run.outcome = run_texts::outcome_of(q.value(11).toString());
        r.run.failed_step = q.value(12).toInt();
        r.run.failed_step_name = q.value(13).toString();
        r.run.reason = q.value(14).toString();
        r.run.server_record = q.value(15).toInt() != 0;
        r.position = q.value(16);
        runs.insert(r.run.id, r);
    }
    // The order they ended in; a run removed since the scan is dropped.
    for (qint64 id : ids) {
        if (runs.contains(id)) {
            order << id;
        }
    }
    // The steps of each run by its local id, paired with their seq, which is sent along as part of
    // their identity in the line.
    QHash<qint64, QList<QPair<int, step_record>>> steps;
    if (!run_sql(q,
                 QStringLiteral("SELECT run, seq, number, name, started, ended, result, measures FROM steps"
                                " WHERE run IN (%1) ORDER BY run, seq")
                     .arg(ids_list(order)))) {
        return local_failed(q);
    }
    while (q.next()) {
        step_record s;
        s.number = q.value(2).toInt();
        s.name = q.value(3).toString();
        s.started = q.value(4).toLongLong();
        s.ended = q.value(5).toLongLong();
        s.result = run_texts::result_of(q.value(6).toString());
        s.measures = record_store::measures_of(q.value(7).toString());
        steps[q.value(0).toLongLong()].append({q.value(1).toInt(), s});
    }

    // Each run's id in the line, made and kept before it is first sent.
    if (!run_sql(q, QStringLiteral("SELECT run, started, run_id FROM line_forward WHERE run IN (%1)")
                        .arg(ids_list(order)))) {
        return local_failed(q);
    }
    while (q.next()) {
        auto it = runs.find(q.value(0).toLongLong());
        // A row with another start was left by a removed run whose id has been used again. It is
        // ignored here, so the run counts as fresh and INSERT OR REPLACE overwrites the row.
        if (it != runs.end() && it->run.started == q.value(1).toLongLong()) {
            it->run_id = q.value(2).toString();
        }
    }
    QList<qint64> fresh;
    for (qint64 id : order) {
        if (runs[id].run_id.isEmpty()) {
            fresh << id;
        }
    }
    if (!fresh.isEmpty()) {
        // Committed before anything goes to the server. If the ids were kept only afterwards, a
        // crash in between would send the same runs again under other ids, and they would stand
        // twice in the line.
        if (!db.transaction()) {
            return local_failed(q);
        }
        q.prepare(
            QStringLiteral("INSERT OR REPLACE INTO line_forward (run, started, run_id, forwarded)"
                           " VALUES (?, ?, ?, 0)"));
        for (qint64 id : fresh) {
            local_run& r = runs[id];
            // Without braces the text has the same lower-case form as PostgreSQL's uuid::text, so
            // the ids that come back can be compared as strings.
            const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces);
            q.addBindValue(id);
            q.addBindValue(r.run.started);
            q.addBindValue(made);
            if (!run_prepared(q)) {
                db.rollback();
                return local_failed(q);
            }
            r.run_id = made;
        }
        if (!db.commit()) {
            db.rollback();
            *error = QStringLiteral("records file: %1").arg(one_line(db.lastError().text()));
            close_local();
            return false;
        }
    }

    QJsonArray run_rows;
    QHash<QString, qint64> by_run_id;
    for (qint64 id : order) {
        const local_run& r = runs[id];
        by_run_id.insert(r.run_id, id);
        QJsonObject row;
        row.insert(QStringLiteral("run_id"), r.run_id);
        // qint64 holds the whole unsigned range; 4294967295 would not fit an int.
        row.insert(QStringLiteral("station"), qint64(r.run.station));
        row.insert(QStringLiteral("role"), r.run.role);
        // A default QJsonValue is null and arrives as NULL, while a stored 0 stays 0.
        row.insert(QStringLiteral("position"),
                   r.position.isNull() ? QJsonValue() : QJsonValue(r.position.toInt()));
        row.insert(QStringLiteral("operator"), r.run.operator_name);
        row.insert(QStringLiteral("modem"), qint64(r.run.modem));
        row.insert(QStringLiteral("hardware"), r.run.hardware);
        row.insert(QStringLiteral("software"), r.run.software);
        row.insert(QStringLiteral("family"), r.run.family);
        row.insert(QStringLiteral("reference"), qint64(r.run.reference));
        row.insert(QStringLiteral("started"), r.run.started);
        row.insert(QStringLiteral("ended"), r.run.ended);
        row.insert(QStringLiteral("outcome"), run_texts::outcome_name(r.run.outcome));
        row.insert(QStringLiteral("failed_step"), r.run.failed_step);
        row.insert(QStringLiteral("failed_step_name"), r.run.failed_step_name);
        row.insert(QStringLiteral("reason"), r.run.reason);
        row.insert(QStringLiteral("server_record"), r.run.server_record);
        run_rows.append(row);
    }

    QSqlDatabase ldb = line->db();
    QSqlQuery l(ldb);
    // The error is read before the rollback, while the query still holds it.
    const auto line_failed = [&](const QString& what) {
        *error = QStringLiteral("line database: %1: %2").arg(what, error_of(l));
        ldb.rollback();
        return false;
    };
    // Runs, steps and measurements share one transaction, so a run in the line is never without
    // the steps sent for it.
    if (!ldb.transaction()) {
        *error = QStringLiteral("line database: %1").arg(one_line(ldb.lastError().text()));
        return false;
    }
    const QByteArray runs_json = QJsonDocument(run_rows).toJson(QJsonDocument::Compact);
    now.bytes += runs_json.size();
    l.prepare(QLatin1String(kInsertRuns));
    // Bound as a string: the driver would pass a QByteArray as bytea, which does not cast to json.
    l.addBindValue(QString::fromUtf8(runs_json));
    if (!run_prepared(l)) {
        return line_failed(QStringLiteral("runs"));
    }
    QSet<QString> inserted;
    while (l.next()) {
        inserted.insert(l.value(0).toString());
    }
    // Runs not taken: sent before (ours) or a run id another station holds.
    QList<qint64> clashed;
    QStringList others;
    for (qint64 id : order) {
        if (!inserted.contains(runs[id].run_id)) {
            others << runs[id].run_id;
        }
    }
    if (!others.isEmpty()) {
        l.prepare(
            QStringLiteral("SELECT run_id::text, login FROM runs WHERE run_id = ANY (CAST(? AS uuid[]))"));
        // Builds an array literal such as {id1,id2}. The ids are uuids, so no element needs
        // quotes.
        l.addBindValue(QLatin1Char('{') + others.join(QLatin1Char(',')) + QLatin1Char('}'));
        if (!run_prepared(l)) {
            return line_failed(QStringLiteral("runs"));
        }
        while (l.next()) {
            const QString owner = l.value(1).toString();
            // A run under this station's own login was committed by an earlier try whose mark got
            // lost; it only needs marking below.
            if (owner != line->user()) {
                const qint64 id = by_run_id.value(l.value(0).toString());
                clashed << id;
                TRACE_EXC << "line db: run" << id << "has the run id" << l.value(0).toString() << "of station"
                          << owner << "- sent again under a new id";
            }
        }
    }
    QJsonArray step_rows;
    QJsonArray measure_rows;
    for (qint64 id : order) {
        const local_run& r = runs[id];
        // A run sent before has its steps there already, from its own transaction. For a clashed
        // id they would be attached to the other station's run.
        if (!inserted.contains(r.run_id)) {
            continue;
        }
        for (const auto& [seq, s] : steps.value(id)) {
            QJsonObject row;
            row.insert(QStringLiteral("run_id"), r.run_id);
            row.insert(QStringLiteral("seq"), seq);
            row.insert(QStringLiteral("number"), s.number);
            row.insert(QStringLiteral("name"), s.name);
            row.insert(QStringLiteral("started"), s.started);
            row.insert(QStringLiteral("ended"), s.ended);
            row.insert(QStringLiteral("result"), run_texts::result_name(s.result));
            step_rows.append(row);
            for (int i = 0; i < s.measures.size(); ++i) {
                const measure& m = s.measures.at(i);
                QJsonObject mr;
                mr.insert(QStringLiteral("run_id"), r.run_id);
                mr.insert(QStringLiteral("seq"), seq);
                mr.insert(QStringLiteral("idx"), i);
                mr.insert(QStringLiteral("name"), m.name);
                mr.insert(QStringLiteral("value"), m.value);
                mr.insert(QStringLiteral("reference"), m.reference);
                mr.insert(QStringLiteral("delta"), m.delta);
                mr.insert(QStringLiteral("low"), m.low);
                mr.insert(QStringLiteral("high"), m.high);
                mr.insert(QStringLiteral("verdict"), verdict_name(m.result));
                measure_rows.append(mr);
            }
        }
    }
    // Both arrays are empty when no run was new; the transaction then commits without further
    // inserts.
    for (const auto& [sql, rows, what] : {std::tuple{kInsertSteps, &step_rows, "steps"},
                                          std::tuple{kInsertMeasurements, &measure_rows, "measurements"}}) {
        if (rows->isEmpty()) {
            continue;
        }
        const QByteArray json = QJsonDocument(*rows).toJson(QJsonDocument::Compact);
        now.bytes += json.size();
        l.prepare(QLatin1String(sql));
        l.addBindValue(QString::fromUtf8(json));
        if (!run_prepared(l)) {
            return line_failed(QLatin1String(what));
        }
    }
    // If this fails, or the marks below do, the runs stay unmarked and go again under the same
    // ids.
    if (!ldb.commit()) {
        *error = QStringLiteral("line database: %1").arg(one_line(ldb.lastError().text()));
        ldb.rollback();
        return false;
    }

    // Marked sent; a clash gets its new id now and goes again first.
    const qint64 stamp = QDateTime::currentMSecsSinceEpoch();
    if (!db.transaction()) {
        return local_failed(q);
    }
    QSqlQuery mark(db);
    mark.prepare(QStringLiteral("UPDATE line_forward SET forwarded = ? WHERE run = ?"));
    QSqlQuery rekey(db);
    // Leaves forwarded at 0, so a clashed run is also found by a rescan.
    rekey.prepare(QStringLiteral("UPDATE line_forward SET run_id = ? WHERE run = ?"));
    for (qint64 id : order) {
        QSqlQuery& w = clashed.contains(id) ? rekey : mark;
        w.addBindValue(clashed.contains(id) ? QVariant(QUuid::createUuid().toString(QUuid::WithoutBraces))
                                            : QVariant(stamp));
        w.addBindValue(id);
        if (!run_prepared(w)) {
            db.rollback();
            return local_failed(w);
        }
    }
    if (!db.commit()) {
        db.rollback();
        *error = QStringLiteral("records file: %1").arg(one_line(db.lastError().text()));
        close_local();
        return false;
    }
    // Counts the ids taken from the queue, not those in order, so runs removed from the records
    // file leave the queue too.
    const size_t taken = std::min(queue.size(), size_t(ids.size()));
    queue.erase(queue.begin(), queue.begin() + qint64(taken));
    // Backwards, because each push goes to the front: 4 and 9 before a waiting 12 give 4, 9, 12.
    for (auto it = clashed.rbegin(); it != clashed.rend(); ++it) {
        queue.push_front(*it);
    }
    // Of 500 ids with 2 runs removed and 1 clash, 497 count as sent.
    now.sent += order.size() - clashed.size();
    TRACE_DBG << "line db: sent" << order.size() - clashed.size() << "runs," << queue.size() << "waiting";
    return true;
}
