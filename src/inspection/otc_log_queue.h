#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "async/step_task.h"

class web_nam;

// The server copies of the inspection's log lines, in the order they were logged. One coroutine posts
// them one after another without holding up the sequence; the first copy the server does not take (or
// that finds no server) is reported once, and from then on nothing more is posted.
class otc_log_queue : public QObject {
    Q_OBJECT

public:
    // server null: every copy counts as refused.
    explicit otc_log_queue(web_nam* server, QObject* parent = nullptr);
    ~otc_log_queue() override;

    // Queues one copy; it goes out when every copy before it has been taken.
    void post(quint32 modem, const QString& text);
    // Copies not yet taken, the one in flight included.
    int pending() const { return int(queue.size()); }
    bool is_refused() const { return refused; }

signals:
    // The server did not take a copy; the queue is dropped and nothing more is posted.
    void signal_refused();
    // The server has taken every copy queued.
    void signal_drained();
    // A copy has been queued (wakes the poster).
    void signal_queued();

private:
    struct copy {
        quint32 modem = 0;
        QString text;
    };

    // Runs for the life of the queue.
    step_task<void> send_all();

    QPointer<web_nam> server;
    QList<copy> queue;
    bool refused = false;
    step_task<void> poster;
};
