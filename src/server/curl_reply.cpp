/*
 * Carries one HTTPS GET or POST as a QNetworkReply on top of a curl easy handle. The constructor
 * sets the options and hands the handle to curl_multi. While curl runs, its callbacks just record
 * header lines, body bytes and the upload count, and mark the reply as touched; curl_multi later
 * calls deliver_progress() and deliver_done(), which turn these records into Qt signals. Success,
 * error, time-out and abort all end in finish(), which takes effect once. A running transfer must
 * go through detach() first, so that curl no longer writes into a finished reply.
 */
#include "server/curl_reply.h"

#include <QLocale>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <cstring>

#include "server/curl_multi.h"

namespace {

// The error code a reply of this HTTP status carries, as the toolkit's own replies have it.
QNetworkReply::NetworkError error_of_status(int status) {
    switch (status) {
        case 400:
        case 418:
            return QNetworkReply::ProtocolInvalidOperationError;
        case 401:
            return QNetworkReply::AuthenticationRequiredError;
        case 403:
            return QNetworkReply::ContentAccessDenied;
        case 404:
            return QNetworkReply::ContentNotFoundError;
        case 405:
            return QNetworkReply::ContentOperationNotPermittedError;
        case 407:
            return QNetworkReply::ProxyAuthenticationRequiredError;
        case 409:
            return QNetworkReply::ContentConflictError;
        case 410:
            return QNetworkReply::ContentGoneError;
        case 500:
            return QNetworkReply::InternalServerError;
        case 501:
            return QNetworkReply::OperationNotImplementedError;
        case 503:
            return QNetworkReply::ServiceUnavailableError;
        default:
            // Statuses without a case of their own: 502 gives UnknownServerError, 422 gives
            // UnknownContentError. deliver_done() asks only for 400 and above.
            return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// failure_of_code() builds on this mapping, so moving a curl code to another group here can also
// change the server_failure a caller sees.
QNetworkReply::NetworkError error_of_curl(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return QNetworkReply::ConnectionRefusedError;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return QNetworkReply::HostNotFoundError;
        case CURLE_OPERATION_TIMEDOUT:
            return QNetworkReply::TimeoutError;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return QNetworkReply::SslHandshakeFailedError;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return QNetworkReply::RemoteHostClosedError;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return QNetworkReply::ProtocolUnknownError;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
            return QNetworkReply::OperationCanceledError;
        default:
            return QNetworkReply::UnknownNetworkError;
    }
}

// The failure of a transfer that ended before any reply began.
server_failure failure_of_code(CURLcode code) {
    // Two steps: CURLE_COULDNT_RESOLVE_HOST becomes HostNotFoundError and then unreachable;
    // CURLE_GOT_NOTHING becomes RemoteHostClosedError and falls to lost. A curl code that
    // error_of_curl() does not list counts as unreachable.
    switch (error_of_curl(code)) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::UnknownNetworkError:
            return server_failure::unreachable;
        case QNetworkReply::SslHandshakeFailedError:
            return server_failure::untrusted;
        case QNetworkReply::TimeoutError:
            return server_failure::timed_out;
        case QNetworkReply::ProtocolUnknownError:
            return server_failure::not_sent;
        default:
            return server_failure::lost;
    }
}

// HTTP header names ignore case, so a request's "user-agent" also counts as "User-Agent".
bool same_name(const QByteArray& a, const char* b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The language header the toolkit's client derives from the system locale.
QByteArray accept_language() {
    // "de_DE" gives "de-DE,en,*", "en_US" gives "en-US,*" and "C" gives "en,*".
    const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (locale == QLatin1String("C")) {
        return "en,*";
    }
    if (locale.startsWith(QLatin1String("en-"))) {
        return (locale + QStringLiteral(",*")).toLatin1();
    }
    return (locale + QStringLiteral(",en,*")).toLatin1();
}

// The static local makes the global set-up run once, on the first reply, before that reply creates
// its easy handle.
void init_curl_once() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Q_UNUSED(done);
}

}  // namespace

