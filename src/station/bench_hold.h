#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>

#include "async/step_task.h"

class clock_timer;
class run_scope;
class station_clock;

// The current circuit of a bench, shared by its positions. In series, opening one meter's relay
// interrupts the current of every meter and of the reference, so a relay test holds the bench: it
// begins only when no position measures or corrects, the relay tests run one at a time, and no position
// measures again until the relay test has ended and the current has settled. A waiting relay test goes
// before positions that ask to measure after it, so it is never starved. Isolated, every position has
// the circuit to itself and nothing waits.
class bench_hold : public QObject {
    Q_OBJECT

public:
    enum class use { measure, relay };

    // After a relay test the current is given this long before anyone measures again.
    static constexpr int kSettleMs = 500;

    bench_hold(bool series, station_clock* clock, int settle_ms = kSettleMs, QObject* parent = nullptr);

    bool is_series() const { return series; }

    // Until `position` may use the circuit so; it then holds it until leave(). A stop of the run
    // (the task destroyed) leaves the wait; leave() must still be called, as after a grant.
    step_task<void> enter(int position, use u, run_scope* scope);
    // Whatever the position holds or waits for is given up.
    void leave(int position);

    // Whether a position holds the circuit, and how.
    bool holds(int position, use u) const;
    // The spans (clock ms, from the relay test's grant to the end of its settling) in which the current
    // may have been interrupted.
    const QList<QPair<qint64, qint64>>& interruptions() const { return spans; }
    // Whether [from, to) overlaps one of them (one still going counts up to now).
    bool interrupted(qint64 from, qint64 to) const;

signals:
    // Something was given up or the settling ended: waiting positions look again.
    void signal_changed();

private:
    bool may(int position, use u) const;

    bool series = true;
    station_clock* clock = nullptr;
    int settle_ms = kSettleMs;
    clock_timer* settled = nullptr;
    qint64 settle_until = 0;
    QHash<int, use> holders;
    QList<int> relay_queue;
    QList<QPair<qint64, qint64>> spans;
    bool open_span = false;
};
