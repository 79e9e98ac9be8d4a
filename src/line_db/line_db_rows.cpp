/*
 * Reads a period's runs into run_row values, in the calling thread with read() or in a worker
 * thread with fetch(). fetch() stores the request and start_next() starts it once no worker is
 * running; the worker calls read() and posts the result back to the object's thread, where it is
 * emitted unless a newer request was made meanwhile. The request and its counter are touched in
 * the object's thread alone, so they need no lock.
 */
#include "line_db/line_db_rows.h"

#include <QMetaObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include "line_db/line_db_connection.h"
#include "line_db/line_db_login.h"
#include "line_db/line_db_schema.h"
#include "records/sql_run.h"

namespace {}  // namespace

line_db_rows::line_db_rows(const QString& c, const QString& p, QObject* parent)
    : QObject(parent), conninfo(c), password_file(p) {}

line_db_rows::~line_db_rows() {
    if (worker) {
        worker->wait();
        delete worker;
    }
}

bool line_db_rows::read(const QString& conninfo, const QString& password_file, const record_period& period,
                        QVector<run_row>* rows, QString* error) {
    // Opened here because a Qt database connection belongs to the thread that created it. Rows are
    // appended, so the caller passes an empty vector.
    line_db_connection connection;
    if (!connection.open(line_db_login::of(conninfo, password_file))) {
        *error = connection.error().simplified();
        return false;
    }
    QSqlDatabase db = connection.db();
    const QString refused = line_db_schema::check(db);
    if (!refused.isEmpty()) {
        *error = refused;
        return false;
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(
        QStringLiteral("SELECT started, ended, outcome, failed_step_name, family FROM runs"
                       " WHERE started >= ? AND started < ? ORDER BY started"));
    q.addBindValue(period.from);
    q.addBindValue(period.to);
    if (!run_prepared(q)) {
        *error = q.lastError().text().simplified();
        return false;
    }
    while (q.next()) {
        run_row r;
        r.started = q.value(0).toLongLong();
        r.ended = q.value(1).toLongLong();
        r.outcome = run_texts::outcome_of(q.value(2).toString());
        r.step_name = q.value(3).toString();
        r.family = q.value(4).toString();
        rows->append(r);
    }
    return true;
}

void line_db_rows::fetch(const record_period& period) {
    // There is one waiting place: if B and then C are asked while A runs, C replaces B and B is
    // never read.
    ++asked;
    pending = period;
    has_pending = true;
    start_next();
}

void line_db_rows::start_next() {
    if (!has_pending || (worker && worker->isRunning())) {
        return;
    }
    delete worker;
    has_pending = false;
    // Copies for the thread, since a fetch() meanwhile changes asked and pending.
    const int n = asked;
    const QString c = conninfo;
    const QString p = password_file;
    const record_period period = pending;
    // The object outlives the thread (its destructor waits), and a result queued to it after it went
    // is dropped with it.
    worker = QThread::create([this, c, p, period, n] {
        QVector<run_row> rows;
        QString error;
        read(c, p, period, &rows, &error);
        QMetaObject::invokeMethod(
            this,
            [this, rows, error, n] {
                // A result numbered 1 that arrives after asked became 2 is dropped.
                if (n == asked) {
                    emit signal_rows(rows, error);
                }
            },
            Qt::QueuedConnection);
    });
    // Starts the request that came in while this worker ran.
    connect(worker, &QThread::finished, this, &line_db_rows::start_next);
    worker->start();
}
