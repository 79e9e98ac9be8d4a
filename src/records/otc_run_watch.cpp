/*
 * Records each inspection run by listening to the sequence's steps and screen lines. The server
 * check step opens a run; steps and lines then go to the recorder, while flags remember a pass, a
 * cancel, a server error, a lost port and the step that failed. When the runner finishes,
 * on_run_finished picks one outcome from these flags. Outside a run the signals are ignored,
 * except the server check that starts one.
 */
#include "records/otc_run_watch.h"

#include <QRegularExpression>

#include "async/step_runner.h"
#include "inspection/otc_sequence.h"
#include "logging/station_log_line.h"
#include "meter/device_calib.h"
#include "records/meter_identity.h"
#include "records/run_recorder.h"
#include "records/step_labels.h"

namespace {

// Compared with the lines the sequence shows, so a change of wording there must be made here too.
const char* const kPassed = "ОТК пройдено";
const char* const kCancelled = "ОТК прервано";
const char* const kRecordFailed = "Ошибка записи на сервер";

QString unescaped(QString text) {
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    // Replaced last: done earlier, the ampersand it yields could join the letters after it into an
    // entity that the other lines would replace as well.
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

}  // namespace

otc_run_watch::otc_run_watch(otc_sequence* s, run_recorder* recorder, QObject* parent)
    : QObject(parent), seq(s), rec(recorder) {
    rec->set_plan(step_labels::inspection());
    step_runner* runner = seq->runner();
    connect(runner, &step_runner::signal_step_started, this, &otc_run_watch::on_step_started);
    connect(runner, &step_runner::signal_step_finished, this, &otc_run_watch::on_step_finished);
    connect(runner, &step_runner::signal_run_finished, this, &otc_run_watch::on_run_finished);
    connect(seq, &otc_sequence::signal_view, this, &otc_run_watch::on_line);
}

QString otc_run_watch::plain_of_view(const QString& html) {
    static const QRegularExpression head(QStringLiteral("^\\d+ \\d\\d:\\d\\d:\\d\\d "));
    // Mark-up goes before the entities are replaced, or an escaped bracket could be taken for a
    // tag. simplified leaves single spaces and none in front, which the pattern for the number and
    // time relies on.
    QString text = unescaped(station_log_line::without_markup(html)).simplified();
    text.remove(head);
    return text;
}

void otc_run_watch::slot_port_lost() {
    // A loss between runs leaves the flag false.
    port_lost = rec->is_running();
}

void otc_run_watch::on_step_started(int step) {
    const QString label = step_labels::of(rec->plan(), step);
    if (!rec->is_running()) {
        if (step != otc_sequence::step_server_check) {
            return;
        }
        run_record header;
        header.role = QString::fromLatin1(run_texts::inspection);
        meter_identity::fill(&header, *seq->device());
        // Cleared at each start, so that nothing from the previous run decides this one's outcome.
        passed = cancelled = server_failed = port_lost = false;
        failed_index = -1;
        failed_line.clear();
        rec->begin(header);
    }
    if (label.isEmpty()) {
        return;
    }
    rec->step_started(step, label);
}

void otc_run_watch::on_step_finished(int step, step_outcome outcome, int next) {
    // A step without a label was not recorded, so its end must not close the recorded step before
    // it.
    if (!rec->is_running() || rec->current().steps.isEmpty() || rec->current().steps.last().number != step) {
        return;
    }
    // A step of the inspection that ends the run before the pass is where it failed.
    if (outcome == step_outcome::done && next < 0 && !passed) {
        // passed is set by on_line, so the passing line has to come before its step finishes;
        // otherwise that last step is taken as the failed one.
        failed_index = rec->current().steps.size() - 1;
        failed_line = rec->last_line();
        rec->step_ended(step_result::failed);
        return;
    }
    rec->step_ended(outcome == step_outcome::done      ? step_result::done
                    : outcome == step_outcome::stopped ? step_result::stopped
                                                       : step_result::failed);
}

void otc_run_watch::on_line(const QString& html) {
    if (!rec->is_running()) {
        return;
    }
    const QString text = plain_of_view(html);
    if (text.contains(QString::fromUtf8(kPassed))) {
        passed = true;
    } else if (text == QString::fromUtf8(kCancelled)) {
        cancelled = true;
        return;
    } else if (text == QString::fromUtf8(kRecordFailed)) {
        server_failed = true;
    }
    rec->line(text);
}

QString otc_run_watch::reason() const {
    const QList<step_record>& steps = rec->current().steps;
    QString step = failed_index >= 0 && failed_index < steps.size() ? steps.at(failed_index).name : QString();
    if (failed_line.isEmpty() || failed_line == step) {
        return step;
    }
    return step.isEmpty() ? failed_line : step + QStringLiteral(": ") + failed_line;
}

void otc_run_watch::on_run_finished() {
    if (!rec->is_running()) {
        return;
    }
    // The order decides when several flags are set: a pass outranks everything, and a server error
    // outranks a lost port.
    if (passed) {
        rec->finish(run_outcome::passed, QString(), true);
    } else if (server_failed) {
        rec->finish(run_outcome::server, reason(), false, failed_index);
    } else if (port_lost) {
        rec->finish(run_outcome::lost, QStringLiteral("Связь со счетчиком потеряна"), false);
    } else if (failed_index >= 0 && !cancelled) {
        rec->finish(run_outcome::failed, reason(), false, failed_index);
    } else {
        // Also reached after a failed step if the cancel line was seen; the reason is then the
        // last recorded step.
        const QList<step_record>& steps = rec->current().steps;
        rec->finish(run_outcome::cancelled, steps.isEmpty() ? QString() : steps.last().name, false);
    }
}
