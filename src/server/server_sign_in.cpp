/*
 * Signs a user in by posting the form to the production server and reports the outcome through
 * signals. slot_attempt starts a coroutine and returns at once; attempt sends the request, waits
 * in the manager's fetch and judges the answer. Success needs status 200, a cookie and a readable
 * caption together. Whatever the outcome, signal_attempt_finished comes last, so a listener can
 * treat it as the end of the attempt.
 */
#include "server/server_sign_in.h"

#include <QCoreApplication>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <cstdio>

#include "async/root_tasks.h"
#include "logging/trace.h"
#include "server/reply_guard.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "server/web_reply.h"

namespace {

// The reason on stderr too: a station started without anyone at the screen says why it cannot go on.
void tell_stderr(const QString& reason) {
    const QByteArray line = (QCoreApplication::applicationName() + QStringLiteral(": ") + reason).toUtf8();
    // The text goes in as an argument, never as the format, since it may hold a '%' from a host or
    // file name.
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

}  // namespace

QString server_sign_in::reason_text(int status, server_failure failure, const QString& host,
                                    const QString& unreadable_ca_file, int deadline_ms) {
    // The status is judged before the failure: once the server has answered, its answer is the
    // reason.
    if (status == 401) {
        return QStringLiteral("Неверное имя пользователя или пароль");
    }
    if (status != 0) {
        // A 200 gets here when the cookie or the caption was missing, so naming the code would
        // only mislead.
        return status == 200 ? QStringLiteral("Сервер %1 не подтвердил вход").arg(host)
                             : QStringLiteral("Сервер %1 отказал во входе: код ответа %2")
                                   .arg(host, QString::number(status));
    }
    // With the extra certificates not loaded, the unreadable file is the likelier cause, and more
    // use to the operator than advice to set ca_file.
    if (failure == server_failure::untrusted && !unreadable_ca_file.isEmpty()) {
        return QStringLiteral("Не удалось прочитать файл сертификатов ca_file: %1").arg(unreadable_ca_file);
    }
    if (failure == server_failure::cut) {
        return QStringLiteral("Ответ сервера %1 на вход оборван").arg(host);
    }
    // No answer at all reads as an unreachable server.
    return failure_text(failure == server_failure::none ? server_failure::unreachable : failure, host,
                        deadline_ms);
}

server_sign_in::server_sign_in(web_nam* client_, QObject* parent)
    : QObject(parent), client(client_), running(new root_tasks(this)) {}

server_sign_in::~server_sign_in() {
    // Attempts under way use this object's members and signals, so they are ended while it is
    // still whole.
    running->clear();
}

void server_sign_in::slot_attempt(QString identity, QString credential) {
    running->start(attempt_root(identity, credential));
}

// Drops the result, which the signals have already told. Both strings are taken by value because
// the coroutine outlives the slot's arguments.
step_task<void> server_sign_in::attempt_root(QString identity, QString credential) {
    co_await attempt(identity, credential);
}

step_task<bool> server_sign_in::attempt(QString identity, QString credential) {
    // A missing client or a manager of another type gives null, and ends below like a missing
    // address.
    auto* access = client ? qobject_cast<server_access_manager*>(client->access_manager()) : nullptr;
    const QString base = access ? access->production_url() : QString();
    if (base.isEmpty()) {
        TRACE_EXC << "auth not sent: no server address configured";
        emit signal_connection_failed();
        const QString reason = reason_text(0, server_failure::not_sent, QString(), QString());
        tell_stderr(reason);
        emit signal_refused(reason);
        emit signal_attempt_finished(0);
        co_return false;
    }
    // Before the post, so that the sign-in opens a connection of its own and does not reuse a kept
    // one.
    access->drop_connections();

    QNetworkRequest request(QUrl(base + QStringLiteral("/auth")));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Cache-Control", "no-cache");
    // Each value percent-encoded whole: '+', '%', '&' and '=' in a password reach the server unchanged.
    const QByteArray body = "identity=" + QUrl::toPercentEncoding(identity) +
                            "&credential=" + QUrl::toPercentEncoding(credential);
    QNetworkReply* reply = access->post(request, body);
    // Must outlive the wait: if the coroutine is destroyed there, the guard aborts the request. On
    // each later return it schedules the reply's deletion.
    const reply_guard guard(reply);
    QByteArray answer;
    server_failure failure = server_failure::none;
    const int status = co_await access->fetch(reply, &answer, &failure);
    // The reply was deleted during the wait, so the plain pointer must not be touched from here
    // on.
    if (!guard.get()) {
        emit signal_attempt_finished(0);
        co_return false;
    }

    if (reply->error() != QNetworkReply::NoError) {
        TRACE_EXC << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        // A refused password came over a working connection.
        if (status != 401) {
            emit signal_connection_failed();
        }
    }
    TRACE_EXC << "auth" << status;
    QString caption;
    // The order matters: the answer is parsed for a caption only after status and cookie have
    // passed.
    const bool ok =
        status == 200 && reply->hasRawHeader("Set-Cookie") && web_reply::sign_in_caption(answer, &caption);
    if (ok) {
        // State is set before the signal, so a slot that asks during it already sees the new user.
        // A refused attempt leaves both fields as they were.
        signed_in = true;
        user_caption = caption;
        emit signal_signed_in(caption);
    } else {
        const QString reason = reason_text(status, failure, access->production_host(),
                                           access->unreadable_ca_file(), access->deadline_ms());
        TRACE_EXC << "auth refused:" << reason;
        tell_stderr(reason);
        emit signal_refused(reason);
    }
    emit signal_attempt_finished(status);
    co_return ok;
}
