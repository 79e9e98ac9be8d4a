/*
 * Lists runs in a table and shows the chosen one as an HTML page. show_runs() fills the table and
 * keeps the same records in `shown`, where the index equals the table row. A change of the current
 * cell leads to open_row(), which takes the record of that row, reads it again from the store if
 * it has no steps, and hands it to run_page().
 */
#include "app/run_list_panel.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidget>
#include <QTextBrowser>

#include "records/meter_identity.h"
#include "records/record_report.h"
#include "records/record_store.h"

namespace {

QString clock_text(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// A step still running leaves the switch and reads as not finished, as does a value outside the
// enum's names.
QString step_result_label(step_result r) {
    switch (r) {
        case step_result::done:
            return QStringLiteral("выполнен");
        case step_result::failed:
            return QStringLiteral("отказ");
        case step_result::stopped:
            return QStringLiteral("прерван");
        case step_result::running:
            break;
    }
    return QStringLiteral("не завершён");
}

// Returns ready markup with its own colour tags, so it goes into the page unescaped; through
// cell_text() the tags would show as text. A measurement without a verdict gets a dash.
QString verdict_label(measure::verdict v) {
    switch (v) {
        case measure::verdict::pass:
            return QStringLiteral("<font color='#207020'>годен</font>");
        case measure::verdict::fail:
            return QStringLiteral("<b><font color='#c01010'>брак</font></b>");
        case measure::verdict::none:
            break;
    }
    return QStringLiteral("—");
}

// Escapes the text for HTML, so `<5` shows as written instead of opening a tag. An empty value
// becomes a dash.
QString cell_text(const QString& s) {
    return s.isEmpty() ? QStringLiteral("—") : s.toHtmlEscaped();
}

// The whole run as a page: the head, then a table of its steps and measurements.
QString run_page(const run_record& r) {
    // The modem number is padded with zeros to seven digits, so 1234 shows as 0001234. A role
    // other than inspection is labelled as calibration.
    QString html = QStringLiteral("<p><b>%1</b> %2, %3<br>")
                       .arg(r.modem, 7, 10, QLatin1Char('0'))
                       .arg(meter_identity::family_label(r.family).toHtmlEscaped())
                       .arg(r.role == QLatin1String(run_texts::inspection) ? QStringLiteral("ОТК")
                                                                           : QStringLiteral("калибровка"));
    // A run whose end is still 0 shows an ellipsis in place of the end time.
    html += QStringLiteral("%1 — %2 (%3 с), станция %4, оператор %5<br>")
                .arg(clock_text(r.started), r.ended > 0 ? clock_text(r.ended) : QStringLiteral("…"))
                .arg(r.seconds(), 0, 'f', 1)
                .arg(r.station)
                .arg(cell_text(r.operator_name));
    html += QStringLiteral("Итог: <b>%1</b>").arg(run_texts::outcome_label(r.outcome).toHtmlEscaped());
    const QString why = record_report::failure_text(r);
    if (!why.isEmpty()) {
        html += QStringLiteral(": ") + why.toHtmlEscaped();
    }
    html += QStringLiteral(
        "</p><table border='1' cellspacing='0' cellpadding='3'>"
        "<tr><th>Шаг</th><th>Время</th><th>Итог шага</th><th>Измерение</th><th>Значение</th>"
        "<th>Эталон</th><th>Отклонение</th><th>Пределы</th><th>Вердикт</th></tr>");
    for (const step_record& st : r.steps) {
        // Milliseconds to seconds: 1500 ms gives 1.5. A step whose end is not after its start
        // counts as 0.0 instead of a negative time.
        const double s = st.ended > st.started ? double(st.ended - st.started) / 1000.0 : 0.0;
        // These three cells are built once per step, for its first table row. clock_text() puts
        // the date and a space in the first 11 characters, so mid(11) leaves only the time of day.
        const QString step = QStringLiteral("<td>%1 %2</td><td>%3, %4 с</td><td>%5</td>")
                                 .arg(st.number)
                                 .arg(st.name.toHtmlEscaped())
                                 .arg(clock_text(st.started).mid(11))
                                 .arg(s, 0, 'f', 1)
                                 .arg(step_result_label(st.result));
        // A step that measured nothing still gets its row: one empty cell spans the six
        // measurement columns, which with the three step cells makes the nine of the header.
        if (st.measures.isEmpty()) {
            html += QStringLiteral("<tr>") + step + QStringLiteral("<td colspan='6'></td></tr>");
        }
        for (int i = 0; i < st.measures.size(); ++i) {
            const measure& m = st.measures.at(i);
            // Only the first measurement's row carries the step cells; later ones get three empty
            // cells so that the columns stay aligned. The six values go to one arg() call, which
            // replaces the markers in a single pass, so a value that itself contains `%2` is left
            // alone.
            html +=
                QStringLiteral("<tr>") + (i == 0 ? step : QStringLiteral("<td></td><td></td><td></td>")) +
                QStringLiteral("<td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td></tr>")
                    .arg(cell_text(m.name), cell_text(m.value), cell_text(m.reference), cell_text(m.delta),
                         cell_text(record_report::limits_text(m)), verdict_label(m.result));
        }
    }
    html += QStringLiteral("</table>");
    return html;
}

}  // namespace

run_list_panel::run_list_panel(const record_store* s, QWidget* parent)
    : QWidget(parent), store(s), table(new QTableWidget(this)), text(new QTextBrowser(this)) {
    setObjectName(QStringLiteral("run_list_panel"));
    table->setObjectName(QStringLiteral("table_runs"));
    text->setObjectName(QStringLiteral("textBrowser_run_detail"));
    table->setColumnCount(5);
    table->setHorizontalHeaderLabels({QStringLiteral("Начало"), QStringLiteral("Модем"),
                                      QStringLiteral("Тип"), QStringLiteral("Итог"),
                                      QStringLiteral("Шаг, причина")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table, 1);
    layout->addWidget(text, 1);
    // The signal also fires when only the column changes, so a move within a row opens the same
    // run again.
    connect(table, &QTableWidget::currentCellChanged, this, [this](int row) { open_row(row); });
}

void run_list_panel::show_runs(const QList<run_record>& runs) {
    shown.clear();
    // Turns the order round, so the caller passes the oldest run first. Row n of the table must
    // stay shown.at(n), because open_row() finds the run by its row alone.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        shown << *it;
    }
    // Without the block, a change in the number of rows could move the current cell and open a run
    // in the middle of the refill. It lasts to the end of the method.
    const QSignalBlocker quiet(table);
    table->clearContents();
    table->setRowCount(int(shown.size()));
    for (int row = 0; row < shown.size(); ++row) {
        const run_record& r = shown.at(row);
        const QString why = record_report::failure_text(r);
        const QStringList cells{
            clock_text(r.started), QStringLiteral("%1").arg(r.modem, 7, 10, QLatin1Char('0')),
            meter_identity::family_label(r.family), run_texts::outcome_label(r.outcome), why};
        for (int col = 0; col < cells.size(); ++col) {
            // The table owns its items; clearContents() has already deleted those of the previous
            // list.
            table->setItem(row, col, new QTableWidgetItem(cells.at(col)));
        }
    }
    table->resizeColumnsToContents();
    text->setHtml(shown.isEmpty() ? QStringLiteral("<p>нет данных</p>")
                                  : QStringLiteral("<p>Выберите прогон в списке.</p>"));
}

void run_list_panel::open_row(int row) {
    // The table reports row -1 when no cell is current.
    if (row < 0 || row >= shown.size()) {
        return;
    }
    // A copy, so the steps read below do not stay in `shown`; opening the run again reads them
    // again.
    run_record r = shown.at(row);
    // The list holds the runs without their steps: read this one whole.
    if (store && r.steps.isEmpty()) {
        // Other runs may have begun in the same millisecond, so the id decides. If none matches,
        // the page shows the record from the list, without steps.
        for (const run_record& whole : store->runs(r.started, r.started + 1, true)) {
            if (whole.id == r.id) {
                r = whole;
            }
        }
    }
    text->setHtml(run_page(r));
}
