/*
 * Simulated time sits in `now`, which moves only in jump() and advance(). Timers enter and leave
 * the armed list through arm() and disarm(), and activity() then restarts or stops the quiet
 * countdown. When that runs out, jump() moves to the earliest due time and fire_due() empties the
 * list of due timers.
 */
#include "async/virtual_clock.h"

#include <QPointer>
#include <limits>

class virtual_timer : public clock_timer {
public:
    virtual_timer(virtual_clock* c, QObject* parent) : clock_timer(parent), clock(c) {}
    // The armed list holds plain pointers, so a timer must leave it before it goes.
    ~virtual_timer() override {
        if (clock) {
            clock->disarm(this);
        }
    }

    void start(int ms) override {
        if (!clock) {
            return;
        }
        due = clock->now_ms() + qMax(0, ms);
        clock->arm(this);
    }
    void stop() override {
        if (clock) {
            clock->disarm(this);
        }
    }
    bool is_active() const override { return active; }

    QPointer<virtual_clock> clock;
    qint64 due = 0;
    quint64 sequence = 0;
    bool active = false;

    void fire() { emit signal_due(); }
};

virtual_clock::virtual_clock(QObject* parent) : station_clock(parent) {
    quiet.setSingleShot(true);
    quiet.setInterval(25);
    connect(&quiet, &QTimer::timeout, this, &virtual_clock::jump);
    due_now.setSingleShot(true);
    due_now.setInterval(0);
    connect(&due_now, &QTimer::timeout, this, &virtual_clock::fire_due);
}

virtual_clock::~virtual_clock() {
    // Timers may outlive the clock; they then report inactive.
    for (virtual_timer* t : qAsConst(armed)) {
        t->active = false;
    }
}

clock_timer* virtual_clock::make_timer(QObject* parent) {
    return new virtual_timer(this, parent);
}

void virtual_clock::hold() {
    ++holds;
    quiet.stop();
}

void virtual_clock::release() {
    if (holds > 0) {
        --holds;
    }
    activity();
}

void virtual_clock::set_quiet_ms(int ms) {
    quiet.setInterval(qMax(1, ms));
}

void virtual_clock::set_manual(bool on) {
    manual = on;
    if (manual) {
        quiet.stop();
    } else {
        activity();
    }
}

void virtual_clock::arm(virtual_timer* t) {
    // A restarted timer keeps its one list entry but takes a new sequence number, so it fires
    // after others due at the same time.
    t->sequence = ++arm_sequence;
    if (!t->active) {
        t->active = true;
        armed.append(t);
    }
    // Fires from the event loop, not inside start(), and even while the clock is held or manual.
    if (t->due <= now) {
        due_now.start();
    }
    activity();
}

void virtual_clock::disarm(virtual_timer* t) {
    if (t->active) {
        t->active = false;
        armed.removeOne(t);
        activity();
    }
}

void virtual_clock::activity() {
    if (!manual && holds == 0 && !armed.isEmpty()) {
        quiet.start();
    } else {
        quiet.stop();
    }
}

qint64 virtual_clock::next_due_ms() const {
    const virtual_timer* t = earliest();
    return t ? t->due : -1;
}

virtual_timer* virtual_clock::earliest() const {
    virtual_timer* first = nullptr;
    for (virtual_timer* t : armed) {
        if (!first || t->due < first->due || (t->due == first->due && t->sequence < first->sequence)) {
            first = t;
        }
    }
    return first;
}

void virtual_clock::fire_due() {
    // One at a time: a handler may stop or arm others.
    for (;;) {
        virtual_timer* t = earliest();
        if (!t || t->due > now) {
            break;
        }
        // Off the list before firing, so the handler can start it again; t is not touched
        // afterwards.
        t->active = false;
        armed.removeOne(t);
        t->fire();
    }
    activity();
}

void virtual_clock::jump() {
    if (manual || holds > 0) {
        return;
    }
    virtual_timer* t = earliest();
    if (!t) {
        return;
    }
    if (t->due > now) {
        now = t->due;
    }
    fire_due();
}

// With now at 0 and timers due at 10 and 30, advance(20) fires the first at 10 and ends at 20. A 5
// ms timer its handler arms fires too, at 15.
void virtual_clock::advance(qint64 ms) {
    const qint64 until = now + qMax<qint64>(0, ms);
    for (;;) {
        virtual_timer* t = earliest();
        if (!t || t->due > until) {
            break;
        }
        now = qMax(now, t->due);
        fire_due();
    }
    now = until;
    activity();
}