curl_reply::curl_reply(curl_multi* multi_, QNetworkAccessManager::Operation op,
                       const QNetworkRequest& request, const QByteArray& body, QNetworkCookieJar* jar_,
                       const QByteArray& extra_roots, const limits& bounds_, QObject* parent)
    : QNetworkReply(parent), multi(multi_), jar(jar_), upload(body), bounds(bounds_) {
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    // Unbuffered, so that QIODevice keeps no second copy of the body and reads go straight to
    // readData().
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    init_curl_once();
    easy = curl_easy_init();
    if (!easy || !multi) {
        fail_at_once(UnknownNetworkError, QStringLiteral("The HTTP client cannot start"));
        return;
    }
    // Needs the operation set above, because setup() chooses between GET and POST by operation().
    setup(request, extra_roots);
    if (op != QNetworkAccessManager::GetOperation && op != QNetworkAccessManager::PostOperation) {
        fail_at_once(ProtocolInvalidOperationError, QStringLiteral("Only GET and POST are sent"));
        return;
    }
    in_multi = multi->add(this, easy);
    if (!in_multi) {
        fail_at_once(UnknownNetworkError, QStringLiteral("The HTTP client refused the request"));
        return;
    }
    // Without a positive time-out no timer is made and idle stays null, which is why its users
    // test it.
    const int timeout = request.transferTimeout();
    if (timeout > 0) {
        idle = new QTimer(this);
        idle->setSingleShot(true);
        idle->setInterval(timeout);
        connect(idle, &QTimer::timeout, this, [this] {
            // Detached first, so that no callback adds data once the reply is finished. The error
            // code is the one Qt gives for its own transfer time-out; timed_out tells this end
            // apart from abort().
            detach();
            finish(OperationCanceledError, QStringLiteral("Operation canceled"), server_failure::timed_out);
        });
        idle->start();
    }
    // The idle time-out starts again with every byte: only this bounds a reply that trickles in.
    if (bounds.deadline_ms > 0) {
        deadline = new QTimer(this);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, this, [this] {
            detach();
            finish(TimeoutError, QStringLiteral("No whole reply within %1 ms").arg(bounds.deadline_ms),
                   server_failure::overdue);
        });
        deadline->start(bounds.deadline_ms);
    }
}

// The easy handle must leave the multi handle before it is cleaned up. The header list goes last,
// because curl keeps using the caller's list and makes no copy. Both easy and header_list may be
// null here when the constructor gave up early.
curl_reply::~curl_reply() {
    detach();
    if (easy) {
        curl_easy_cleanup(easy);
    }
    curl_slist_free_all(header_list);
}

