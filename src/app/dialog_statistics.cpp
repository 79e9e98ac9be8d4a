/*
 * Shows run statistics for a chosen period as figures, three charts and a list of runs. A change
 * of period, date, scope or clock leads to slot_refresh(), which either reads the station's store
 * at once or asks the line database, whose answer arrives later in line_rows(). Both paths put
 * their result in the shared member shown, and render() draws from that alone. The run list and
 * the CSV export take their runs from the station's store.
 */
#include "app/dialog_statistics.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QHorizontalBarSeries>
#include <QtCharts/QValueAxis>

#include "app/run_list_panel.h"
#include "line_db/line_db_rows.h"
#include "records/meter_identity.h"
#include "records/record_report.h"
#include "records/record_store.h"
#include "ui_dialog_statistics.h"

using namespace QtCharts;

namespace {

// Compared with the index of comboBox_period, so the order here must match the order of its items.
enum period_choice { today, shift, week, month, dates };

// The largest groups of a chart; the rest are summed up as one.
constexpr int kMostBars = 8;

// An axis of counts: whole numbers only.
void whole_counts(QValueAxis* axis, int top) {
    // The step is a fifth of top rounded up, and the end is top rounded up to a whole step, which
    // gives at most six ticks. A top of 7 gives step 2, end 8 and five ticks: 0, 2, 4, 6, 8.
    // Callers pass at least 1, since 0 would leave an empty range.
    const int step = std::max(1, (top + 4) / 5);
    const int end = (top + step - 1) / step * step;
    axis->setRange(0, end);
    axis->setTickCount(end / step + 1);
    axis->setLabelFormat(QStringLiteral("%d"));
}

// The holder must already have a layout, which the new view joins.
QChartView* chart_in(QWidget* holder) {
    auto* view = new QChartView(holder);
    view->setRenderHint(QPainter::Antialiasing);
    holder->layout()->addWidget(view);
    return view;
}

// A bar chart of named counts, horizontal for long names.
QChart* counts_chart(const QString& title, const QList<QPair<QString, int>>& counts, bool horizontal) {
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->legend()->hide();
    auto* set = new QBarSet(title);
    QStringList names;
    int rest = 0;
    // The first eight entries count as the largest, so the caller must pass them sorted in
    // descending order. Ten groups give eight bars and one more with the sum of the last two.
    for (int i = 0; i < counts.size(); ++i) {
        if (i < kMostBars) {
            names << counts.at(i).first;
            *set << counts.at(i).second;
        } else {
            rest += counts.at(i).second;
        }
    }
    if (rest > 0) {
        names << QStringLiteral("прочие");
        *set << rest;
    }
    // Starting from 1 keeps the axis valid when there are no counts. The summed bar is included,
    // as it can be the tallest.
    int top = 1;
    for (int i = 0; i < set->count(); ++i) {
        top = std::max(top, int(set->at(i)));
    }
    auto* names_axis = new QBarCategoryAxis;
    // Largest first, from the top down.
    if (horizontal) {
        // A horizontal chart places its first category at the bottom, so names and values are both
        // reversed: 5, 3, 1 is stored as 1, 3, 5 and reads 5, 3, 1 downwards.
        QStringList reversed(names.rbegin(), names.rend());
        auto* flipped = new QBarSet(title);
        for (int i = set->count() - 1; i >= 0; --i) {
            *flipped << set->at(i);
        }
        // No series owns this set yet, so it has to be deleted here.
        delete set;
        set = flipped;
        names = reversed;
    }
    names_axis->append(names);
    auto* values_axis = new QValueAxis;
    whole_counts(values_axis, top);
    QAbstractBarSeries* series = horizontal ? static_cast<QAbstractBarSeries*>(new QHorizontalBarSeries)
                                            : static_cast<QAbstractBarSeries*>(new QBarSeries);
    series->append(set);
    chart->addSeries(series);
    chart->addAxis(names_axis, horizontal ? Qt::AlignLeft : Qt::AlignBottom);
    chart->addAxis(values_axis, horizontal ? Qt::AlignBottom : Qt::AlignLeft);
    // An axis can be attached only once the series and the axis are both in the chart. The chart
    // owns them from then on, so deleting it frees them too.
    series->attachAxis(names_axis);
    series->attachAxis(values_axis);
    return chart;
}

}  // namespace

