#pragma once

#include <QList>
#include <QWidget>

#include "records/run_record.h"

class QTableWidget;
class QTextBrowser;
class record_store;

// The runs of a period, one row each, and the detail of the chosen one: its steps with their times and
// results, and each measurement against its reference and limits with its verdict.
class run_list_panel : public QWidget {
    Q_OBJECT

public:
    // store must outlive the panel; null shows nothing.
    explicit run_list_panel(const record_store* store, QWidget* parent = nullptr);

    // The period's runs, newest first; the detail is emptied.
    void show_runs(const QList<run_record>& runs);
    // Opens the detail of the run in that row of the list.
    void open_row(int row);

    QTableWidget* list() const { return table; }
    QTextBrowser* detail() const { return text; }

private:
    const record_store* store;
    QTableWidget* table = nullptr;
    QTextBrowser* text = nullptr;
    QList<run_record> shown;
};
