#pragma once

#include <QObject>
#include <QString>

#include "async/step_graph.h"
#include "logging/station_log_line.h"

class calib_sequence;
class run_recorder;

// Turns the calibration sequence's steps and lines into run records: a run begins when the pair of
// meters is ready (the start step) and ends at the stop or a new search. How it ended is read from
// what the sequence did: its last line, the step that handed the run to the stop, its quit.
class calib_run_watch : public QObject {
    Q_OBJECT

public:
    calib_run_watch(calib_sequence* seq, run_recorder* recorder, QObject* parent = nullptr);

public slots:
    void slot_port_lost();

private:
    void on_step_started(int step);
    void on_step_finished(int step, step_outcome outcome, int next);
    void on_line(const station_log_line& line);
    void on_quit(const QString& message);
    void end_run();
    QString reason_at(int index) const;

    calib_sequence* seq;
    run_recorder* rec;
    bool passed = false;
    bool lost = false;
    bool port_lost = false;
    int failed_index = -1;
    QString failed_line;
};