// The chart views and the run list must exist before the closing slot_refresh(), which draws into
// them. The date signals are connected after the first dates are set, so that the constructor
// loads the data just once.
dialog_statistics::dialog_statistics(const record_store* s, QWidget* parent)
    : QDialog(parent),
      store(s),
      ui(new Ui_dialog_statistics),
      clock([] { return QDateTime::currentDateTime(); }) {
    ui->setupUi(this);
    ui->buttonBox->button(QDialogButtonBox::Close)->setText(QStringLiteral("Закрыть"));
    histogram = chart_in(ui->widget_histogram);
    steps = chart_in(ui->widget_steps);
    families = chart_in(ui->widget_families);
    run_list = new run_list_panel(store, this);
    run_list->setMinimumHeight(180);
    ui->verticalLayout_statistics->insertWidget(ui->verticalLayout_statistics->indexOf(ui->label_status),
                                                run_list, 1);
    const QDate now = clock().date();
    ui->dateEdit_from->setDate(now.addDays(-7));
    ui->dateEdit_to->setDate(now);
    ui->dateEdit_from->setEnabled(false);
    ui->dateEdit_to->setEnabled(false);
    connect(ui->dateEdit_from, &QDateEdit::dateChanged, this, &dialog_statistics::slot_refresh);
    connect(ui->dateEdit_to, &QDateEdit::dateChanged, this, &dialog_statistics::slot_refresh);
    slot_refresh();
}

dialog_statistics::~dialog_statistics() {
    delete ui;
}

// The function must not be empty, because period() calls it whichever period is chosen.
void dialog_statistics::set_now(std::function<QDateTime()> now) {
    clock = std::move(now);
    slot_refresh();
}

record_period dialog_statistics::period() const {
    const QDateTime now = clock();
    switch (ui->comboBox_period->currentIndex()) {
        case today:
            return record_period::today(now);
        case shift:
            return record_period::shift(now);
        case week:
            return record_period::last_days(7, now);
        case month:
            return record_period::last_days(30, now);
        // Covers the choice of dates and also an index of -1, when nothing is selected.
        default:
            return record_period::between(ui->dateEdit_from->date(), ui->dateEdit_to->date());
    }
}

// Connected through its name by setupUi(), so renaming the method or the box would silently break
// the link.
void dialog_statistics::on_comboBox_period_currentIndexChanged(int index) {
    ui->dateEdit_from->setEnabled(index == dates);
    ui->dateEdit_to->setEnabled(index == dates);
    slot_refresh();
}

void dialog_statistics::set_line(line_db_rows* rows) {
    // Only the first non-null source is taken; a second call would otherwise add a second scope
    // box.
    if (line || !rows) {
        return;
    }
    line = rows;
    scope = new QComboBox(this);
    scope->setObjectName(QStringLiteral("comboBox_scope"));
    // Filled before the signal is connected, because adding the first item changes the current
    // index and would start a refresh.
    scope->addItems({QStringLiteral("Станция"), QStringLiteral("Линия")});
    auto* label = new QLabel(QStringLiteral("Область"), this);
    ui->horizontalLayout_period->insertWidget(0, scope);
    // Also inserted at 0, which pushes the box to the right and leaves the label in front of it.
    ui->horizontalLayout_period->insertWidget(0, label);
    connect(scope, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        // The export writes the station's own records.
        ui->pushButton_export->setEnabled(!line_scope());
        slot_refresh();
    });
    connect(line, &line_db_rows::signal_rows, this, &dialog_statistics::line_rows);
}

// False until set_line() has made the box; index 1 is the line.
bool dialog_statistics::line_scope() const {
    return scope && scope->currentIndex() == 1;
}

void dialog_statistics::line_rows(const QVector<run_row>& rows, const QString& error) {
    // An answer that arrives after the operator has gone back to the station is dropped, or it
    // would replace the station's figures.
    if (!line_scope()) {
        return;
    }
    if (!error.isEmpty()) {
        // The earlier figures and charts stay on screen; only the status tells of the failure.
        ui->label_status->setText(QStringLiteral("БД линии недоступна: %1").arg(error));
        return;
    }
    shown = run_statistics::of(rows);
    render();
}

void dialog_statistics::slot_refresh() {
    const record_period p = period();
    if (line_scope()) {
        // Set before the fetch, so that it cannot overwrite the status left by an answer.
        ui->label_status->setText(QStringLiteral("Загрузка из БД линии…"));
        line->fetch(p);
        return;
    }
    shown = run_statistics::of(store ? store->rows(p.from, p.to) : QVector<run_row>());
    // The date fields show the days of the chosen period, whichever it is.
    if (ui->comboBox_period->currentIndex() != dates && p.to > p.from) {
        // Without the blockers, setDate() would emit dateChanged and call this slot again from
        // within itself.
        const QSignalBlocker from_quiet(ui->dateEdit_from);
        const QSignalBlocker to_quiet(ui->dateEdit_to);
        ui->dateEdit_from->setDate(QDateTime::fromMSecsSinceEpoch(p.from).date());
        // The end of the period is exclusive: if it is midnight at the start of the 8th, one
        // millisecond less falls on the 7th, the last day covered.
        ui->dateEdit_to->setDate(QDateTime::fromMSecsSinceEpoch(p.to - 1).date());
    }
    render();
    run_list->show_runs(store ? store->runs(p.from, p.to, false) : QList<run_record>());
}

