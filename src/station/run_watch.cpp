/*
 * Passes a step runner's signals on to the run recorder. The first step opens a record with a
 * freshly made header, later steps are added and closed as the runner reports them, and the
 * reported end is translated by outcome_of and reason_for before the record is finished. The
 * runner's final signal is the fallback for a run that reported no end. With no record open,
 * everything but the first step is ignored.
 */
#include "station/run_watch.h"

#include "async/run_scope.h"
#include "async/step_runner.h"
#include "records/run_recorder.h"
#include "station/step_labels.h"

run_watch::run_watch(step_runner* runner, run_recorder* recorder, QList<QPair<int, QString>> plan, int first,
                     std::function<run_record()> header, QObject* parent)
    : QObject(parent),
      rec(recorder),
      labels(std::move(plan)),
      first_step(first),
      make_header(std::move(header)) {
    // Lets run_end travel through queued connections as well.
    qRegisterMetaType<run_end>();
    connect(runner, &step_runner::signal_step_started, this, &run_watch::on_step_started);
    connect(runner, &step_runner::signal_step_finished, this, &run_watch::on_step_finished);
    connect(runner, &step_runner::signal_run_end, this, &run_watch::on_run_end);
    connect(runner, &step_runner::signal_run_finished, this, &run_watch::on_run_finished);
}

run_outcome run_watch::outcome_of(run_end::kind k) {
    switch (k) {
        case run_end::passed:
            return run_outcome::passed;
        case run_end::failed:
            return run_outcome::failed;
        case run_end::lost:
            return run_outcome::lost;
        case run_end::server:
            return run_outcome::server;
        // An end without a kind is treated as a cancel, so it still gets an outcome.
        case run_end::cancelled:
        case run_end::none:
            break;
    }
    return run_outcome::cancelled;
}

QString run_watch::reason_for(const run_end& end, const QString& step_name) {
    switch (end.what) {
        case run_end::passed:
        case run_end::none:
            return QString();
        case run_end::cancelled:
            return step_name;
        case run_end::failed:
        case run_end::lost:
        case run_end::server:
            break;
    }
    if (end.cut) {
        // Cut short from outside the step (a lost port): the step did nothing wrong.
        return end.reason;
    }
    // Step "A" with reason "B" gives "A: B"; an empty reason, or one equal to the step's name,
    // gives just "A".
    if (end.reason.isEmpty() || end.reason == step_name) {
        return step_name;
    }
    return step_name.isEmpty() ? end.reason : step_name + QStringLiteral(": ") + end.reason;
}

void run_watch::on_step_started(int step) {
    const QString label = step_labels::of(labels, step);
    if (!rec->is_running()) {
        if (step != first_step) {
            return;
        }
        rec->set_plan(labels);
        rec->begin(make_header());
    }
    // A step without a label is left out of the record, though the first step opens the record
    // either way.
    if (!label.isEmpty()) {
        rec->step_started(step, label);
    }
}

void run_watch::on_step_finished(int step, step_outcome outcome, int) {
    // A step left out for want of a label is not the last recorded one, so its finish must not
    // close the step before it.
    if (!rec->is_running() || rec->current().steps.isEmpty() || rec->current().steps.last().number != step) {
        return;
    }
    rec->step_ended(outcome == step_outcome::done      ? step_result::done
                    : outcome == step_outcome::stopped ? step_result::stopped
                                                       : step_result::failed);
}

void run_watch::on_run_end(int step, const run_end& end) {
    if (!rec->is_running()) {
        return;
    }
    const QList<step_record>& steps = rec->current().steps;
    const bool at_step = !steps.isEmpty() && steps.last().number == step;
    const QString name = steps.isEmpty() ? QString() : steps.last().name;
    if (at_step) {
        rec->step_ended(end.cut                       ? step_result::stopped
                        : end.what == run_end::passed ? step_result::done
                                                      : step_result::failed);
    }
    rec->finish(outcome_of(end.what), reason_for(end, name),
                end.what == run_end::passed && end.server_record);
}

void run_watch::on_run_finished() {
    // A run that ended without a word (a step that hands the run to none): cancelled where it was.
    if (rec->is_running()) {
        // -1 stands for no step, so the last recorded step keeps the result it has and only lends
        // its name to the reason.
        on_run_end(-1, run_end::cancel());
    }
}
