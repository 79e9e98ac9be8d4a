#pragma once

#include <QString>
#include <QTemporaryDir>

// A throw-away PKI for local HTTPS servers: a CA, a server certificate signed by it for 127.0.0.1
// and localhost, and a second CA that signed nothing. All PEM files live in a temporary directory.
class test_certificates {
public:
    test_certificates();

    bool is_valid() const { return valid; }
    QString error() const { return failure; }

    QString ca_file() const { return dir.filePath(QStringLiteral("ca.pem")); }
    QString other_ca_file() const { return dir.filePath(QStringLiteral("other_ca.pem")); }
    QString server_cert_file() const { return dir.filePath(QStringLiteral("server.pem")); }
    QString server_key_file() const { return dir.filePath(QStringLiteral("server.key")); }

private:
    QTemporaryDir dir;
    bool valid = false;
    QString failure;
};
