#pragma once

#include <QNetworkReply>

// Why an exchange with a server gave no HTTP answer; `none` when one came (whatever its status).
enum class server_failure {
    none,
    not_sent,     // no address configured for the server, or not an https address
    unreachable,  // no connection: refused, unknown host, no route
    untrusted,    // the TLS handshake failed: the server's certificate is not trusted
    timed_out,    // no data for the time-out
    too_large,    // the reply grew past the limit
    lost,         // the connection broke off during the exchange
};

// The failure a finished reply stands for, from its error code; `none` for an HTTP answer.
server_failure failure_of(const QNetworkReply& reply);