void dialog_statistics::render() {
    const run_statistics& s = shown;
    ui->label_runs->setText(QString::number(s.runs));
    ui->label_passed->setText(QString::number(s.passed));
    // A period without runs has no yield and no cycle times, not zero ones.
    const QString none = QStringLiteral("нет данных");
    const bool empty = s.runs == 0;
    // The yield is a fraction: 0.975 is shown as 97.5 %.
    ui->label_yield->setText(empty ? none : QStringLiteral("%1 %").arg(s.yield * 100.0, 0, 'f', 1));
    // Cycle times hang on passed runs, not on all runs: a period with failures alone shows a yield
    // but no times.
    ui->label_median->setText(s.passed == 0 ? none : QStringLiteral("%1 с").arg(s.median_s, 0, 'f', 1));
    ui->label_p90->setText(s.passed == 0 ? none : QStringLiteral("%1 с").arg(s.p90_s, 0, 'f', 1));
    ui->label_per_hour->setText(empty ? none : QString::number(s.per_hour, 'f', 1));

    QList<QPair<QString, int>> bins;
    for (const run_statistics::bin& b : s.histogram) {
        bins << qMakePair(QStringLiteral("%1–%2").arg(b.from_s, 0, 'f', 0).arg(b.to_s, 0, 'f', 0), b.count);
    }
    // The bins keep their order: they are not counts to rank.
    QChart* cycle_chart = new QChart;
    cycle_chart->setTitle(QStringLiteral("Время цикла годных, с") +
                          (s.passed == 0 ? QStringLiteral(": нет данных") : QString()));
    cycle_chart->legend()->hide();
    auto* set = new QBarSet(QString());
    QStringList names;
    int top = 1;
    for (const auto& [name, n] : bins) {
        names << name;
        *set << n;
        top = std::max(top, n);
    }
    auto* series = new QBarSeries;
    // Full width leaves no gaps between bars, as suits adjoining time ranges.
    series->setBarWidth(1.0);
    series->append(set);
    cycle_chart->addSeries(series);
    auto* names_axis = new QBarCategoryAxis;
    names_axis->append(names);
    auto* values_axis = new QValueAxis;
    whole_counts(values_axis, top);
    cycle_chart->addAxis(names_axis, Qt::AlignBottom);
    cycle_chart->addAxis(values_axis, Qt::AlignLeft);
    series->attachAxis(names_axis);
    series->attachAxis(values_axis);

    // setChart() hands the previous chart back to the caller without deleting it, so the old ones
    // are noted first and deleted once replaced.
    QChart* old[] = {histogram->chart(), steps->chart(), families->chart()};
    histogram->setChart(cycle_chart);
    // Tells a period without runs from one whose runs had no failures.
    const QString no_failures = empty ? QStringLiteral(": нет данных") : QStringLiteral(": отказов нет");
    steps->setChart(counts_chart(
        QStringLiteral("Отказы по шагам") + (s.failures_by_step.isEmpty() ? no_failures : QString()),
        s.failures_by_step, true));
    families->setChart(counts_chart(QStringLiteral("Отказы по типам счетчиков") +
                                        (s.failures_by_family.isEmpty() ? no_failures : QString()),
                                    s.failures_by_family, true));
    for (QChart* c : old) {
        delete c;
    }
    // Removes the loading text or an earlier error, now that the figures are current.
    ui->label_status->clear();
}

// Reads the store afresh for the period chosen now. Without a store, the report gets an empty
// list.
bool dialog_statistics::export_csv(const QString& file, QString* error) const {
    const record_period p = period();
    const QList<run_record> runs = store ? store->runs(p.from, p.to, false) : QList<run_record>();
    return record_report::write_csv(file, runs, error);
}

void dialog_statistics::on_pushButton_export_clicked() {
    auto* ask =
        new QFileDialog(this, QStringLiteral("Экспорт в CSV"), QString(), QStringLiteral("CSV (*.csv)"));
    ask->setAcceptMode(QFileDialog::AcceptSave);
    ask->setDefaultSuffix(QStringLiteral("csv"));
    ask->setAttribute(Qt::WA_DeleteOnClose);
    // Emitted only when a file is chosen, so cancelling writes nothing.
    connect(ask, &QFileDialog::fileSelected, this, [this](const QString& file) {
        QString error;
        // The condition runs the export first, so error is already filled when the failure text
        // reads it.
        ui->label_status->setText(export_csv(file, &error)
                                      ? QStringLiteral("Записано: %1").arg(file)
                                      : QStringLiteral("Не записано: %1 (%2)").arg(file, error));
    });
    ask->open();
}
