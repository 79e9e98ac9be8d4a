#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QUrlQuery>

#include "server/web_nam.h"

// Signs the server client in the way the sign-in panel does, without a window: the cookie lands in
// the client's access manager. True on status 200.
inline bool sign_in_without_window(web_nam& client, const QString& user, const QString& password) {
    QNetworkRequest request(QUrl(client.production_url() + QStringLiteral("/auth")));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("identity"), user);
    query.addQueryItem(QStringLiteral("credential"), password);
    QNetworkReply* reply = client.access_manager()->post(request, query.query(QUrl::FullyEncoded).toUtf8());
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(20000)) {
        return false;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status == 200;
}
