#pragma once

#include <QObject>
#include <QString>

#include "async/step_graph.h"

class otc_sequence;
class run_recorder;

// Turns the inspection's steps and lines into run records: a run begins at the server check of an
// identified meter (the watch modes and the operations on demand are not inspections) and ends with
// the sequence's run.
class otc_run_watch : public QObject {
    Q_OBJECT

public:
    otc_run_watch(otc_sequence* seq, run_recorder* recorder, QObject* parent = nullptr);

    // The plain text of a view line: mark-up, the modem number and the time removed.
    static QString plain_of_view(const QString& html);

public slots:
    void slot_port_lost();

private:
    void on_step_started(int step);
    void on_step_finished(int step, step_outcome outcome, int next);
    void on_line(const QString& html);
    void on_run_finished();
    QString reason() const;

    otc_sequence* seq;
    run_recorder* rec;
    bool passed = false;
    bool cancelled = false;
    bool server_failed = false;
    bool port_lost = false;
    int failed_index = -1;
    QString failed_line;
};
