#pragma once

#include <QList>
#include <QTimer>

#include "async/station_clock.h"

class virtual_timer;

// A clock for tests. Time stands still while anything happens; once nothing has armed, stopped or fired
// a timer for quiet_ms of real time and nothing holds the clock, it jumps to the earliest due timer and
// fires it. Replies of virtual meters come within that quiet time, so a wait with a reply ends by the
// reply, and a pause or a time-out takes no real time at all. advance() moves it by hand.
class virtual_clock : public station_clock {
    Q_OBJECT

public:
    explicit virtual_clock(QObject* parent = nullptr);
    ~virtual_clock() override;

    qint64 now_ms() const override { return now; }
    clock_timer* make_timer(QObject* parent) override;
    void hold() override;
    void release() override;

    // Real time without activity before a jump (default 25 ms; sanitizer builds may want more).
    void set_quiet_ms(int ms);
    // Stops jumping by itself: only advance() moves the clock.
    void set_manual(bool on);
    // Moves the clock ms forward, firing every timer due on the way in order.
    void advance(qint64 ms);
    // Timers armed and not yet due.
    int armed_count() const { return int(armed.size()); }
    // When the armed timer due first is due; -1 with none armed.
    qint64 next_due_ms() const;

private:
    friend class virtual_timer;
    void arm(virtual_timer* t);
    void disarm(virtual_timer* t);
    void activity();
    void fire_due();
    void jump();
    // The armed timer due first (the earliest armed among equals); null when none.
    virtual_timer* earliest() const;

    qint64 now = 0;
    quint64 arm_sequence = 0;
    int holds = 0;
    bool manual = false;
    QList<virtual_timer*> armed;
    QTimer quiet;
    QTimer due_now;
};
