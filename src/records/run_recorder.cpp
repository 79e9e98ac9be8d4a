#include "records/run_recorder.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <mutex>

#include "async/disk_worker.h"
#include "logging/trace.h"
#include "records/record_store.h"

// What the recorder learns back from the disk thread.
struct run_recorder::report {
    enum class kind { opened, write } what = kind::write;
    int serial = 0;
    qint64 id = 0;
    int steps = 0;
    bool ok = false;
    bool full = false;
    bool dirty = false;  // a write is still owed
    QString error;
    // Of the open.
    record_store::status status = record_store::status::ok;
    QString path;
    QString aside;
};

// The disk thread's side: its own connection and what it owes. Touched only by jobs on that thread,
// except the reports, which go under the lock.
struct run_recorder::writer {
    struct owed_run {
        int serial = 0;
        run_record run;
    };

    std::unique_ptr<record_store> db;
    QString path;
    bool open_pending = false;  // the file is made when the first run begins
    bool broken = false;        // the store could not be opened at start: nothing is kept, as told then
    int serial = 0;             // the run the id belongs to
    qint64 id = 0;
    // The latest state of runs whose write failed (a full disk), written whole, oldest first, once the
    // store takes writes again.
    QList<owed_run> owed;

    std::mutex lock;
    std::deque<report> reports;

    bool ensure_open() {
        if (db && db->is_open()) {
            return true;
        }
        if (!open_pending || path.isEmpty()) {
            return false;
        }
        if (!db) {
            db = std::make_unique<record_store>();
        }
        const record_store::status s = db->open(path);
        if (s == record_store::status::failed) {
            return false;
        }
        open_pending = false;
        report r;
        r.what = report::kind::opened;
        r.status = s;
        r.path = path;
        r.aside = db->set_aside_path();
        r.error = db->error();
        r.ok = true;
        push(r);
        return true;
    }

    void owe(const run_record& run, int run_serial) {
        for (owed_run& o : owed) {
            if (o.serial == run_serial) {
                const qint64 had = o.run.id;
                o.run = run;
                o.run.id = std::max(had, run.id);
                return;
            }
        }
        owed.append({run_serial, run});
    }

    bool owes(int run_serial) const {
        return std::any_of(owed.begin(), owed.end(),
                           [run_serial](const owed_run& o) { return o.serial == run_serial; });
    }

    void failed(report* r) {
        r->error = db ? db->error() : QStringLiteral("no store");
        r->full = db && db->disk_full();
        r->dirty = true;
    }

    // A write met a damaged page: the file goes aside as at open, a new store takes the runs, and the
    // operator is told as at open. True when the write may be tried again.
    bool begun_again() {
        if (!db || !db->damaged() || !db->begin_again()) {
            return false;
        }
        report r;
        r.what = report::kind::opened;
        r.status = record_store::status::set_aside;
        r.path = path.isEmpty() ? db->path() : path;
        r.aside = db->set_aside_path();
        r.ok = true;
        push(r);
        return true;
    }

    bool pay_owed(report* r) {
        while (!owed.isEmpty()) {
            owed_run& o = owed.first();
            if (!db->save_whole(&o.run)) {
                failed(r);
                return false;
            }
            if (o.serial == serial) {
                id = o.run.id;
            }
            r->steps = o.run.steps.size();
            owed.removeFirst();
        }
        return true;
    }

    report write(const run_record& run, int run_serial, const QVector<int>& indexes, bool ended) {
        report r = write_once(run, run_serial, indexes, ended);
        if (!r.ok && begun_again()) {
            r = write_once(run, run_serial, indexes, ended);
        }
        return r;
    }

    // Writes the run: the given steps, or all of it when it is new to the store or a write of it is owed.
    report write_once(run_record run, int run_serial, const QVector<int>& indexes, bool ended) {
        report r;
        r.serial = run_serial;
        if (broken) {
            return r;
        }
        if (run_serial != serial) {
            serial = run_serial;
            id = 0;
        }
        run.id = id;
        if (!ensure_open()) {
            owe(run, run_serial);
            failed(&r);
            return r;
        }
        const bool was_owed = owes(run_serial);
        if (was_owed) {
            owe(run, run_serial);
        }
        if (!pay_owed(&r)) {
            if (!was_owed) {
                owe(run, run_serial);
            }
            return r;
        }
        if (!was_owed) {
            const bool ok = id == 0 ? db->save_whole(&run) : db->save_steps(run, indexes);
            if (!ok) {
                owe(run, run_serial);
                failed(&r);
                return r;
            }
            id = run.id;
            r.steps = run.steps.size();
        }
        if (ended) {
            db->checkpoint();
        }
        r.ok = true;
        r.id = id;
        return r;
    }

