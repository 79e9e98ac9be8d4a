#pragma once

#include <curl/curl.h>
#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QPointer>

#include "server/http_reply_head.h"
#include "server/server_failure.h"

class QNetworkCookieJar;
class QTimer;
class curl_multi;

// A reply whose request libcurl carries (on a connection with TCP_NODELAY, kept open for the next
// request), with the face of any other network reply: status and headers as attributes, the body to
// read, the same signals and the same error codes. Cookies come from and go to the manager's jar.
// A reply that did not arrive whole (cut, too large, too slow, abandoned) carries no HTTP status, and
// says why in the attribute server_failure_attribute.
class curl_reply : public QNetworkReply {
    Q_OBJECT

public:
    struct limits {
        // The whole exchange ends within this however the data trickles in (0: no such bound).
        int deadline_ms = 0;
        // A body past this (as decoded) is abandoned (0: no such bound).
        qint64 max_bytes = 0;
    };

    // extra_roots: PEM certificates trusted besides the system's roots (empty: none). The request's
    // transfer time-out bounds the time without data.
    curl_reply(curl_multi* multi, QNetworkAccessManager::Operation op, const QNetworkRequest& request,
               const QByteArray& body, QNetworkCookieJar* jar, const QByteArray& extra_roots,
               const limits& bounds, QObject* parent);
    ~curl_reply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

    // The socket the request went out on (kept open for the next request while the connection lasts);
    // -1 before the transfer has ended or when there was none.
    qintptr socket_descriptor() const { return socket_fd; }
    // New connections the transfer had to open (0: it reused a kept one).
    long connections_opened() const { return new_connections; }

    // Called by curl_multi once curl has returned, never from inside a curl callback.
    void deliver_progress();
    void deliver_done(CURLcode code);

protected:
    qint64 readData(char* data, qint64 max_size) override;

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total,
                           curl_off_t ul_now);

    void setup(const QNetworkRequest& request, const QByteArray& extra_roots);
    void apply_headers();
    void fail_at_once(NetworkError code, const QString& text);
    // why: the reply is incomplete for that reason (none: it ended as the server meant it to).
    void finish(NetworkError code, const QString& text, server_failure why = server_failure::none);
    void detach();

    QPointer<curl_multi> multi;
    QPointer<QNetworkCookieJar> jar;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    QByteArray upload;
    char error_text[CURL_ERROR_SIZE] = {};
    bool in_multi = false;
    QTimer* idle = nullptr;
    QTimer* deadline = nullptr;
    limits bounds;

    // Filled by the callbacks, handed on by deliver_progress.
    http_reply_head head;
    bool head_too_large = false;
    bool body_too_large = false;
    bool headers_applied = false;
    bool encrypted_told = false;
    QByteArray buffer;
    qint64 received = 0;
    qint64 received_told = -1;
    qint64 expected = -1;
    qint64 sent = 0;
    qint64 sent_told = 0;
    qint64 send_total = 0;
    qintptr socket_fd = -1;
    long new_connections = 0;
};
