/*
 * A single coroutine, started by the constructor, sends the queued texts in order; post wakes it
 * by signal when the queue was empty, and the refused flag stops both for good.
 */
#include "inspection/otc_log_queue.h"

#include "async/wait_for_event.h"
#include "server/web_nam.h"

otc_log_queue::otc_log_queue(web_nam* server_, QObject* parent) : QObject(parent), server(server_) {
    poster = send_all();
    poster.start([](void*) {}, nullptr);
}

otc_log_queue::~otc_log_queue() {
    // Abandons a copy in flight while the members it uses are still here.
    poster.reset();
}

void otc_log_queue::post(quint32 modem, const QString& text) {
    if (refused) {
        return;
    }
    queue.append({modem, text});
    emit signal_queued();
}

step_task<void> otc_log_queue::send_all() {
    for (;;) {
        while (queue.isEmpty()) {
            // No time-out: the clock only carries the wake-up.
            co_await wait_for_event(static_cast<station_clock*>(nullptr), -1,
                                    [this](QObject* context, const wait_for_event::wake_fn& wake) {
                                        connect(this, &otc_log_queue::signal_queued, context, wake);
                                    });
        }
        // The entry stays at the head while it is in flight, so pending counts it. Meanwhile post
        // only appends, so removeFirst takes away this same entry.
        const copy next = queue.first();
        bool taken = false;
        if (server) {
            taken = co_await server->add_calib_log(next.modem, next.text);
        }
        if (!taken) {
            // Set before the signal, so a post made by its receiver is already ignored.
            refused = true;
            queue.clear();
            emit signal_refused();
            continue;
        }
        queue.removeFirst();
        if (queue.isEmpty()) {
            emit signal_drained();
        }
    }
}
