#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>

// The certificates a station adds to the trusted roots, from the contents of its ca_file.
namespace ca_bundle {

// The PEM certificates in the text, in file order; text between them is ignored, and a block that does
// not decode to a certificate is left out. Empty when none decodes.
QList<QSslCertificate> from_pem(const QByteArray& pem);

}  // namespace ca_bundle
