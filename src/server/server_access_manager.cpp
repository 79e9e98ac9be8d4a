/*
 * Restricts network traffic to the configured https servers and waits for replies under time and
 * size bounds. configure turns settings into base addresses, limits and extra roots; createRequest
 * checks each request against those addresses and hands it, with the limits, to a curl_reply on
 * the shared multi handle. fetch then suspends its caller until the reply ends, and sorts the
 * outcome into a status with a body or a server_failure. Until configure has succeeded, requests
 * get a reply that fails at once.
 */
#include "server/server_access_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "async/real_clock.h"
#include "async/station_clock.h"
#include "async/wait_for_event.h"
#include "config/station_config.h"
#include "logging/trace.h"
#include "server/ca_bundle.h"
#include "server/curl_multi.h"
#include "server/curl_reply.h"

namespace {

const QString key_server = QStringLiteral("server_url");
const QString key_update = QStringLiteral("update_url");
const QString key_telecom = QStringLiteral("telecom_url");

QString missing_message(const QString& key) {
    return QStringLiteral("Не задан адрес сервера: ключ \"%1\" в файле настроек").arg(key);
}

QString not_https_message(const QString& key) {
    return QStringLiteral("Адрес сервера в ключе \"%1\" должен иметь вид https://имя_сервера").arg(key);
}

// An empty address leaves *base empty and is no error; anything else must be https://host[:port],
// optionally with one trailing slash, which is dropped.
bool read_base(const QString& value, const QString& key, QString* base, QString* error) {
    base->clear();
    if (value.isEmpty()) {
        return true;
    }
    // Blanks around the address are forgiven, but a value of nothing but blanks is not empty above
    // and is refused here as no valid URL.
    QUrl url(value.trimmed(), QUrl::StrictMode);
    const bool bare = url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
                      url.userInfo().isEmpty() &&
                      (url.path().isEmpty() || url.path() == QLatin1String("/")) && !url.hasQuery() &&
                      !url.hasFragment();
    if (!bare) {
        *error = not_https_message(key);
        return false;
    }
    url.setPath(QString());
    *base = url.toString(QUrl::FullyEncoded);
    return true;
}

// The certificates of the PEM file, empty (with a trace line) when it cannot be read. A relative name
// was made absolute by the owner of the settings file, against the folder of the file it read.
QList<QSslCertificate> read_ca_file(const QString& path) {
    QFile file(path);
    QList<QSslCertificate> certs;
    if (file.open(QIODevice::ReadOnly)) {
        // Far more than any bundle of CA certificates. Read at its size: a read of the limit itself
        // would take a buffer that large first.
        constexpr qint64 limit = qint64{16} * 1024 * 1024;
        // A sequential file has no meaningful size, so there the limit itself is the read size.
        // Otherwise the smaller of size and limit counts, and anything past the limit is left
        // unread.
        certs = ca_bundle::from_pem(file.read(file.isSequential() ? limit : std::min(file.size(), limit)));
    }
    if (certs.isEmpty()) {
        TRACE_EXC << "ca_file cannot be read or holds no PEM certificate, none added:" << path;
    }
    return certs;
}

// A request goes only to one of the configured servers: same scheme, host and port as a base address.
bool to_server(const QUrl& url, const QStringList& bases) {
    for (const QString& base : bases) {
        const QUrl b(base);
        if (!base.isEmpty() && url.scheme() == b.scheme() && url.host() == b.host() &&
            url.port(443) == b.port(443)) {
            return true;
        }
    }
    return false;
}

}  // namespace

server_access_manager::server_access_manager(QObject* parent)
    : QNetworkAccessManager(parent), transfers(new curl_multi(this)) {}

server_access_manager::~server_access_manager() {
    // The replies still here end before the multi handle that carries them.
    qDeleteAll(findChildren<curl_reply*>(QString(), Qt::FindDirectChildrenOnly));
    // The multi handle is also a child of this object, made before any reply. Left to the QObject
    // destructor, it could go while replies still refer to it; deleting it here also takes it off
    // the child list, so it is not deleted twice.
    delete transfers;
}

void server_access_manager::drop_connections() {
    transfers->drop_connections();
}

bool server_access_manager::configure(const QVariantMap& settings, QString* error) {
    return configure(station_config::from_map(settings), error);
}

// Everything is read into locals first and stored only once the addresses have passed, so a
// refusal never leaves a mix of old and new addresses. A refusal clears the three addresses and
// the flag; time-outs and roots keep their earlier values.
bool server_access_manager::configure(const station_config& settings, QString* error) {
    QString message;
    QString new_production;
    QString new_update;
    QString new_telecom;
    // The chain stops at the first bad address, so the message names that key and no later one
    // overwrites it.
    bool ok = read_base(settings.server_url, key_server, &new_production, &message) &&
              read_base(settings.update_url, key_update, &new_update, &message) &&
              read_base(settings.telecom_url, key_telecom, &new_telecom, &message);
    if (ok && new_production.isEmpty()) {
        message = missing_message(key_server);
        ok = false;
    }
    if (!ok) {
        TRACE_EXC << "server addresses refused:" << message;
        configured = false;
        production.clear();
        update.clear();
        telecom.clear();
        if (error) {
            *error = message;
        }
        return false;
    }

    QByteArray new_roots;
    QString unreadable;
    // A certificate file that gives nothing does not fail the configuration: the system's roots
    // may be enough. Its name is kept so that a later sign-in refused for lack of trust can point
    // to it.
    if (!settings.ca_file.isEmpty()) {
        const QList<QSslCertificate> extra = read_ca_file(settings.ca_file);
        for (const QSslCertificate& cert : extra) {
            new_roots += cert.toPem();
        }
        if (extra.isEmpty()) {
            unreadable = settings.ca_file;
        }
    }

    production = new_production;
    update = new_update;
    telecom = new_telecom;
    transfer_timeout_ms = settings.server_timeout_ms;
    exchange_deadline_ms = settings.deadline_ms();
    extra_roots = new_roots;
    ca_file_unreadable = unreadable;
    configured = true;
    if (error) {
        error->clear();
    }
    return true;
}

