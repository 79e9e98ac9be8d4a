#pragma once

#include <QObject>
#include <QtGlobal>

class clock_timer;

// Where the station's time comes from. The station runs on real, precise timers; tests put a virtual
// clock in its place that jumps to the next due timer, so that a whole run over the virtual meters
// takes a fraction of its real time and a pause can be checked to the millisecond.
class station_clock : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Milliseconds on a monotonic scale; only differences mean anything.
    virtual qint64 now_ms() const = 0;
    // A stopped one-shot timer of this clock, owned by parent.
    virtual clock_timer* make_timer(QObject* parent) = 0;

    // While held (real I/O in flight whose answer real time governs, such as a server request), a
    // virtual clock does not jump; a real clock ignores it. Calls nest.
    virtual void hold() {}
    virtual void release() {}
};

// A one-shot timer of a station clock: signal_due comes no earlier than the interval after start().
class clock_timer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Starts (or restarts) for ms milliseconds; 0 or less is due on the next turn of the event loop.
    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    virtual bool is_active() const = 0;

signals:
    void signal_due();
};

// Holds a clock for the length of a scope.
class clock_hold {
public:
    explicit clock_hold(station_clock* c) : clock(c) {
        if (clock) {
            clock->hold();
        }
    }
    ~clock_hold() {
        if (clock) {
            clock->release();
        }
    }
    clock_hold(const clock_hold&) = delete;
    clock_hold& operator=(const clock_hold&) = delete;

private:
    station_clock* clock;
};
