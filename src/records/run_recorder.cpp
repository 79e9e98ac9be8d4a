#include "records/run_recorder.h"

#include <QDateTime>

#include "logging/trace.h"
#include "records/record_store.h"

run_recorder::run_recorder(record_store* store, QObject* parent)
    : QObject(parent), kept(store), clock([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

run_recorder::~run_recorder() = default;

void run_recorder::set_now(std::function<qint64()> now) {
    clock = std::move(now);
}

void run_recorder::stored(bool ok) {
    if (ok || !kept || warned) {
        return;
    }
    warned = true;
    const QString message =
        kept->disk_full()
            ? QStringLiteral("Нет места на диске: результаты счетчиков не сохраняются, работа продолжается")
            : QStringLiteral("Результаты счетчиков не сохраняются: %1").arg(kept->error());
    TRACE_EXC << "records not stored" << kept->error();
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
    if (kept) {
        stored(kept->begin_run(&run));
    }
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
    if (kept && run.id != 0) {
        stored(kept->save_step(run, run.steps.size() - 1));
    }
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
    if (step_open) {
        step_ended(outcome == run_outcome::passed   ? step_result::done
                   : outcome == run_outcome::failed ? step_result::failed
                                                    : step_result::stopped);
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
            if (kept && run.id != 0) {
                stored(kept->save_step(run, at));
            }
        }
    }
    if (kept && run.id != 0) {
        stored(kept->save_run(run));
    }
    step_open = false;
    active = false;
    emit signal_run_ended(run);
}
