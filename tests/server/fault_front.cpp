/*
 * Accepts TLS connections on loopback, reads one HTTP request from each, and answers with either
 * the reply of the server behind or a deliberately damaged one. One thread polls the listening
 * socket and gives each accepted connection a worker, which runs the handshake, read_request,
 * answer and the close in that order. answer asks take_fault what to play, fetches a reply through
 * pass_on when needed, and writes the bytes itself, so it controls every length and cut. The mutex
 * guards the fault table, counters, path list, open descriptors and, while the acceptor runs, the
 * worker list; the stop flag and drip delay are atomics read without it.
 */
#include "fault_front.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

std::string text(const QByteArray& b) {
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// Far past the largest reply the station reads, as decoded.
constexpr qint64 kHugeBytes = qint64{80} * 1024 * 1024;

// kHugeBytes of JSON-looking text, gzip-compressed: a few tens of kilobytes on the wire.
const QByteArray& gzip_bomb_body() {
    // Built on the first call; concurrent first callers wait until the static is ready, and later
    // calls return the same bytes.
    static const QByteArray body = [] {
        z_stream z{};
        QByteArray out;
        // Adding 16 to MAX_WBITS selects the gzip wrapper instead of zlib's, to match the
        // Content-Encoding sent with it. The body stays empty when zlib cannot start.
        if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            return out;
        }
        // One MiB of spaces is fed 80 times, so the 80 MiB input never exists in memory as a
        // whole.
        const QByteArray chunk(1 << 20, ' ');
        char buffer[1 << 16];
        for (qint64 left = kHugeBytes; left > 0;) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.constData()));
            z.avail_in = static_cast<uInt>(chunk.size());
            left -= chunk.size();
            // left is already reduced here, so it is 0 on the 80th chunk; only then is the stream
            // finished and its gzip trailer written.
            const int flush = left > 0 ? Z_NO_FLUSH : Z_FINISH;
            // A completely filled buffer may mean more output is pending, so deflate runs again
            // until it leaves room; only then may next_in move to the next chunk.
            do {
                z.next_out = reinterpret_cast<Bytef*>(buffer);
                z.avail_out = sizeof buffer;
                deflate(&z, flush);
                out.append(buffer, static_cast<int>(sizeof buffer - z.avail_out));
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        return out;
    }();
    return body;
}

}  // namespace

struct fault_front::state {
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    int port = -1;
    int upstream_port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> drip_ms{50};
    std::thread acceptor;
    mutable std::mutex mutex;
    struct plan {
        fault f = fault::none;
        // Requests still to be faulted: a positive count runs down to 0, which turns the fault
        // off, and a negative one never changes.
        int times = -1;
        bool pass_on = true;
    };
    std::map<QByteArray, plan> faults;
    std::map<QByteArray, int> faulted;
    QList<QByteArray> paths;
    std::set<int> open_fds;
    // A finished worker stays here until the destructor joins it.
    std::list<std::thread> workers;

    struct request {
        QByteArray method;
        QByteArray target;
        QByteArray path;
        httplib::Headers headers;
        QByteArray body;
    };

    // Writes all of bytes; false when the peer has gone or the front stops.
    bool write_all(SSL* ssl, const char* data, qint64 size) {
        // SSL_write takes an int length, so each write is capped at 65536 bytes; this also lets
        // the loop look at stopping between the pieces of a large body.
        while (size > 0 && !stopping) {
            const int n = SSL_write(ssl, data, static_cast<int>(qMin<qint64>(size, 1 << 16)));
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= n;
        }
        return size == 0;
    }
    bool write_all(SSL* ssl, const QByteArray& bytes) {
        return write_all(ssl, bytes.constData(), bytes.size());
    }

