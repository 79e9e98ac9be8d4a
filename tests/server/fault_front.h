#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>

// A TLS front on 127.0.0.1 (any free port) before an HTTPS server such as the stand-in. It passes every
// request on and the reply back, one request per connection, except on a path given a fault: there it
// plays the fault on the real socket, byte by byte when it drips. A reply that is cut or drips was
// answered by the server behind first (the work is done, the answer is lost on the way); a redirect
// never reaches it.
class fault_front {
public:
    enum class fault {
        none,
        cut_valid,   // the whole body, announced as 1000 bytes longer, then the connection closes
        cut_broken,  // the first half of the body under the whole length, then the connection closes
        drip_body,   // the head at once, then the body one byte per drip
        drip_head,   // head and body one byte per drip
        oversized,   // a body past every limit, streamed until the station stops reading
        gzip_bomb,   // a small gzip body that inflates past every limit
        redirect,    // 302 to the same path, nothing else
    };

    // cert_file and key_file: the PEM certificate (as the station trusts it) and its key.
    fault_front(const QString& cert_file, const QString& key_file, int upstream_port);
    ~fault_front();
    fault_front(const fault_front&) = delete;
    fault_front& operator=(const fault_front&) = delete;

    bool is_running() const;
    int port() const;
    QString base_url() const;  // "https://127.0.0.1:<port>"

    // The next `times` requests of the path (its target without the query) get the fault, later ones
    // pass; times < 0: every one. pass_on false: the server behind never sees a faulted request (it
    // broke off before the server took it), and the reply played is 200 {"data":{}}.
    void set_fault(const QByteArray& path, fault f, int times = -1, bool pass_on = true);
    void set_drip_ms(int ms);
    // Requests of the path that got their fault so far.
    int faulted(const QByteArray& path) const;
    // Paths of every request received, in order.
    QList<QByteArray> paths() const;

private:
    struct state;
    std::unique_ptr<state> d;
};
