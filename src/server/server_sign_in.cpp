#include "server/server_sign_in.h"

#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "async/root_tasks.h"
#include "logging/trace.h"
#include "server/reply_guard.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "server/web_reply.h"

server_sign_in::server_sign_in(web_nam* client_, QObject* parent)
    : QObject(parent), client(client_), running(new root_tasks(this)) {}

server_sign_in::~server_sign_in() {
    running->clear();
}

void server_sign_in::slot_attempt(QString identity, QString credential) {
    running->start(attempt_root(identity, credential));
}

step_task<void> server_sign_in::attempt_root(QString identity, QString credential) {
    co_await attempt(identity, credential);
}

step_task<bool> server_sign_in::attempt(QString identity, QString credential) {
    auto* access = client ? qobject_cast<server_access_manager*>(client->access_manager()) : nullptr;
    const QString base = access ? access->production_url() : QString();
    if (base.isEmpty()) {
        TRACE_EXC << "auth not sent: no server address configured";
        emit signal_connection_failed();
        emit signal_attempt_finished(0);
        co_return false;
    }
    access->clearConnectionCache();

    QNetworkRequest request(QUrl(base + QStringLiteral("/auth")));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Cache-Control", "no-cache");
    // Each value percent-encoded whole: '+', '%', '&' and '=' in a password reach the server unchanged.
    const QByteArray body = "identity=" + QUrl::toPercentEncoding(identity) +
                            "&credential=" + QUrl::toPercentEncoding(credential);
    QNetworkReply* reply = access->post(request, body);
    const reply_guard guard(reply);
    QByteArray answer;
    const int status = co_await access->fetch(reply, &answer);
    if (!guard.get()) {
        emit signal_attempt_finished(0);
        co_return false;
    }

    if (reply->error() != QNetworkReply::NoError) {
        TRACE_EXC << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        emit signal_connection_failed();
    }
    TRACE_EXC << "auth" << status;
    QString caption;
    const bool ok =
        status == 200 && reply->hasRawHeader("Set-Cookie") && web_reply::sign_in_caption(answer, &caption);
    if (ok) {
        signed_in = true;
        user_caption = caption;
        emit signal_signed_in(caption);
    }
    emit signal_attempt_finished(status);
    co_return ok;
}
