/*
 * Makes three P-256 keys and from them a self-signed CA, a server certificate signed by it and an
 * unrelated self-signed CA, then writes the PEM files. The constructor does this in order and
 * stops at the first failure with a message in failure and valid still false. The file paths are
 * returned either way, so callers need to check is_valid() first. Only the server's private key is
 * written; the CA keys are freed when the constructor ends.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

struct key_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct cert_free {
    void operator()(X509* c) const { X509_free(c); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using cert_ptr = std::unique_ptr<X509, cert_free>;

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) {
        return false;
    }
    // X509_add_ext stores a copy, so ext is freed here whether or not it was added; -1 appends it
    // at the end.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, signed by issuer (self-signed when issuer is null).
cert_ptr make_cert(EVP_PKEY* key, const char* common_name, long serial, bool ca, X509* issuer,
                   EVP_PKEY* issuer_key) {
    cert_ptr cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    X509* x = cert.get();
    // The version field counts from 0, so 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Offsets are in seconds from now: valid since an hour ago, which allows for small clock
    // differences, and for 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tarvel tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    // Needs the finished subject name, because a self-signed certificate copies it as its issuer.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" takes the key from the subject given here, and "keyid:always" takes the identifier
    // from the issuer, so both must already be filled in.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    bool ok =
        add_extension(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
        add_extension(x, &ctx, NID_key_usage,
                      ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment") &&
        add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    if (ok && issuer) {
        ok = add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    }
    if (ok && !ca) {
        // Clients that connect by address check it against the IP entry here.
        ok = add_extension(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!ok || X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

bool write_cert(const QString& path, X509* cert) {
    BIO* out = BIO_new_file(path.toLocal8Bit().constData(), "w");
    if (!out) {
        return false;
    }
    const bool ok = PEM_write_bio_X509(out, cert) == 1;
    BIO_free(out);
    return ok;
}

bool write_key(const QString& path, EVP_PKEY* key) {
    BIO* out = BIO_new_file(path.toLocal8Bit().constData(), "w");
    if (!out) {
        return false;
    }
    // No cipher and no password: the key is written unencrypted, so a server can load it without a
    // prompt.
    const bool ok = PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(out);
    return ok;
}

key_ptr make_key() {
    return key_ptr(EVP_EC_gen("P-256"));
}

}  // namespace

test_certificates::test_certificates() {
    if (!dir.isValid()) {
        failure = QStringLiteral("no temporary directory");
        return;
    }
    const key_ptr ca_key = make_key();
    const key_ptr other_key = make_key();
    const key_ptr server_key = make_key();
    if (!ca_key || !other_key || !server_key) {
        failure = QStringLiteral("key generation failed");
        return;
    }
    const cert_ptr ca = make_cert(ca_key.get(), "tarvel test CA", 1, true, nullptr, nullptr);
    const cert_ptr other = make_cert(other_key.get(), "tarvel other CA", 2, true, nullptr, nullptr);
    // Skipped when ca is missing, since make_cert takes a null issuer to mean self-signed.
    const cert_ptr server =
        ca ? make_cert(server_key.get(), "127.0.0.1", 3, false, ca.get(), ca_key.get()) : cert_ptr();
    if (!ca || !other || !server) {
        failure = QStringLiteral("certificate generation failed");
        return;
    }
    if (!write_cert(ca_file(), ca.get()) || !write_cert(other_ca_file(), other.get()) ||
        !write_cert(server_cert_file(), server.get()) || !write_key(server_key_file(), server_key.get())) {
        failure = QStringLiteral("PEM files cannot be written");
        return;
    }
    valid = true;
}
