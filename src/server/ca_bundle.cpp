/*
 * Decodes PEM text into certificates and drops null ones, so callers get only certificates that
 * hold data.
 */
#include "server/ca_bundle.h"

namespace ca_bundle {

QList<QSslCertificate> from_pem(const QByteArray& pem) {
    QList<QSslCertificate> certs;
    for (const QSslCertificate& c : QSslCertificate::fromData(pem, QSsl::Pem)) {
        if (!c.isNull()) {
            certs.append(c);
        }
    }
    return certs;
}

}  // namespace ca_bundle
