#pragma once

#include <QByteArray>
#include <QString>

// The stand-in's own small PKI in its data folder: a CA and a server certificate for 127.0.0.1 and
// localhost signed by it. Made on first start and reused afterwards; the server certificate alone is
// renewed when it no longer verifies against the CA or is close to its end, so a station that trusts
// the CA keeps working across restarts.
class standin_certs {
public:
    explicit standin_certs(const QString& data_dir);

    // Loads or makes the four files. False with a reason in *error when they cannot be made or written.
    bool ensure(QString* error);

    QString ca_path() const;
    QString ca_key_path() const;
    QString cert_path() const;
    QString key_path() const;

    // The contents of the four files (empty for a missing one).
    struct pem_files {
        QByteArray ca_key;
        QByteArray ca;
        QByteArray key;
        QByteArray cert;
    };
    struct verdict {
        bool ca_usable = false;    // a CA certificate, valid now, with its key
        bool cert_usable = false;  // besides, a server certificate with its key, signed by that CA,
                                   // for 127.0.0.1 and localhost, and not close to its end
    };
    // What of the files can be kept, decided on their contents alone.
    static verdict judge(const pem_files& files);

    // What the last ensure() did, for the start-up line and the tests.
    bool made_ca() const { return made_ca_; }
    bool made_cert() const { return made_cert_; }

private:
    QString dir_;
    bool made_ca_ = false;
    bool made_cert_ = false;
};