// curl copies the plain string options, so target may be a local. It does not copy the header
// list, the POST body or the error buffer: header_list, upload and error_text are members because
// they must live as long as the transfer.
void curl_reply::setup(const QNetworkRequest& request, const QByteArray& extra_roots) {
    const QByteArray target = request.url().toEncoded(QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    // The path goes out byte for byte as the client built it.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Any other scheme ends with CURLE_UNSUPPORTED_PROTOCOL, which reaches the caller as
    // ProtocolUnknownError with not_sent.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect is handed to the caller as it is: a 302 finishes with NoError, since
    // deliver_done() makes errors only of statuses from 400 up.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Headers and body leave at once instead of waiting for the server's delayed ACK.
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    // Signal handlers belong to the whole process, so curl must not use signals for its time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // No proxy from the environment: the station talks to its servers directly.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host of the URL; the peer check above
    // covers only the chain of trust.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!extra_roots.isEmpty()) {
        // Trusted besides the system's roots, which curl keeps looking up in its certificate folder.
        curl_blob blob{const_cast<char*>(extra_roots.constData()), static_cast<size_t>(extra_roots.size()),
                       CURL_BLOB_COPY};
        // CURL_BLOB_COPY gives curl its own copy, so extra_roots need not outlive the constructor.
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    // curl unpacks the body before on_body() sees it, so received and max_bytes count unpacked
    // bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    // Headers the request sets itself win: the flags keep the defaults below from sending a second
    // one.
    bool has_cookie = false;
    bool has_agent = false;
    bool has_language = false;
    for (const QByteArray& name : request.rawHeaderList()) {
        const QByteArray value = request.rawHeader(name);
        has_cookie = has_cookie || same_name(name, "Cookie");
        has_agent = has_agent || same_name(name, "User-Agent");
        has_language = has_language || same_name(name, "Accept-Language");
        // curl takes "X-Id:" without a value as an order to leave the header out; "X-Id;" makes it
        // send the header empty. The list copies each string, so the temporary may go.
        header_list =
            curl_slist_append(header_list, (value.isEmpty() ? name + ';' : name + ": " + value).constData());
    }
    if (!has_cookie && jar) {
        const QList<QNetworkCookie> cookies = jar->cookiesForUrl(request.url());
        if (!cookies.isEmpty()) {
            // A throwaway request that serves to join the cookies into one header value, such as
            // "a=1; b=2".
            QNetworkRequest carrier;
            carrier.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
            header_list =
                curl_slist_append(header_list, ("Cookie: " + carrier.rawHeader("Cookie")).constData());
        }
    }
    // The headers the toolkit's client sent, so the servers see the same request; no "Accept" and no
    // "Expect: 100-continue" (one more round trip before the body).
    if (!has_agent) {
        header_list = curl_slist_append(header_list, "User-Agent: Mozilla/5.0");
    }
    if (!has_language) {
        header_list = curl_slist_append(header_list, ("Accept-Language: " + accept_language()).constData());
    }
    header_list = curl_slist_append(header_list, "Connection: Keep-Alive");
    // A name with nothing after the colon removes the header curl would add by itself.
    header_list = curl_slist_append(header_list, "Accept:");
    header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    if (operation() == QNetworkAccessManager::PostOperation) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // With the size given, curl does not look for a terminating zero, so the body may hold
        // zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, upload.constData());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    send_total = upload.size();

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &curl_reply::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &curl_reply::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &curl_reply::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Progress calls are off by default in curl; without this on_progress() would not run and no
    // upload progress would be told.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

size_t curl_reply::on_header(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<curl_reply*>(self);
    const size_t n = size * count;
    // The length is tested before the cast to int. A refusal makes curl report a write error, but
    // deliver_done() looks at head_too_large first and reports too_large.
    if (n > static_cast<size_t>(http_reply_head::max_bytes) ||
        !r->head.take_line(QByteArray(data, static_cast<int>(n)))) {
        // Returning less than was given ends the transfer.
        r->head_too_large = true;
        return 0;
    }
    // Nothing is emitted here: a slot might abort the reply, and a transfer must not be removed
    // from inside a curl callback.
    if (r->multi) {
        r->multi->touched(r);
    }
    return n;
}

size_t curl_reply::on_body(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<curl_reply*>(self);
    const size_t n = size * count;
    // Tested before the append, so the buffer never grows past the bound: with max_bytes 1000 and
    // 900 received, a piece of 100 is taken and one of 101 is refused whole. A bound of 0 means
    // none. received counts the whole body and does not shrink when the caller reads.
    if (r->bounds.max_bytes > 0 && r->received + static_cast<qint64>(n) > r->bounds.max_bytes) {
        r->body_too_large = true;
        return 0;
    }
    r->buffer.append(data, static_cast<int>(n));
    r->received += static_cast<qint64>(n);
    if (r->multi) {
        r->multi->touched(r);
    }
    return n;
}

int curl_reply::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ul_now) {
    auto* r = static_cast<curl_reply*>(self);
    // curl also calls this when nothing has moved; comparing first avoids needless deliveries. The
    // value returned must be 0, as any other would end the transfer.
    if (ul_now != r->sent) {
        r->sent = ul_now;
        if (r->multi) {
            r->multi->touched(r);
        }
    }
    return 0;
}

// Runs once, when the head is complete. Cookies are in the jar before metaDataChanged() is
// emitted, so a request started from that signal can already carry them.
void curl_reply::apply_headers() {
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, head.status());
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, head.reason());
    for (const auto& [name, value] : head.joined()) {
        setRawHeader(name, value);
    }
    const QList<QNetworkCookie> cookies = head.cookies();
    if (jar && !cookies.isEmpty()) {
        jar->setCookiesFromUrl(cookies, url());
    }
    expected = head.content_length();
}

// Compares what the callbacks recorded with what was last told, so many callbacks merge into one
// signal of each kind, in the order encryption, upload, headers, body. A slot may delete or abort
// the reply, hence the test after each signal before a member is touched again.
void curl_reply::deliver_progress() {
    if (isFinished() || !easy) {
        return;
    }
    const QPointer<curl_reply> self(this);
    bool moved = false;
    if (!encrypted_told) {
        curl_off_t handshake = 0;
        curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake);
        // The time stays 0 until the TLS handshake is complete.
        if (handshake > 0) {
            encrypted_told = true;
            moved = true;
            emit encrypted();
            if (!self || isFinished()) {
                return;
            }
        }
    }
    if (sent != sent_told) {
        sent_told = sent;
        moved = true;
        emit uploadProgress(sent, send_total);
        if (!self || isFinished()) {
            return;
        }
    }
    if (head.complete() && !headers_applied) {
        headers_applied = true;
        moved = true;
        apply_headers();
        emit metaDataChanged();
        if (!self || isFinished()) {
            return;
        }
    }
    // Body bytes wait until the headers are applied, so a slot on readyRead() finds the status
    // already set.
    if (headers_applied && received != received_told) {
        received_told = received;
        moved = true;
        // A slot on metaDataChanged() may have read everything already; then only the progress is
        // told.
        if (!buffer.isEmpty()) {
            emit readyRead();
            if (!self || isFinished()) {
                return;
            }
        }
        emit downloadProgress(received, expected);
        if (!self || isFinished()) {
            return;
        }
    }
    // Only news restarts the idle time-out; a call that finds nothing new leaves it running.
    if (moved && idle) {
        idle->start();
    }
}

