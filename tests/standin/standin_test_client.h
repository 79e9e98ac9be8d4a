/*
 * Makes HTTPS calls that look synchronous to a test: each one builds a request, sends it through
 * the shared access manager and runs a local event loop until the reply ends. As that loop runs on
 * the caller's thread, a server that needs the same thread can still work meanwhile. Cookies from
 * sign_in() stay in the manager's jar for later calls.
 */
#pragma once

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

struct http_reply {
    // Stays 0 when no HTTP answer came, for instance after a failed TLS handshake.
    int status = 0;
    QByteArray body;
    QByteArray set_cookie;
    // A body that is not JSON gives a null document, whose object() is empty.
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

// Talks to the stand-in the way the station does: one access manager, its cookie jar, the CA file.
class station_client {
public:
    station_client(const QString& base, const QString& ca_path) : base_(base) {
        conf_ = QSslConfiguration::defaultConfiguration();
        // Replaces the default list, so certificates from the system's authorities are not
        // accepted.
        conf_.setCaCertificates(QSslCertificate::fromPath(ca_path));
    }

    http_reply sign_in(const QString& identity, const QString& credential) {
        QNetworkRequest req = request("/auth");
        // Overrides the JSON type that request() has set.
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        QUrlQuery q;
        q.addQueryItem("identity", identity);
        q.addQueryItem("credential", credential);
        return wait(nam_.post(req, q.query(QUrl::FullyEncoded).toUtf8()));
    }
    http_reply post_json(const QString& path, const QByteArray& body,
                         const QByteArray& cookie = QByteArray()) {
        QNetworkRequest req = request(path);
        req.setRawHeader("X-Requested-With", "XMLHttpRequest");
        // With no cookie given, the jar alone decides what is sent.
        if (!cookie.isEmpty()) {
            req.setRawHeader("Cookie", cookie);
        }
        return wait(nam_.post(req, body));
    }
    http_reply get(const QString& path_and_query) { return wait(nam_.get(request(path_and_query))); }

private:
    QNetworkRequest request(const QString& path) {
        // The parts are joined as they stand, so the path has to bring its leading slash.
        QNetworkRequest req(QUrl(base_ + path));
        req.setSslConfiguration(conf_);
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        req.setRawHeader("Cache-Control", "no-cache");
        return req;
    }
    http_reply wait(QNetworkReply* reply) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Only a safety net so a fault fails the test instead of hanging it.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        // A reply that has already finished will not emit the signal again, and the loop would
        // wait for the timer.
        if (!reply->isFinished()) {
            loop.exec();
        }
        http_reply r;
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.body = reply->readAll();
        r.set_cookie = reply->rawHeader("Set-Cookie");
        // An HTTP status such as 404 also sets error(); status 0 singles out the failures without
        // an answer.
        if (reply->error() != QNetworkReply::NoError && r.status == 0) {
            qWarning() << "network error" << reply->errorString();
        }
        reply->deleteLater();
        return r;
    }

    QString base_;
    QSslConfiguration conf_;
    QNetworkAccessManager nam_;
};
