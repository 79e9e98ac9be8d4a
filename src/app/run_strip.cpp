/*
 * Draws one line per planned step and updates it from the recorder's signals. show_plan() builds
 * the lines from rec->plan(); the slots find a line by its step number, change its state and call
 * render(), the one place where a state becomes text and colour. A timer runs from the first
 * step's start to the end of the run and redraws the elapsed time of the current step. The
 * recorder must not be null and must live as long as the timer can tick.
 */
#include "app/run_strip.h"

#include <QLabel>
#include <QTimer>

#include "records/meter_identity.h"
#include "records/run_recorder.h"
#include "ui_run_strip.h"

namespace {

constexpr int kTickMs = 1000;

// Minutes and two-digit seconds: 125000 ms gives 125 s and `2:05`. Minutes run on past an hour, so
// 3725 s reads `62:05`; a negative time reads `0:00`.
QString elapsed_text(qint64 ms) {
    const qint64 s = std::max<qint64>(0, ms / 1000);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

run_strip::run_strip(run_recorder* recorder, QWidget* parent)
    : QWidget(parent), rec(recorder), ui(new Ui_run_strip), tick(new QTimer(this)) {
    // The labels and the layout for the steps exist only after setupUi(), so the font change and
    // show_plan() must follow it.
    ui->setupUi(this);
    QFont big = ui->label_verdict->font();
    big.setPointSize(big.pointSize() * 2);
    big.setBold(true);
    ui->label_verdict->setFont(big);
    ui->label_verdict->hide();
    tick->setInterval(kTickMs);
    connect(tick, &QTimer::timeout, this, &run_strip::slot_tick);
    connect(rec, &run_recorder::signal_run_started, this, &run_strip::slot_run_started);
    connect(rec, &run_recorder::signal_step_started, this, &run_strip::slot_step_started);
    connect(rec, &run_recorder::signal_step_ended, this, &run_strip::slot_step_ended);
    connect(rec, &run_recorder::signal_run_ended, this, &run_strip::slot_run_ended);
    show_plan();
}

run_strip::~run_strip() {
    // Ui_run_strip is not a child of the widget, so Qt does not delete it; the labels made in
    // show_plan() are children and go with the strip.
    delete ui;
}

// Deleting a label also takes it out of the layout, so old lines leave nothing behind. New lines
// start as waiting, the default of `item`.
void run_strip::show_plan() {
    for (item& it : items) {
        delete it.label;
    }
    items.clear();
    for (const auto& [number, name] : rec->plan()) {
        item it;
        it.number = number;
        it.name = name;
        it.label = new QLabel(this);
        it.label->setObjectName(QStringLiteral("label_step_%1").arg(number));
        // Step names are shown literally, even if one looks like markup.
        it.label->setTextFormat(Qt::PlainText);
        ui->layout_steps->addWidget(it.label);
        items << it;
        render(items.last());
    }
}

// The pointer goes into `items` and holds only until the list changes, so it must not be kept
// across show_plan(). Null for a number that is not in the plan; the callers then leave the lines
// as they are.
run_strip::item* run_strip::find(int number) {
    for (item& it : items) {
        if (it.number == number) {
            return &it;
        }
    }
    return nullptr;
}

void run_strip::render(item& it) {
    QString text;
    QString style;
    switch (it.state) {
        case mark::waiting:
            text = QStringLiteral("   ") + it.name;
            style = QStringLiteral("color: gray;");
            break;
        case mark::current:
            // `started` came with the step's signal and must be on the same clock as rec->now().
            text = QStringLiteral("▶ %1  %2").arg(it.name, elapsed_text(rec->now() - it.started));
            style = QStringLiteral("font-weight: bold; color: #1060c0;");
            break;
        case mark::done:
            text = QStringLiteral("✔ ") + it.name;
            style = QStringLiteral("color: #207020;");
            break;
        case mark::failed:
            text = QStringLiteral("✘ ") + it.name;
            style = QStringLiteral("font-weight: bold; color: #c01010;");
            break;
        case mark::stopped:
            text = QStringLiteral("■ ") + it.name;
            style = QStringLiteral("color: #a06000;");
            break;
        case mark::skipped:
            text = QStringLiteral("– %1 (пропущен)").arg(it.name);
            style = QStringLiteral("color: gray; font-style: italic;");
            break;
    }
    it.label->setText(text);
    it.label->setStyleSheet(style);
}

void run_strip::slot_run_started(const run_record& run) {
    if (items.size() != rec->plan().size()) {
        show_plan();
    }
    // The labels are reused from run to run, so the marks of the previous run are wiped here.
    for (item& it : items) {
        it.state = mark::waiting;
        render(it);
    }
    ui->label_meter->setText(QStringLiteral("%1  %2")
                                 .arg(run.modem, 7, 10, QLatin1Char('0'))
                                 .arg(meter_identity::family_label(run.family)));
    ui->label_verdict->clear();
    ui->label_verdict->hide();
}

// The name is not used; the line keeps the one from the plan. start() on a running timer begins a
// fresh interval, so the next redraw comes a full second after this call.
void run_strip::slot_step_started(int number, const QString&, qint64 started) {
    if (item* it = find(number)) {
        it->state = mark::current;
        it->started = started;
        render(*it);
    }
    tick->start();
}

void run_strip::slot_step_ended(int number, step_result result) {
    if (item* it = find(number)) {
        // A result other than done or failed is marked as stopped. The timer is left running
        // between steps; slot_tick() then finds no current line to redraw.
        it->state = result == step_result::done     ? mark::done
                    : result == step_result::failed ? mark::failed
                                                    : mark::stopped;
        render(*it);
    }
}

void run_strip::slot_run_ended(const run_record& run) {
    tick->stop();
    if (run.outcome == run_outcome::passed) {
        // A passed run went through every step it needed: one never started was skipped.
        for (item& it : items) {
            if (it.state == mark::waiting) {
                it.state = mark::skipped;
                render(it);
            }
        }
        ui->label_verdict->setText(run_texts::outcome_label(run.outcome));
        ui->label_verdict->setStyleSheet(QStringLiteral("color: #207020;"));
    } else {
        // A failed run marks its failed step even if the step's own end left another mark; with
        // other outcomes the mark stays as it was. A step outside the plan changes no line, but
        // the verdict still appears.
        if (item* it = find(run.failed_step)) {
            if (run.outcome == run_outcome::failed) {
                it->state = mark::failed;
                render(*it);
            }
        }
        // The reason comes first, the failed step's name stands in for it, and with neither the
        // outcome stands alone.
        const QString why = run.reason.isEmpty() ? run.failed_step_name : run.reason;
        ui->label_verdict->setText(run_texts::outcome_label(run.outcome) +
                                   (why.isEmpty() ? QString() : QStringLiteral("\n") + why));
        ui->label_verdict->setStyleSheet(QStringLiteral("color: #c01010;"));
    }
    ui->label_verdict->show();
}

void run_strip::slot_tick() {
    for (item& it : items) {
        // Only the current line shows a time, so the others need no redraw.
        if (it.state == mark::current) {
            render(it);
        }
    }
}

QStringList run_strip::step_texts() const {
    QStringList out;
    for (const item& it : items) {
        out << it.label->text();
    }
    return out;
}

QString run_strip::verdict() const {
    // isVisible() is false while a parent window is hidden, so a non-empty text counts as well.
    return ui->label_verdict->isVisible() || !ui->label_verdict->text().isEmpty() ? ui->label_verdict->text()
                                                                                  : QString();
}
