/*
 * Owns the thread and passes calls to the forwarder as queued invocations; states come back by
 * signal and are kept as a copy for state().
 */
#include "line_db/line_db_link.h"

#include <QMetaObject>

line_db_link::line_db_link(const line_db_forwarder::options& o, QObject* parent)
    : QObject(parent), forwarder(new line_db_forwarder(o)) {
    thread.setObjectName(QStringLiteral("line_db"));
    // Possible only because the forwarder has no parent.
    forwarder->moveToThread(&thread);
    connect(&thread, &QThread::finished, forwarder, &QObject::deleteLater);
    connect(forwarder, &line_db_forwarder::signal_state, this, [this](const line_db_state& s) {
        last = s;
        emit signal_state(s);
    });
}

line_db_link::~line_db_link() {
    if (thread.isRunning()) {
        // Blocks until timer and connections are closed in their own thread; quit() must come
        // after, while the event loop still serves the call.
        QMetaObject::invokeMethod(forwarder, &line_db_forwarder::slot_stop, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    } else {
        delete forwarder;
    }
}

void line_db_link::start() {
    if (thread.isRunning()) {
        return;
    }
    thread.start();
    QMetaObject::invokeMethod(forwarder, &line_db_forwarder::slot_start, Qt::QueuedConnection);
}

void line_db_link::slot_run_ended() {
    QMetaObject::invokeMethod(forwarder, &line_db_forwarder::slot_wake, Qt::QueuedConnection);
}
