/*
 * Turns a password into a salted text hash and checks a password against such a text. Making one
 * draws a salt, derives a key and joins the four fields with '$'. Checking splits the text again,
 * derives a key from the given password with the salt, iteration count and key length found there,
 * and compares the two keys. Both directions use the same iteration bounds.
 */
#include "sim/server/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <QStringList>

namespace {

const QString scheme = QStringLiteral("pbkdf2-sha256");
// Bounds keep a hostile or mistyped hash from stalling a sign-in for minutes.
constexpr int min_iterations = 1;
constexpr int max_iterations = 10000000;

}  // namespace

QByteArray password_hash::derive(const QByteArray& password, const QByteArray& salt, int iterations,
                                 int length) {
    QByteArray out(length, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(
        password.constData(), password.size(), reinterpret_cast<const unsigned char*>(salt.constData()),
        salt.size(), iterations, EVP_sha256(), length, reinterpret_cast<unsigned char*>(out.data()));
    return ok == 1 ? out : QByteArray();
}

QString password_hash::make(const QByteArray& password, int iterations) {
    // A count outside 1 to 10000000 also gives an empty string, since split() would refuse the
    // resulting text.
    if (iterations < min_iterations || iterations > max_iterations) {
        return QString();
    }
    QByteArray salt(salt_bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), salt.size()) != 1) {
        return QString();
    }
    const QByteArray key = derive(password, salt, iterations, key_bytes);
    if (key.isEmpty()) {
        return QString();
    }
    // Base64 has no '$', so split() gets exactly four fields back.
    return QStringList{scheme, QString::number(iterations), QString::fromLatin1(salt.toBase64()),
                       QString::fromLatin1(key.toBase64())}
        .join(QLatin1Char('$'));
}

bool password_hash::split(const QString& encoded, parts* out) {
    const QStringList fields = encoded.split(QLatin1Char('$'));
    if (fields.size() != 4 || fields.at(0) != scheme) {
        return false;
    }
    bool ok = false;
    const int iterations = fields.at(1).toInt(&ok);
    if (!ok || iterations < min_iterations || iterations > max_iterations) {
        return false;
    }
    const auto decode = [](const QString& text, QByteArray* bytes) {
        const auto result =
            QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        *bytes = result.decoded;
        return result.decodingStatus == QByteArray::Base64DecodingStatus::Ok && !bytes->isEmpty();
    };
    // The salt is stored before the key is decoded, so *out may be half filled when this returns
    // false.
    if (!decode(fields.at(2), &out->salt) || !decode(fields.at(3), &out->key)) {
        return false;
    }
    // A key longer than the hash output would only repeat work.
    if (out->key.size() > 64) {
        return false;
    }
    out->iterations = iterations;
    return true;
}

bool password_hash::well_formed(const QString& encoded) {
    parts p;
    return split(encoded, &p);
}

bool password_hash::verify(const QByteArray& password, const QString& encoded) {
    parts p;
    if (!split(encoded, &p)) {
        return false;
    }
    // Deriving to the stored key's length keeps the comparison within both buffers. CRYPTO_memcmp
    // takes the same time wherever the bytes differ.
    const QByteArray key = derive(password, p.salt, p.iterations, p.key.size());
    return !key.isEmpty() && CRYPTO_memcmp(key.constData(), p.key.constData(), key.size()) == 0;
}
