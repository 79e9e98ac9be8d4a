#pragma once

#include <QNetworkReply>
#include <QPointer>

// Owns a sent reply for the length of its wait: a coroutine destroyed while it waits (a stop) aborts the
// reply, and a finished one is let go.
class reply_guard {
public:
    explicit reply_guard(QNetworkReply* r) : reply(r) {}
    ~reply_guard() {
        if (reply) {
            if (!reply->isFinished()) {
                reply->abort();
            }
            reply->deleteLater();
        }
    }
    reply_guard(const reply_guard&) = delete;
    reply_guard& operator=(const reply_guard&) = delete;

    // The reply, null once it has gone.
    QNetworkReply* get() const { return reply.data(); }

private:
    QPointer<QNetworkReply> reply;
};
