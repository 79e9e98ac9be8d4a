#include "server/server_failure.h"

#include <QNetworkRequest>

server_failure failure_of(const QNetworkReply& reply) {
    if (reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 0) {
        return server_failure::none;
    }
    switch (reply.error()) {
        case QNetworkReply::NoError:
            return server_failure::none;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::UnknownNetworkError:
            return server_failure::unreachable;
        case QNetworkReply::SslHandshakeFailedError:
            return server_failure::untrusted;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:
            return server_failure::timed_out;
        case QNetworkReply::ProtocolUnknownError:
            return server_failure::not_sent;
        default:
            return server_failure::lost;
    }
}
