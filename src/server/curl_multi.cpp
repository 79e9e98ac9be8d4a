/*
 * Drives curl transfers from Qt events. A socket notifier or the timer enters curl through act();
 * while curl runs, it calls on_socket() and on_timer(), which adjust the watches and the timer.
 * Once curl has returned, deliver() passes progress and results to the replies. The flag acting
 * and the count transfers decide when the multi handle may be torn down and rebuilt, which is how
 * kept connections are closed.
 */
#include "server/curl_multi.h"

#include <QSocketNotifier>
#include <QTimer>
#include <utility>

#include "server/curl_reply.h"

// The notifiers of one socket curl asked us to watch.
struct curl_multi::watch {
    curl_socket_t fd = CURL_SOCKET_BAD;
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
};

namespace {

// A notifier may be the one whose signal is being handled: it is switched off now and goes later.
void retire(QSocketNotifier* n) {
    if (n) {
        n->setEnabled(false);
        n->deleteLater();
    }
}

}  // namespace

curl_multi::curl_multi(QObject* parent) : QObject(parent), timer(new QTimer(this)) {
    timer->setSingleShot(true);
    // CURL_SOCKET_TIMEOUT tells curl that its timer ran out, as opposed to an event on a socket.
    connect(timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    create_handle();
}

curl_multi::~curl_multi() {
    destroy_handle();
}

void curl_multi::create_handle() {
    multi = curl_multi_init();
    if (!multi) {
        return;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &curl_multi::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &curl_multi::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

void curl_multi::destroy_handle() {
    if (multi) {
        // Closing the kept connections may still call on_socket, which needs the watches.
        curl_multi_cleanup(multi);
        multi = nullptr;
    }
    for (watch* w : std::as_const(watches)) {
        retire(w->read);
        retire(w->write);
        delete w;
    }
    watches.clear();
    timer->stop();
}

bool curl_multi::add(curl_reply* reply, CURL* easy) {
    if (!multi) {
        return false;
    }
    // deliver() finds the reply again through this pointer, since curl reports only the easy
    // handle.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reply);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, drop_pending ? 1L : 0L);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        return false;
    }
    ++transfers;
    return true;
}

void curl_multi::remove(CURL* easy) {
    if (multi && curl_multi_remove_handle(multi, easy) == CURLM_OK && transfers > 0) {
        --transfers;
    }
    // The last transfer to leave carries out a pending drop. While curl is running the handle must
    // stay, so deliver() does it afterwards.
    if (drop_pending && transfers == 0 && !acting) {
        drop_pending = false;
        destroy_handle();
        create_handle();
    }
}

// Keeps a reply in the list once: twenty header lines read in one go still give one
// deliver_progress() call from the list.
void curl_multi::touched(curl_reply* reply) {
    for (const auto& p : std::as_const(pending)) {
        if (p == reply) {
            return;
        }
    }
    pending.append(reply);
}

void curl_multi::drop_connections() {
    if (transfers == 0 && !acting) {
        destroy_handle();
        create_handle();
    } else {
        drop_pending = true;
    }
}

int curl_multi::on_socket(CURL*, curl_socket_t s, int what, void* self, void* socket_data) {
    auto* m = static_cast<curl_multi*>(self);
    auto* w = static_cast<watch*>(socket_data);
    if (what == CURL_POLL_REMOVE) {
        if (w) {
            retire(w->read);
            retire(w->write);
            m->watches.removeOne(w);
            delete w;
        }
        return 0;
    }
    if (!w) {
        w = new watch;
        w->fd = s;
        m->watches.append(w);
        // Makes curl pass w as socket_data in later calls for this socket; without it each change
        // would create another watch.
        curl_multi_assign(m->multi, s, w);
    }
    m->update_watch(s, what, w);
    return 0;
}

// A negative time-out means curl wants no timer. The cap of 24 hours, 86,400,000 ms, keeps the
// cast to int in range.
int curl_multi::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* m = static_cast<curl_multi*>(self);
    if (timeout_ms < 0) {
        m->timer->stop();
    } else {
        // curl must not be called back from inside its own callback: a zero time-out runs on the next
        // turn of the event loop.
        m->timer->start(static_cast<int>(qMin<long>(timeout_ms, 24L * 3600 * 1000)));
    }
    return 0;
}

// Notifiers are made when first needed and then only switched: a change from CURL_POLL_IN to
// CURL_POLL_OUT disables the read notifier and enables the write one.
void curl_multi::update_watch(curl_socket_t s, int what, watch* w) {
    const bool want_read = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool want_write = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (want_read && !w->read) {
        w->read = new QSocketNotifier(s, QSocketNotifier::Read, this);
        // The lambda holds the descriptor and not w, which on_socket() may delete during act().
        connect(w->read, &QSocketNotifier::activated, this, [this, s] { act(s, CURL_CSELECT_IN); });
    }
    if (want_write && !w->write) {
        w->write = new QSocketNotifier(s, QSocketNotifier::Write, this);
        connect(w->write, &QSocketNotifier::activated, this, [this, s] { act(s, CURL_CSELECT_OUT); });
    }
    if (w->read) {
        w->read->setEnabled(want_read);
    }
    if (w->write) {
        w->write->setEnabled(want_write);
    }
}

void curl_multi::act(curl_socket_t s, int events) {
    if (!multi || acting) {
        return;
    }
    acting = true;
    curl_multi_socket_action(multi, s, events, &running);
    // Cleared before deliver(), so that a slot called from there may end transfers or drop
    // connections at once.
    acting = false;
    deliver();
}

void curl_multi::deliver() {
    // Collected first: a reply told of its end may start or end other transfers.
    QList<QPair<QPointer<curl_reply>, CURLcode>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        char* owner = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
        // The result is copied because msg does not outlive the removal of its easy handle.
        done.append({QPointer<curl_reply>(reinterpret_cast<curl_reply*>(owner)), msg->data.result});
    }
    // Progress recorded while slots run goes into the emptied list, so the loop below walks a list
    // that does not change.
    const QList<QPointer<curl_reply>> moved = std::exchange(pending, {});
    for (const auto& r : moved) {
        if (r) {
            r->deliver_progress();
        }
    }
    for (const auto& [r, code] : done) {
        if (r) {
            r->deliver_done(code);
        }
    }
    // Catches a drop that had to wait because curl was running.
    if (drop_pending && transfers == 0) {
        drop_pending = false;
        destroy_handle();
        create_handle();
    }
}