    // Sends each byte in an SSL_write of its own; accept_loop sets TCP_NODELAY so that the kernel
    // does not gather them into larger segments.
    bool drip(SSL* ssl, const QByteArray& bytes) {
        for (int i = 0; i < bytes.size(); ++i) {
            if (!write_all(ssl, bytes.constData() + i, 1)) {
                return false;
            }
            // Sleeping in 10 ms steps lets a stop, or a new drip_ms, take effect within the
            // current pause. The delay rounds up: 25 gives three steps, and 0 gives none.
            for (int waited = 0; waited < drip_ms && !stopping; waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return true;
    }

    // One request from the connection; false at its end or on a fault in the request.
    static bool read_request(SSL* ssl, request* out) {
        QByteArray in;
        char buffer[4096];
        int end = -1;
        // The blank line may arrive split over several reads, so the gathered bytes are searched
        // again after each one.
        while ((end = in.indexOf("\r\n\r\n")) < 0) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0 || in.size() > (1 << 20)) {
                return false;
            }
            in.append(buffer, n);
        }
        const QList<QByteArray> lines = in.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() < 2) {
            return false;
        }
        out->method = first.at(0);
        out->target = first.at(1);
        const int query = out->target.indexOf('?');
        // Faults are looked up by this path, so /a?x=1 and /a share a plan, while target keeps the
        // query for the server behind.
        out->path = query < 0 ? out->target : out->target.left(query);
        // Stays 0 when Content-Length is absent or not a number, and then nothing more is read for
        // the body.
        qint64 length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0) {
                continue;
            }
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                length = value.toLongLong();
            }
            out->headers.emplace(text(name), text(value));
        }
        // end is the index of the first \r, so 4 skips the blank line. Body bytes that came along
        // with the head count towards length: with 10 announced and 4 here, the loop waits for 6
        // more.
        out->body = in.mid(end + 4);
        while (out->body.size() < length) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            out->body.append(buffer, n);
        }
        return true;
    }

    // The reply of the server behind, as status line and fields without their framing, and body.
    void pass_on(const request& r, int* status, QByteArray* fields, QByteArray* body) const {
        httplib::SSLClient client("127.0.0.1", upstream_port);
        client.enable_server_certificate_verification(false);
        client.set_read_timeout(20, 0);
        httplib::Headers headers;
        std::string type = "application/octet-stream";
        // Host, Content-Length and Connection belong to the hop from the station, and the client
        // library writes its own. Content-Type is taken out because Post gets it as an argument.
        for (const auto& [name, value] : r.headers) {
            const QByteArray n = QByteArray::fromStdString(name).toLower();
            if (n == "content-type") {
                type = value;
            } else if (n != "host" && n != "content-length" && n != "connection" && n != "accept-encoding" &&
                       n != "expect") {
                headers.emplace(name, value);
            }
        }
        const httplib::Result res = r.method == "POST"
                                        ? client.Post(text(r.target), headers, text(r.body), type)
                                        : client.Get(text(r.target), headers);
        // No reply at all, such as a refused connection or a read that passes 20 seconds, reaches
        // the station as a 502 with an empty body.
        if (!res) {
            *status = 502;
            fields->clear();
            body->clear();
            return;
        }
        *status = res->status;
        fields->clear();
        // answer writes the framing anew: a copied Content-Length would clash with the false one
        // that a cut needs, and gzip_bomb adds its own Content-Encoding.
        for (const auto& [name, value] : res->headers) {
            const QByteArray n = QByteArray::fromStdString(name).toLower();
            if (n != "content-length" && n != "transfer-encoding" && n != "connection" && n != "keep-alive" &&
                n != "content-encoding") {
                *fields += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
            }
        }
        *body = QByteArray::fromStdString(res->body);
    }

    // Records the request and uses up one turn of the path's plan under a single lock, so two
    // workers cannot both take the last one. With times at 2, two requests are faulted and leave
    // 0; the third gets a default plan, which means no fault.
    plan take_fault(const QByteArray& path) {
        std::lock_guard<std::mutex> lock(mutex);
        paths << path;
        const auto it = faults.find(path);
        if (it == faults.end() || it->second.f == fault::none || it->second.times == 0) {
            return plan{};
        }
        if (it->second.times > 0) {
            --it->second.times;
        }
        ++faulted[path];
        return it->second;
    }

    // fields and more must end each of their lines with \r\n, since the next part is joined on
    // directly.
    static QByteArray head(int status, const QByteArray& fields, const QByteArray& more) {
        return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Status") + "\r\n" +
               fields + more + "Connection: close\r\n\r\n";
    }

    void answer(SSL* ssl, const request& r) {
        const plan p = take_fault(r.path);
        const fault f = p.f;
        // Decided before pass_on, so the server behind is not asked even when the plan says to
        // pass on. A client that follows the Location meets the same path's plan again.
        if (f == fault::redirect) {
            write_all(ssl, head(302, "Location: " + r.path + "\r\n", "Content-Length: 0\r\n"));
            return;
        }
        int status = 200;
        QByteArray fields = "Content-Type: application/json\r\n";
        QByteArray body = R"({"data":{}})";
        // With pass_on false, a faulted request keeps the canned reply set just above.
        if (f == fault::none || p.pass_on) {
            pass_on(r, &status, &fields, &body);
        }
        const QByteArray length = "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        switch (f) {
            case fault::none:
            case fault::redirect:
                write_all(ssl, head(status, fields, length) + body);
                return;
            case fault::cut_valid:
                // The canned 11-byte body is announced as 1011 bytes. What arrives is whole, so
                // only the length shows that the reply was cut.
                write_all(ssl, head(status, fields,
                                    "Content-Length: " + QByteArray::number(body.size() + 1000) + "\r\n") +
                                   body);
                return;
            case fault::cut_broken:
                // Half is rounded down: 5 of the canned 11 bytes are sent under a length of 11.
                write_all(ssl, head(status, fields, length) + body.left(body.size() / 2));
                return;
            case fault::drip_body:
                if (write_all(ssl, head(status, fields, length))) {
                    drip(ssl, body);
                }
                return;
            case fault::drip_head:
                // Here the status line is slow too: a 100-byte head and an 11-byte body at 50 ms a
                // byte take at least 5.5 seconds.
                drip(ssl, head(status, fields, length) + body);
                return;
            case fault::oversized: {
                // The status and fields in hand are kept, but filler replaces the body.
                if (!write_all(ssl, head(status, fields,
                                         "Content-Length: " + QByteArray::number(kHugeBytes) + "\r\n"))) {
                    return;
                }
                const QByteArray chunk(1 << 16, ' ');
                // The full size is 1280 writes of 64 KiB; a station that closes earlier makes
                // write_all fail, which ends the loop.
                for (qint64 sent = 0; sent < kHugeBytes && write_all(ssl, chunk); sent += chunk.size()) {
                }
                return;
            }
            case fault::gzip_bomb: {
                // Content-Length counts the compressed bytes, so the reply is complete on the wire
                // and its size shows only on decoding.
                const QByteArray& bomb = gzip_bomb_body();
                write_all(ssl, head(status, fields,
                                    "Content-Encoding: gzip\r\nContent-Length: " +
                                        QByteArray::number(bomb.size()) + "\r\n") +
                                   bomb);
                return;
            }
        }
    }

    // Owns fd until the close at the end. A failed handshake or an unreadable request gets no HTTP
    // reply but still goes through the cleanup.
    void serve(int fd) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            request r;
            if (read_request(ssl, &r)) {
                answer(ssl, r);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        {
            // fd leaves the set before it is closed. The other way round, the system could reuse
            // the number and the destructor would shut down a stranger's descriptor.
            std::lock_guard<std::mutex> lock(mutex);
            open_fds.erase(fd);
        }
        ::close(fd);
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            // The 50 ms limit makes the loop look at stopping regularly even when no one connects,
            // so the destructor can join this thread.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(mutex);
            // Listed before its worker starts; added afterwards, a quick worker could have erased
            // nothing and left a closed descriptor in the set.
            open_fds.insert(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

fault_front::fault_front(const QString& cert_file, const QString& key_file, int upstream_port)
    : d(new state) {
    // Writes to a station that has gone would otherwise end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    d->upstream_port = upstream_port;
    d->ctx = SSL_CTX_new(TLS_server_method());
    if (!d->ctx || SSL_CTX_use_certificate_chain_file(d->ctx, cert_file.toLocal8Bit().constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(d->ctx, key_file.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1) {
        return;
    }
    d->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the system for a free one; getsockname then reads back the
    // number chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (d->listen_fd < 0 ||
        ::bind(d->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(d->listen_fd, 16) != 0 ||
        ::getsockname(d->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    d->port = ntohs(address.sin_port);
    // The thread uses this plain pointer, which stays valid because the destructor joins the
    // thread before d is released.
    state* s = d.get();
    d->acceptor = std::thread([s] { s->accept_loop(); });
}

// The order matters: joining the acceptor first means no worker can be added, the shutdowns then
// wake blocked workers, and the TLS context goes last because workers use it.
fault_front::~fault_front() {
    d->stopping = true;
    if (d->acceptor.joinable()) {
        d->acceptor.join();
    }
    {
        // A worker waiting for a request that never comes wakes with its socket shut.
        std::lock_guard<std::mutex> lock(d->mutex);
        for (const int fd : d->open_fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Joined with the mutex free, since each worker needs it to erase its descriptor; holding it
    // here would deadlock.
    for (std::thread& t : d->workers) {
        t.join();
    }
    if (d->listen_fd >= 0) {
        ::close(d->listen_fd);
    }
    if (d->ctx) {
        SSL_CTX_free(d->ctx);
    }
}

bool fault_front::is_running() const {
    // False when the constructor returned early, on a bad certificate, key or socket.
    return d->acceptor.joinable();
}

int fault_front::port() const {
    return d->port;
}

QString fault_front::base_url() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(d->port);
}

void fault_front::set_fault(const QByteArray& path, fault f, int times, bool pass_on) {
    if (f == fault::gzip_bomb) {
        // Made before the request comes: its making must not count against the station's deadline.
        gzip_bomb_body();
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    // Replaces any earlier plan and its remaining count, but leaves the faulted total of the path
    // as it is.
    d->faults[path] = {f, times, pass_on};
}

void fault_front::set_drip_ms(int ms) {
    d->drip_ms = ms;
}

int fault_front::faulted(const QByteArray& path) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto it = d->faulted.find(path);
    return it == d->faulted.end() ? 0 : it->second;
}

QList<QByteArray> fault_front::paths() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->paths;
}