    // What failed before, tried again with nothing new.
    bool write_owed(report* r) {
        if (owed.isEmpty() || broken) {
            return false;
        }
        r->serial = owed.last().serial;
        if (!ensure_open()) {
            failed(r);
            return true;
        }
        if (pay_owed(r)) {
            r->ok = true;
            r->id = id;
            db->checkpoint();
        }
        return true;
    }

    void push(const report& r) {
        const std::lock_guard<std::mutex> hold(lock);
        reports.push_back(r);
    }
};

run_recorder::run_recorder(record_store* store, QObject* parent)
    : QObject(parent), kept(store), clock([] { return QDateTime::currentMSecsSinceEpoch(); }) {
    if (!kept) {
        return;
    }
    disk = std::make_unique<writer>();
    worker = std::make_unique<disk_worker>();
    retry = new QTimer(this);
    retry->setSingleShot(true);
    connect(retry, &QTimer::timeout, this, [this] { post_write({}, false, true); });
    // A read sees every write handed over before it. While the background open still checks the file
    // the reader is not open yet and nothing waits: a view opened then shows no runs.
    kept->set_before_read([this] {
        if (kept->is_open()) {
            wait_for_store();
        }
    });
    // An open store is written through a connection of the disk thread's own.
    disk->path = kept->path();
    disk->open_pending = !disk->path.isEmpty();
}

run_recorder::~run_recorder() {
    if (worker) {
        kept->set_before_read({});
        // The reader goes first: the writer's connection, the last one, folds the journal in.
        kept.reset();
        writer* w = disk.get();
        worker->post([w] { w->db.reset(); });
        worker.reset();
    }
}

void run_recorder::set_now(std::function<qint64()> now) {
    clock = std::move(now);
}

void run_recorder::open_in_background(const QString& file, int keep_days, qint64 now_ms) {
    if (!worker) {
        return;
    }
    writer* w = disk.get();
    w->path = file;
    w->open_pending = false;
    worker->post([this, w, file, keep_days, now_ms] {
        report r;
        r.what = report::kind::opened;
        r.path = file;
        if (!QFileInfo::exists(file)) {
            // Made when the first run begins: a station that records nothing leaves no file.
            w->open_pending = true;
            r.ok = true;
            r.status = record_store::status::ok;
            r.path.clear();
        } else {
            w->db = std::make_unique<record_store>();
            r.status = w->db->open(file);
            r.aside = w->db->set_aside_path();
            r.error = w->db->error();
            r.ok = r.status != record_store::status::failed;
            if (r.ok) {
                const int interrupted = w->db->mark_interrupted();
                const int pruned = w->db->prune(now_ms - qint64(keep_days) * 24 * 3600 * 1000);
                TRACE_EXC << "records interrupted" << interrupted << "pruned" << pruned;
            } else {
                w->db.reset();
                w->broken = true;
            }
        }
        w->push(r);
        QMetaObject::invokeMethod(
            this, [this] { take_reports(); }, Qt::QueuedConnection);
    });
}

void run_recorder::limit_store_for_test() {
    if (worker) {
        writer* w = disk.get();
        worker->post([w] {
            if (w->ensure_open()) {
                w->db->limit_pages_for_test();
            }
        });
    }
}

bool run_recorder::wait_for_store() {
    if (!worker) {
        return false;
    }
    worker->wait_idle();
    take_reports();
    return kept && kept->is_open();
}

void run_recorder::take_reports() {
    if (!disk) {
        return;
    }
    std::deque<report> got;
    {
        const std::lock_guard<std::mutex> hold(disk->lock);
        got.swap(disk->reports);
    }
    for (const report& r : got) {
        take_report(r);
    }
}

void run_recorder::take_report(const report& r) {
    if (r.what == report::kind::opened) {
        QString message;
        if (!r.ok) {
            message =
                QStringLiteral("Файл результатов не открывается, результаты не сохраняются: %1").arg(r.error);
            TRACE_EXC << "records not opened" << r.error;
        } else if (!r.path.isEmpty()) {
            if (!kept->is_open()) {
                kept->open_reader(r.path);
            }
            if (r.status == record_store::status::set_aside) {
                kept->remember_set_aside(r.aside);
                message = QStringLiteral("Файл результатов не читается, он сохранён как %1, начат новый")
                              .arg(r.aside);
            }
        }
        opened_message = message;
        if (!message.isEmpty()) {
            emit signal_warning(message);
        }
        emit signal_store_opened(r.ok);
        return;
    }
    if (r.ok) {
        retry->stop();
        if (r.serial == serial && active) {
            run.id = r.id;
        }
        emit signal_kept(r.id, r.steps);
        return;
    }
    if (r.error.isEmpty() && !r.dirty) {
        // Nothing is kept, as the operator was told when the store did not open.
        return;
    }
    stored(false, r.full, r.error);
    if (r.dirty && retry_ms > 0) {
        retry->start(retry_ms);
    }
}

