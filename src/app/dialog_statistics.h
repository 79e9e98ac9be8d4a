#pragma once

#include <QDateTime>
#include <QDialog>
#include <functional>

#include "records/record_period.h"
#include "records/run_statistics.h"

namespace QtCharts {
class QChartView;
}
class QComboBox;
class line_db_rows;
class record_store;
class run_list_panel;
class Ui_dialog_statistics;

// The line's figures over a period of the run records, with their charts, and the export of the
// period's runs to CSV. It only shows: the figures come from run_statistics. Opened with open() or
// show(); it never runs a loop of its own.
class dialog_statistics : public QDialog {
    Q_OBJECT

public:
    // store must outlive the dialog; null shows nothing.
    explicit dialog_statistics(const record_store* store, QWidget* parent = nullptr);
    ~dialog_statistics() override;

    // Adds the scope "Линия" beside the station's own: the line's runs, fetched without waiting.
    void set_line(line_db_rows* rows);
    bool line_scope() const;

    // The local time the periods are counted from; now unless set (tests).
    void set_now(std::function<QDateTime()> now);
    record_period period() const;
    const run_statistics& figures() const { return shown; }
    // The period's runs and the detail of the one chosen.
    run_list_panel* runs() const { return run_list; }
    // Writes the period's runs to file; false with *error.
    bool export_csv(const QString& file, QString* error) const;

public slots:
    void slot_refresh();

private slots:
    void on_comboBox_period_currentIndexChanged(int index);
    void on_pushButton_export_clicked();

private:
    void render();

    void line_rows(const QVector<run_row>& rows, const QString& error);

    const record_store* store;
    line_db_rows* line = nullptr;
    QComboBox* scope = nullptr;
    Ui_dialog_statistics* ui;
    std::function<QDateTime()> clock;
    run_statistics shown;
    QtCharts::QChartView* histogram = nullptr;
    QtCharts::QChartView* steps = nullptr;
    QtCharts::QChartView* families = nullptr;
    run_list_panel* run_list = nullptr;
};
