/*
 * Builds one run record per meter from what a calibration sequence shows from outside: its
 * runner's step signals, its log lines and its quit. The start step opens a record and the next
 * stop or search step closes it. In between, the handlers record steps and lines and gather flags,
 * which end_run turns into the outcome; the flags are therefore cleared when a record opens. A
 * quit closes the record at once.
 */
#include "station/calib_run_watch.h"

#include "async/step_runner.h"
#include "calibration/calib_sequence.h"
#include "calibration/calib_step.h"
#include "meter/device_calib.h"
#include "records/meter_identity.h"
#include "records/run_recorder.h"
#include "station/step_labels.h"

namespace {

// Both texts are compared with the lines the sequence logs, so a change of wording there must be
// made here too, or a completed run is no longer recognised as passed.
const char* const kDone = "Калибровка завершена";
const char* const kLost = "Связь со счетчиком потеряна";

}  // namespace

calib_run_watch::calib_run_watch(calib_sequence* s, run_recorder* recorder, QObject* parent)
    : QObject(parent), seq(s), rec(recorder) {
    rec->set_plan(step_labels::calibration());
    step_runner* runner = seq->runner();
    connect(runner, &step_runner::signal_step_started, this, &calib_run_watch::on_step_started);
    connect(runner, &step_runner::signal_step_finished, this, &calib_run_watch::on_step_finished);
    connect(seq, &calib_sequence::signal_log, this, &calib_run_watch::on_line);
    connect(seq, &calib_sequence::signal_quit, this, &calib_run_watch::on_quit);
}

// A loss counts only against an open record; one between two meters leaves the flag false.
void calib_run_watch::slot_port_lost() {
    port_lost = rec->is_running();
}

void calib_run_watch::on_step_started(int step) {
    // Stop and search both end a meter's run. They are not recorded as steps, and with no record
    // open they do nothing.
    const bool ends = step == int(calib_step::stop) || step == int(calib_step::search);
    if (rec->is_running() && ends) {
        end_run();
        return;
    }
    if (ends) {
        return;
    }
    if (!rec->is_running()) {
        if (step != int(calib_step::start)) {
            return;
        }
        run_record header;
        header.role = QString::fromLatin1(run_texts::calibration);
        header.station = seq->station_id();
        if (const device_calib* dev = seq->get_other()) {
            meter_identity::fill(&header, *dev);
        }
        if (const device_calib* ref = seq->get_etalon()) {
            header.reference = ref->id().modem;
        }
        passed = lost = port_lost = false;
        failed_index = -1;
        failed_line.clear();
        rec->begin(header);
    }
    rec->step_started(step, step_labels::of(rec->plan(), step));
}

void calib_run_watch::on_step_finished(int step, step_outcome outcome, int next) {
    if (!rec->is_running() || rec->current().steps.isEmpty() || rec->current().steps.last().number != step) {
        return;
    }
    // A step that hands the run to the stop or back to the search, or keeps it (a setting missing),
    // short of the end, is where it failed.
    const bool gave_up = next == int(calib_step::stop) || next == int(calib_step::search) || next < 0;
    // The runner's outcome alone would show such a step as done. If the fourth recorded step
    // finishes as done with stop as the next step and no completion line seen, failed_index
    // becomes 3 and the step is marked failed; after the completion line the same move to stop is
    // a normal end.
    if (outcome == step_outcome::done && gave_up && !passed) {
        failed_index = rec->current().steps.size() - 1;
        failed_line = rec->last_line();
        rec->step_ended(step_result::failed);
        return;
    }
    rec->step_ended(outcome == step_outcome::done      ? step_result::done
                    : outcome == step_outcome::stopped ? step_result::stopped
                                                       : step_result::failed);
}

void calib_run_watch::on_line(const station_log_line& line) {
    if (!rec->is_running()) {
        return;
    }
    const QString text = station_log_line::without_markup(line.text()).simplified();
    if (text.contains(QString::fromUtf8(kDone))) {
        passed = true;
    }
    if (text == QString::fromUtf8(kLost)) {
        lost = true;
    }
    rec->line(text);
}

void calib_run_watch::on_quit(const QString& message) {
    if (!rec->is_running()) {
        return;
    }
    const int at = rec->current().steps.size() - 1;
    const QString step = at >= 0 ? rec->current().steps.at(at).name : QString();
    rec->finish(run_outcome::server, step.isEmpty() ? message : step + QStringLiteral(": ") + message, false);
}

QString calib_run_watch::reason_at(int index) const {
    const QList<step_record>& steps = rec->current().steps;
    QString step = index >= 0 && index < steps.size() ? steps.at(index).name : QString();
    // Avoids "Step: Step" when the last line only repeats the step's name.
    if (failed_line.isEmpty() || failed_line == step) {
        return step;
    }
    return step.isEmpty() ? failed_line : step + QStringLiteral(": ") + failed_line;
}

void calib_run_watch::end_run() {
    // The order decides: a completed calibration stays passed even if the link drops afterwards,
    // and a loss is tested before failed_index because a step cut off by it may also have given
    // up. With none of these the run counts as cancelled at its last step.
    if (passed) {
        rec->finish(run_outcome::passed, QString(), true);
    } else if (port_lost || lost) {
        const QString why = reason_at(failed_index);
        rec->finish(run_outcome::lost, why.isEmpty() ? QString::fromUtf8(kLost) : why, false, failed_index);
    } else if (failed_index >= 0) {
        rec->finish(run_outcome::failed, reason_at(failed_index), false, failed_index);
    } else {
        const int at = rec->current().steps.size() - 1;
        const QString step = at >= 0 ? rec->current().steps.at(at).name : QString();
        rec->finish(run_outcome::cancelled, step, false);
    }
}