void run_recorder::post_write(const QVector<int>& indexes, bool ended, bool retrying) {
    if (!worker) {
        return;
    }
    writer* w = disk.get();
    const run_record snapshot = run;
    const int at = serial;
    worker->post([this, w, snapshot, at, indexes, ended, retrying] {
        report r;
        if (retrying) {
            // Only what is owed: nothing new came.
            if (!w->write_owed(&r)) {
                return;
            }
        } else {
            r = w->write(snapshot, at, indexes, ended);
        }
        w->push(r);
        QMetaObject::invokeMethod(
            this, [this] { take_reports(); }, Qt::QueuedConnection);
    });
}

void run_recorder::stored(bool ok, bool full, const QString& error) {
    if (ok || !kept || warned) {
        return;
    }
    warned = true;
    const QString message =
        full ? QStringLiteral("Нет места на диске: результаты счетчиков не сохраняются, работа продолжается")
             : QStringLiteral("Результаты счетчиков не сохраняются: %1").arg(error);
    TRACE_EXC << "records not stored" << error;
    emit signal_warning(message);
}

void run_recorder::begin(const run_record& header) {
    if (is_running()) {
        finish(run_outcome::interrupted, QString(), false);
    }
    run = header;
    run.id = 0;
    run.steps.clear();
    run.outcome = run_outcome::running;
    run.started = clock();
    run.ended = 0;
    if (run.operator_name.isEmpty()) {
        run.operator_name = operator_name;
    }
    if (run.station == 0) {
        run.station = station_number;
    }
    active = true;
    step_open = false;
    step_line.clear();
    warned = false;
    ++serial;
    post_write({}, false);
    emit signal_run_started(run);
}

void run_recorder::step_started(int number, const QString& name) {
    if (!is_running()) {
        return;
    }
    if (step_open) {
        step_ended(step_result::done);
    }
    step_record s;
    s.number = number;
    s.name = name;
    s.started = clock();
    run.steps << s;
    step_open = true;
    step_line.clear();
    // Stored as it starts: a station killed now names this step.
    post_write({int(run.steps.size()) - 1}, false);
    emit signal_step_started(number, name, s.started);
}

void run_recorder::step_ended(step_result result) {
    if (!is_running() || !step_open) {
        return;
    }
    step_record& s = run.steps.last();
    s.ended = clock();
    s.result = result;
    step_open = false;
    run.ended = s.ended;
    post_write({int(run.steps.size()) - 1}, false);
    emit signal_step_ended(s.number, result);
}

void run_recorder::line(const QString& text) {
    if (is_running() && !text.isEmpty()) {
        step_line = text;
    }
}

void run_recorder::record(const QList<measure>& measures) {
    if (is_running() && step_open) {
        run.steps.last().measures << measures;
    }
}

void run_recorder::finish(run_outcome outcome, const QString& reason, bool server_record, int failed_index) {
    if (!is_running()) {
        return;
    }
    QVector<int> changed;
    if (step_open) {
        step_record& s = run.steps.last();
        s.ended = clock();
        s.result = outcome == run_outcome::passed   ? step_result::done
                   : outcome == run_outcome::failed ? step_result::failed
                                                    : step_result::stopped;
        step_open = false;
        changed << int(run.steps.size()) - 1;
        emit signal_step_ended(s.number, s.result);
    }
    run.outcome = outcome == run_outcome::running ? run_outcome::interrupted : outcome;
    run.ended = clock();
    run.reason = reason;
    run.server_record = server_record;
    if (outcome != run_outcome::passed && !run.steps.isEmpty()) {
        const int at =
            failed_index >= 0 && failed_index < run.steps.size() ? failed_index : run.steps.size() - 1;
        run.failed_step = run.steps.at(at).number;
        run.failed_step_name = run.steps.at(at).name;
        if (outcome == run_outcome::failed && run.steps.at(at).result != step_result::failed) {
            run.steps[at].result = step_result::failed;
            if (!changed.contains(at)) {
                changed << at;
            }
        }
    }
    step_open = false;
    active = false;
    // The step's end, the failed step and the run's end in one transaction.
    post_write(changed, true);
    emit signal_run_ended(run);
}
