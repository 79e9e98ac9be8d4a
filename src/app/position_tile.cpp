/*
 * Shows one position's run in four stacked labels: title, meter, step with elapsed seconds,
 * verdict. No timer runs here: set_step() keeps a start time and tick() counts from it to the time
 * passed in, so both times must come from one clock. set_step() leaves an old verdict standing;
 * reset() clears it.
 */
#include "app/position_tile.h"

#include <QLabel>
#include <QVBoxLayout>

position_tile::position_tile(int port, const QString& port_name, QWidget* parent)
    : QFrame(parent), number(port), name(port_name) {
    setObjectName(QStringLiteral("position_tile_%1").arg(port));
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    title = new QLabel(this);
    title->setText(QStringLiteral("<b>%1</b> %2").arg(port).arg(port_name.toHtmlEscaped()));
    meter = new QLabel(this);
    step = new QLabel(this);
    verdict = new QLabel(this);
    verdict->setWordWrap(true);
    QFont big = verdict->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    verdict->setFont(big);
    for (QLabel* l : {title, meter, step, verdict}) {
        l->setTextInteractionFlags(Qt::NoTextInteraction);
        layout->addWidget(l);
    }
    layout->addStretch();
    // Needs all four labels to exist already.
    reset();
}

void position_tile::reset() {
    step_name.clear();
    step_started = -1;
    meter->setText(QStringLiteral("—"));
    step->clear();
    verdict->clear();
    verdict->setStyleSheet(QString());
}

void position_tile::set_meter(quint32 modem, const QString& family) {
    // Zero-padded to seven digits: 1234 shows as 0001234; longer numbers are not cut.
    meter->setText(QStringLiteral("%1 %2").arg(modem, 7, 10, QLatin1Char('0')).arg(family));
}

void position_tile::set_step(const QString& step_label, qint64 started_ms) {
    step_name = step_label;
    step_started = started_ms;
    tick(started_ms);
}

void position_tile::tick(qint64 now_ms) {
    // A negative start means no step is being timed, so late ticks change nothing.
    if (step_started < 0) {
        return;
    }
    // Whole seconds, rounded down: start 5000, now 7999 gives 2; a time before the start gives 0.
    const qint64 seconds = qMax<qint64>(0, now_ms - step_started) / 1000;
    step->setText(QStringLiteral("%1 %2 с").arg(step_name).arg(seconds));
}

void position_tile::set_end(const run_record& run) {
    // Stops tick() from overwriting the final step text, which loses its seconds.
    step_started = -1;
    step->setText(step_name);
    const QString label = run_texts::outcome_label(run.outcome);
    const bool good = run.outcome == run_outcome::passed;
    // A reason equal to the label is not repeated.
    const bool same = run.reason.isEmpty() || run.reason == label;
    verdict->setText(same ? label : QStringLiteral("%1: %2").arg(label, run.reason));
    verdict->setStyleSheet(good ? QStringLiteral("color: green") : QStringLiteral("color: red"));
}

QString position_tile::meter_text() const {
    return meter->text();
}

QString position_tile::step_text() const {
    return step->text();
}

QString position_tile::verdict_text() const {
    return verdict->text();
}