void curl_reply::deliver_done(CURLcode code) {
    if (isFinished()) {
        return;
    }
    const QPointer<curl_reply> self(this);
    // What curl recorded last must be told now, because deliver_progress() does nothing once the
    // reply is finished.
    deliver_progress();
    if (!self || isFinished()) {
        return;
    }
    curl_socket_t fd = CURL_SOCKET_BAD;
    // Asked before detach(), while the transfer still belongs to the multi handle that keeps the
    // connection.
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD) {
        socket_fd = static_cast<qintptr>(fd);
    }
    // Zero means that the transfer reused a kept connection.
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
    detach();
    const int status = head.status();
    // Tested before the curl code: a refusal in on_header() or on_body() also makes code differ
    // from CURLE_OK and would otherwise pass for a cancelled or cut transfer.
    if (head_too_large || body_too_large) {
        finish(UnknownContentError, QStringLiteral("The reply is larger than the station reads"),
               server_failure::too_large);
    } else if (code != CURLE_OK) {
        const QString text =
            error_text[0] ? QString::fromUtf8(error_text) : QString::fromUtf8(curl_easy_strerror(code));
        // A reply whose head had come and whose body did not (fewer bytes than announced, a broken
        // chunk or a compressed stream cut short) is a cut one, never a short answer.
        const bool begun = headers_applied || code == CURLE_PARTIAL_FILE;
        // A connection reset after the headers gives cut; the same CURLE_RECV_ERROR before them
        // gives lost.
        finish(error_of_curl(code), text, begun ? server_failure::cut : failure_of_code(code));
    } else if (status == 0) {
        finish(ProtocolFailure, QStringLiteral("The reply has no HTTP status"), server_failure::lost);
    } else if (status >= 400) {
        // The body of an error reply stays in the buffer and can still be read. The text leaves
        // out the query, so its values do not spread with the message.
        finish(error_of_status(status), QStringLiteral("Error transferring %1 - server replied: %2")
                                            .arg(url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo),
                                                 QString::fromLatin1(head.reason())));
    } else {
        finish(NoError, QString());
    }
}

// finished() is emitted before abort() returns, so a slot may already have deleted the reply when
// the caller goes on.
void curl_reply::abort() {
    if (isFinished()) {
        return;
    }
    detach();
    finish(OperationCanceledError, QStringLiteral("Operation canceled"));
}

// The base class knows nothing of buffer, so its bytes are added here.
qint64 curl_reply::bytesAvailable() const {
    return buffer.size() + QNetworkReply::bytesAvailable();
}

// Returns 0 while more may come and -1 at the end. Bytes left in the buffer stay readable after
// the finish: with 10 held and max_size 4, 4 are copied and 6 remain.
qint64 curl_reply::readData(char* data, qint64 max_size) {
    if (buffer.isEmpty()) {
        return isFinished() ? -1 : 0;
    }
    const qint64 n = qMin<qint64>(max_size, buffer.size());
    std::memcpy(data, buffer.constData(), static_cast<size_t>(n));
    buffer.remove(0, static_cast<int>(n));
    return n;
}

// The timer is tied to this reply, so deleting the reply before then cancels the call.
void curl_reply::fail_at_once(NetworkError code, const QString& text) {
    // The caller gets the reply first; it fails on the next turn of the event loop.
    QTimer::singleShot(0, this, [this, code, text] { finish(code, text); });
}

// The first end wins: after a time-out or an abort, a later call returns at once.
void curl_reply::finish(NetworkError code, const QString& text, server_failure why) {
    if (isFinished()) {
        return;
    }
    if (idle) {
        idle->stop();
    }
    if (deadline) {
        deadline->stop();
    }
    if (code != NoError) {
        setError(code, text);
    }
    if (why != server_failure::none || code == OperationCanceledError) {
        // A status that came before the reply broke off is no answer: nobody may take it for one.
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, QVariant());
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QVariant());
    }
    if (why != server_failure::none) {
        setAttribute(server_failure_attribute, static_cast<int>(why));
    }
    // Set before the signals, so that a slot sees a finished reply and an abort() from it does
    // nothing. Each signal may delete the reply, so self is tested before the next one.
    setFinished(true);
    const QPointer<curl_reply> self(this);
    if (code != NoError) {
        emit errorOccurred(code);
        if (!self) {
            return;
        }
    }
    emit readChannelFinished();
    if (!self) {
        return;
    }
    emit finished();
}

// May be called repeatedly: deliver_done() and later the destructor both do, and in_multi lets one
// removal through. That removal may also rebuild the multi handle when a drop is pending.
void curl_reply::detach() {
    if (in_multi) {
        in_multi = false;
        if (multi) {
            multi->remove(easy);
        }
    }
}
