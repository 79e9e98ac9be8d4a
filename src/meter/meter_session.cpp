/*
 * Keeps a one-way ended flag and lets callers wait in a nested event loop that ending the session
 * cuts short.
 */
#include "meter/meter_session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

meter_session::meter_session(QObject* parent) : QObject(parent) {}

void meter_session::end() {
    if (ended) {
        return;
    }
    // Set before the signal, so slots already see an ended session and a nested end() returns at
    // once.
    ended = true;
    emit signal_ended();
}

bool meter_session::pause(int ms) {
    if (ended) {
        return false;
    }
    if (!QCoreApplication::instance() || QCoreApplication::closingDown()) {
        end();
        return false;
    }
    const QPointer<meter_session> alive(this);
    QEventLoop loop;
    bool timed_out = false;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    connect(this, &meter_session::signal_ended, &loop, &QEventLoop::quit);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
    // Work run by the nested loop may have deleted the session, so no member is touched before
    // this test.
    if (!alive) {
        return false;
    }
    // Anything else that ended the loop is the application quitting.
    if (!timed_out) {
        end();
    }
    // The session can end in the same loop run as the timeout; the flag then outweighs the
    // timeout.
    return !ended;
}
