#pragma once

#include <QObject>

class station_clock;

// One run of a station's work, from a connection to its stop: the waits, sends and log lines of the
// run belong to it. Once it has ended, a wait of it no longer starts and the meter objects and the log
// path drop what the run still hands them.
class run_scope : public QObject {
    Q_OBJECT

public:
    // clock null: the real clock.
    explicit run_scope(station_clock* clock = nullptr, QObject* parent = nullptr);

    station_clock* clock() const { return time; }
    bool is_ended() const { return ended; }
    // Ends it for good; the first call emits signal_ended.
    void end();

signals:
    void signal_ended();

private:
    station_clock* time = nullptr;
    bool ended = false;
};
