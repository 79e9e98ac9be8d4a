#pragma once

#include <QByteArray>
#include <QString>

// Salted PBKDF2-HMAC-SHA256 password hashes in one self-describing text:
// "pbkdf2-sha256$<iterations>$<salt, Base64>$<derived key, Base64>".
class password_hash {
public:
    static constexpr int default_iterations = 120000;
    static constexpr int salt_bytes = 16;
    static constexpr int key_bytes = 32;

    // A new hash with a fresh random salt; empty when the random source or the KDF fails.
    static QString make(const QByteArray& password, int iterations = default_iterations);

    // True when the password matches; a malformed encoding never matches.
    static bool verify(const QByteArray& password, const QString& encoded);

    // True when the text has the form make() produces (used to check precomputed seed hashes).
    static bool well_formed(const QString& encoded);

private:
    struct parts {
        int iterations = 0;
        QByteArray salt;
        QByteArray key;
    };
    static bool split(const QString& encoded, parts* out);
    static QByteArray derive(const QByteArray& password, const QByteArray& salt, int iterations, int length);
};
