#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

// Why an exchange with a server gave no whole HTTP answer; `none` when one came (whatever its status).
enum class server_failure {
    none,
    not_sent,     // no address configured for the server, or not an https address
    unreachable,  // no connection: refused, unknown host, no route
    untrusted,    // the TLS handshake failed: the server's certificate is not trusted
    timed_out,    // no data for the time-out
    overdue,      // data kept coming, but the whole reply did not within the deadline
    too_large,    // the reply (its head, or its body as decoded) grew past the limit
    cut,          // the reply began and broke off before its end
    lost,         // the connection broke off during the exchange
};

// The reply attribute in which a reply that did not arrive whole names its server_failure (an int).
inline constexpr QNetworkRequest::Attribute server_failure_attribute =
    static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 1);

// The failure a finished reply stands for: the one it names, else one from its error code; `none`
// for a whole HTTP answer.
server_failure failure_of(const QNetworkReply& reply);

// What went wrong, for the operator, with the server's host (and port); empty for `none`. deadline_ms:
// the deadline that ran out, for `overdue`.
QString failure_text(server_failure failure, const QString& host, int deadline_ms = 0);