QNetworkReply* server_access_manager::createRequest(Operation op, const QNetworkRequest& request,
                                                    QIODevice* outgoingData) {
    // Checked for each request, whoever sends it, since this is the one place the manager's get,
    // post and the like pass through.
    if (!configured || request.url().scheme() != QLatin1String("https") ||
        !to_server(request.url(), {production, update, telecom})) {
        // A reply without a protocol fails at once, like an unreachable server.
        TRACE_EXC << "request refused: not an https request to a configured server";
        // The caller's address and body are left out of this substitute. It ends with
        // ProtocolUnknownError, which failure_of reads as not_sent.
        return QNetworkAccessManager::createRequest(GetOperation, QNetworkRequest(QUrl()), nullptr);
    }
    const QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    // Being the parent makes this manager find the reply in its destructor, if nobody has deleted
    // it before.
    return new curl_reply(transfers, op, request, body, cookieJar(), extra_roots,
                          curl_reply::limits{exchange_deadline_ms, max_reply_bytes}, this);
}

QString server_access_manager::host_of(const QString& base) {
    const QUrl server(base);
    // port() is -1 when the address names none, and then the host stands alone.
    return server.port() > 0 ? QStringLiteral("%1:%2").arg(server.host()).arg(server.port()) : server.host();
}

step_task<int> server_access_manager::fetch(QNetworkReply* reply, QByteArray* body, server_failure* failure) {
    body->clear();
    server_failure why = server_failure::none;
    // The reply belongs to the caller and may be deleted during a wait, so the plain pointer is
    // used only after this one has been checked.
    const QPointer<QNetworkReply> alive(reply);
    // Lives in the coroutine's frame, so it holds through every suspension and is let go on each
    // return, or when the coroutine is destroyed while waiting.
    const clock_hold held(held_clock);
    bool too_large = false;
    bool idle = false;
    // Each turn waits for the reply to finish or move data; no data for the time-out ends it.
    while (alive && !reply->isFinished() && !too_large) {
        // Every turn starts the time-out afresh, so it bounds the gap between two signals and not
        // the whole exchange: with 10000 ms, a reply that moves data every 9 s passes here and is
        // left to the deadline.
        const bool moved = co_await wait_for_event(
            real_clock::instance(), transfer_timeout_ms,
            [reply, &too_large](QObject* context, const wait_for_event::wake_fn& wake) {
                connect(reply, &QNetworkReply::finished, context, wake);
                connect(reply, &QObject::destroyed, context, wake);
                connect(reply, &QNetworkReply::encrypted, context, wake);
                connect(reply, &QNetworkReply::metaDataChanged, context, wake);
                connect(reply, &QNetworkReply::uploadProgress, context, wake);
                connect(reply, &QNetworkReply::downloadProgress, context,
                        [wake, &too_large](qint64 received, qint64) {
                            // The flag is set before the wake, so the loop condition sees it as
                            // soon as the coroutine resumes.
                            if (received > max_reply_bytes) {
                                too_large = true;
                            }
                            wake();
                        });
            });
        if (!moved) {
            idle = true;
            break;
        }
    }
    if (!alive) {
        if (failure) {
            *failure = server_failure::lost;
        }
        co_return 0;
    }
    // Catches a large body that no progress signal announced, for instance when the reply had
    // finished before the loop began.
    if (!too_large && reply->isFinished() && reply->bytesAvailable() > max_reply_bytes) {
        too_large = true;
    }
    if (!reply->isFinished() || too_large) {
        if (too_large) {
            TRACE_EXC << "reply larger than" << max_reply_bytes << "bytes, request abandoned";
            why = server_failure::too_large;
        } else if (idle) {
            TRACE_EXC << "no data from the server for" << transfer_timeout_ms << "ms, request abandoned";
            why = server_failure::timed_out;
        } else {
            why = server_failure::lost;
        }
        // The reason was settled before the abort, so the caller learns the cause and not merely
        // that the request was cancelled.
        reply->abort();
        if (failure) {
            *failure = why;
        }
        co_return 0;
    }
    why = failure_of(*reply);
    if (failure) {
        *failure = why;
    }
    if (why == server_failure::overdue) {
        TRACE_EXC << "no whole reply from the server within" << exchange_deadline_ms
                  << "ms, request abandoned";
    } else if (why == server_failure::cut) {
        TRACE_EXC << "the server's reply broke off before its end:" << reply->errorString();
    } else if (why == server_failure::too_large) {
        TRACE_EXC << "reply larger than" << max_reply_bytes << "bytes, request abandoned";
    }
    // Half a reply is no reply: neither its status nor its bytes reach the caller.
    if (why != server_failure::none) {
        co_return 0;
    }
    *body = reply->readAll();
    // Read only now that the reply is known to be whole; reading consumes the bytes, so the caller
    // must take them from *body.
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}
