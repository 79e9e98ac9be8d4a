/*
 * Sorts a finished reply into one server_failure and words that failure for the operator. The two
 * steps are separate, so a caller can act on the reason, or replace it, before asking for the
 * text.
 */
#include "server/server_failure.h"

namespace {

// Whole seconds as they are, others to a tenth, with the decimal comma of the operator's texts.
QString seconds_text(int ms) {
    if (ms % 1000 == 0) {
        return QString::number(ms / 1000);
    }
    // 2500 gives "2,5"; 1960 rounds to "2,0".
    return QString::number(ms / 1000.0, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','));
}

}  // namespace

server_failure failure_of(const QNetworkReply& reply) {
    const QVariant named = reply.attribute(server_failure_attribute);
    // A named reason outranks status and error code, because it knows more: an error code cannot
    // tell a reply past its deadline from one that fell silent.
    if (named.isValid()) {
        return static_cast<server_failure>(named.toInt());
    }
    // Qt reports a 404 or 500 as an error too, yet the server did answer, so any status rules out
    // a failure before the error code is looked at.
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
        // An aborted request ends with this code as well, so a cancellation without a named reason
        // counts as a time-out.
        case QNetworkReply::OperationCanceledError:
            return server_failure::timed_out;
        // The code of a request that createRequest refused.
        case QNetworkReply::ProtocolUnknownError:
            return server_failure::not_sent;
        default:
            return server_failure::lost;
    }
}

QString failure_text(server_failure failure, const QString& host, int deadline_ms) {
    switch (failure) {
        case server_failure::none:
            return QString();
        case server_failure::not_sent:
            return QStringLiteral("Не задан адрес сервера в файле настроек");
        case server_failure::unreachable:
            return QStringLiteral("Сервер %1 недоступен").arg(host);
        case server_failure::untrusted:
            return QStringLiteral(
                       "Сертификат сервера %1 не является доверенным: укажите в ключе ca_file файла "
                       "настроек файл сертификата центра, выдавшего его")
                .arg(host);
        case server_failure::timed_out:
            return QStringLiteral("Сервер %1 не отвечает").arg(host);
        // The only text that uses deadline_ms; a caller that can meet this failure must pass it,
        // or the text says 0 seconds.
        case server_failure::overdue:
            return QStringLiteral("Сервер %1 не передал ответ целиком за %2 с")
                .arg(host, seconds_text(deadline_ms));
        case server_failure::too_large:
            return QStringLiteral("Ответ сервера %1 слишком велик").arg(host);
        case server_failure::cut:
            return QStringLiteral("Ответ сервера %1 оборван").arg(host);
        case server_failure::lost:
            // Shares the closing text, which also serves a number outside the enumeration, as an
            // attribute could carry one.
            break;
    }
    return QStringLiteral("Связь с сервером %1 прервана").arg(host);
}
