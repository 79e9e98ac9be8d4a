/*
 * Runs an httplib TLS server on its own thread and answers each request from a table keyed by
 * method and path. handle records the request and copies its answer under the mutex, then lets the
 * mutex go before building the reply, so a test can read or change the table meanwhile. Delays and
 * stalls both wait in pause, which release() ends by setting a flag and waking all waiters. That
 * flag stays set until clear(), so later delays end at once too.
 */
#include "https_test_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "test_certificates.h"

namespace {

QByteArray bytes(const std::string& s) {
    return QByteArray(s.data(), static_cast<int>(s.size()));
}
std::string text(const QByteArray& b) {
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// Returns the first match in list order. An absent name and an empty value look the same here;
// has_header tells them apart for headers.
QByteArray find(const https_test_server::fields& list, const QByteArray& name, bool case_blind) {
    for (const auto& f : list) {
        if (case_blind ? f.first.compare(name, Qt::CaseInsensitive) == 0 : f.first == name) {
            return f.second;
        }
    }
    return QByteArray();
}

}  // namespace

struct https_test_server::state {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = -1;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    std::map<std::pair<QByteArray, QByteArray>, response> responses;
    QList<request> received;

    // Waits up to ms or until release(); true when released.
    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        // The flag is checked before waiting and after each wake-up, so an earlier release()
        // returns true at once and a spurious wake-up does not end the wait.
        return wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return released; });
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        request r;
        r.method = bytes(req.method);
        r.path = bytes(req.path);
        r.target = bytes(req.target);
        r.body = bytes(req.body);
        for (const auto& h : req.headers) {
            r.headers << qMakePair(bytes(h.first), bytes(h.second));
        }
        for (const auto& p : req.params) {
            r.params << qMakePair(bytes(p.first), bytes(p.second));
        }
        response answer;
        answer.status = 404;
        answer.content_type = "text/plain";
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Recorded before any delay, so requests() shows a request whose client is still
            // waiting.
            received << r;
            const auto it = responses.find({r.method, r.path});
            if (it != responses.end()) {
                // A copy, so a set_response or clear during the delay does not change this answer.
                answer = it->second;
            }
        }
        if (answer.delay_ms > 0) {
            pause(answer.delay_ms);
        }
        res.status = answer.status;
        for (const auto& h : answer.headers) {
            res.set_header(text(h.first).c_str(), text(h.second));
        }
        if (!answer.stall) {
            res.set_content(text(answer.body), text(answer.content_type).c_str());
            return;
        }
        const std::string first = text(answer.body.left(answer.body.size() / 2));
        // The provider runs after handle has returned, so it holds its own copy of first; this
        // stays valid because the destructor joins the server thread before the state goes.
        res.set_chunked_content_provider(text(answer.content_type).c_str(),
                                         [this, first](size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0 && !first.empty()) {
                                                 sink.write(first.data(), first.size());
                                             }
                                             // A client that went away is not seen here, so the
                                             // stall ends on release() or after a while.
                                             for (int i = 0; i < 200 && !pause(50); ++i) {
                                             }
                                             // Reached after 200 pauses of 50 ms, about 10
                                             // seconds, or as soon as pause reports a release.
                                             return false;  // drops the connection
                                         });
    }
};

bool https_test_server::request::has_header(const QByteArray& name) const {
    for (const auto& f : headers) {
        if (f.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QByteArray https_test_server::request::header(const QByteArray& name) const {
    return find(headers, name, true);
}

QByteArray https_test_server::request::param(const QByteArray& name) const {
    // Parameter names must match exactly, case included, unlike header names.
    return find(params, name, false);
}

https_test_server::https_test_server(const test_certificates& certs) : d(new state) {
    // TLS writes to a client that has gone would otherwise end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Without valid certificates no server is made: is_running() stays false and port() stays -1.
    if (!certs.is_valid()) {
        return;
    }
    d->server.reset(new httplib::SSLServer(certs.server_cert_file().toLocal8Bit().constData(),
                                           certs.server_key_file().toLocal8Bit().constData()));
    if (!d->server->is_valid()) {
        return;
    }
    state* s = d.get();
    const auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
    // The pattern matches every path, so the response table alone decides what is answered.
    d->server->Get(".*", handler);
    d->server->Post(".*", handler);
    // Like the stand-in: a reply's headers and body leave at once, so no exchange waits on the client's
    // delayed ACK.
    d->server->set_tcp_nodelay(true);
    d->port = d->server->bind_to_any_port("127.0.0.1");
    if (d->port <= 0) {
        return;
    }
    d->thread = std::thread([s] { s->server->listen_after_bind(); });
    // stop() does nothing until the listener runs: a server stopped before that would listen for ever and
    // its destructor would never join. Hand it back only once it can be stopped.
    for (int i = 0; i < 5000 && !d->server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

https_test_server::~https_test_server() {
    // Comes first so that handlers in a delay or stall return; otherwise the join below would have
    // to wait them out.
    release();
    if (d->server) {
        d->server->stop();
    }
    if (d->thread.joinable()) {
        d->thread.join();
    }
}

bool https_test_server::is_running() const {
    return d->thread.joinable();
}

int https_test_server::port() const {
    return d->port;
}

QString https_test_server::base_url() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(d->port);
}

void https_test_server::set_response(const QByteArray& method, const QByteArray& path, const response& r) {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->responses[{method, path}] = r;
}

void https_test_server::clear() {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->responses.clear();
    d->received.clear();
    // Makes delays and stalls wait again after an earlier release().
    d->released = false;
}

QList<https_test_server::request> https_test_server::requests() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->received;
}

void https_test_server::release() {
    {
        // Set under the mutex so that a pause between its check and its wait cannot miss the
        // change. The notice follows after unlocking, since woken threads need the mutex.
        std::lock_guard<std::mutex> lock(d->mutex);
        d->released = true;
    }
    d->wake.notify_all();
}
