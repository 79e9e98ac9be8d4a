#include "async/real_clock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

namespace {

// How early a long timer wakes before its deadline, at most.
constexpr int kLeadMs = 50;

class real_timer : public clock_timer {
public:
    explicit real_timer(QObject* parent) : clock_timer(parent) {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] { check(); });
    }

    void start(int ms) override {
        ms = qMax(0, ms);
        deadline = QDeadlineTimer(ms, Qt::PreciseTimer);
        // A long timer of the event loop ends later the longer it is: wake a little early and wait out
        // the short rest, which ends on time.
        timer.start(ms - qMin(ms / 10, kLeadMs));
    }
    void stop() override { timer.stop(); }
    bool is_active() const override { return timer.isActive(); }

private:
    void check() {
        const qint64 left_ns = deadline.remainingTimeNSecs();
        if (left_ns > 0) {
            // Woken early: wait out the rest, rounded up to a whole millisecond.
            timer.start(int((left_ns + 999999) / 1000000));
            return;
        }
        emit signal_due();
    }

    QTimer timer;
    QDeadlineTimer deadline;
};

}  // namespace

real_clock::real_clock(QObject* parent) : station_clock(parent) {
    since.start();
}

qint64 real_clock::now_ms() const {
    return since.elapsed();
}

clock_timer* real_clock::make_timer(QObject* parent) {
    return new real_timer(parent);
}

real_clock* real_clock::instance() {
    static QPointer<real_clock> clock;
    if (!clock) {
        clock = new real_clock(QCoreApplication::instance());
    }
    return clock;
}
