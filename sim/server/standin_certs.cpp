/*
 * Keeps a CA and a server certificate as PEM files, reusing what still passes the checks and
 * making the rest. ensure() reads the four files once and passes their bytes to judge(); by the
 * verdict it parses the kept CA or makes a new one, and only then turns to the server certificate,
 * which the CA key has to sign. The local helpers convert between PEM bytes and OpenSSL objects,
 * check certificates and build them. They report failure as null, empty or false, which ensure()
 * turns into an error text.
 */
#include "sim/server/standin_certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <ctime>
#include <memory>

namespace {

constexpr long ca_days = 3650;
constexpr long cert_days = 730;
// A server certificate with less time left than this is made anew on start.
constexpr long renew_before_days = 30;

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct bio_free {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509_free {
    void operator()(X509* x) const { X509_free(x); }
};
struct store_free {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct store_ctx_free {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct ext_free {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct bn_free {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

struct key_and_cert {
    pkey_ptr key;
    x509_ptr cert;
};

// A file that cannot be opened reads as empty, which the PEM parsers below turn into null and
// judge() into "not usable".
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QSaveFile writes to a temporary file and renames it on commit(), so a failed write leaves the
// previous file in place.
bool write_file(const QString& path, const QByteArray& bytes, bool secret) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    // Permissions are narrowed before the key bytes are written, not after.
    if (secret) {
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    return f.write(bytes) == bytes.size() && f.commit();
}

// The BIO reads the array in place without copying, so the bytes must outlive it.
bio_ptr memory_bio(const QByteArray& bytes) {
    return bio_ptr(BIO_new_mem_buf(bytes.constData(), bytes.size()));
}

QByteArray bio_bytes(BIO* bio) {
    char* data = nullptr;
    // The data pointer still belongs to the BIO, hence the copy into a QByteArray before the
    // caller frees it.
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 && data ? QByteArray(data, static_cast<int>(n)) : QByteArray();
}

pkey_ptr key_from_pem(const QByteArray& pem) {
    if (pem.isEmpty()) {
        return nullptr;
    }
    bio_ptr bio = memory_bio(pem);
    return pkey_ptr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

x509_ptr cert_from_pem(const QByteArray& pem) {
    if (pem.isEmpty()) {
        return nullptr;
    }
    bio_ptr bio = memory_bio(pem);
    return x509_ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// No cipher is passed, so the PEM holds the key unencrypted; ensure() therefore writes it with
// secret set.
QByteArray key_pem(EVP_PKEY* key) {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return QByteArray();
    }
    return bio_bytes(bio.get());
}

QByteArray cert_pem(X509* cert) {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return QByteArray();
    }
    return bio_bytes(bio.get());
}

// Valid now and for at least `days_left` more days.
bool time_ok(X509* cert, long days_left) {
    // With days_left 30, a certificate ending in 29 days fails and one ending in 31 passes. The
    // OpenSSL comparisons return 0 on a bad date, which the strict tests below also reject.
    time_t later = time(nullptr) + days_left * 24 * 3600;
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert), &later) > 0;
}

bool verifies_against(X509* cert, X509* ca) {
    std::unique_ptr<X509_STORE, store_free> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, store_ctx_free> ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        return false;
    }
    // Chain verification does not look at names, so the address and the host name are checked
    // separately, and both must match.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    return X509_verify_cert(ctx.get()) == 1 && X509_check_ip_asc(cert, "127.0.0.1", 0) == 1 &&
           X509_check_host(cert, "localhost", 0, 0, nullptr) == 1;
}

bool add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, ext_free> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool random_serial(X509* cert) {
    std::unique_ptr<BIGNUM, bn_free> bn(BN_new());
    // 127 random bits, positive: unique per certificate so a renewed one never collides.
    if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        return false;
    }
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A certificate for `key` named `common_name`, signed by issuer (itself when issuer is null).
x509_ptr make_cert(EVP_PKEY* key, const char* common_name, long days, bool is_ca, X509* issuer,
                   EVP_PKEY* issuer_key) {
    x509_ptr cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get())) {
        return nullptr;
    }
    // An hour back, so clocks a little apart still accept a fresh certificate.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600)) {
        return nullptr;
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Tarvel stand-in"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) != 1) {
        return nullptr;
    }
    // Without an issuer the certificate is its own signer, so its subject name, set above, becomes
    // its issuer name too.
    X509* signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    // Order matters: "hash" is computed from the public key set above, and "keyid" copies the
    // signer's subject key identifier, which for a self-signed CA is the extension added just
    // before.
    bool ok = add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
              add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        // pathlen:0 lets this CA sign server certificates but no further CA beneath it.
        ok = ok && add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers all the fields and extensions. X509_sign
    // returns the signature's size, so zero or less is failure.
    if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

pkey_ptr new_key() {
    return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

}  // namespace

standin_certs::standin_certs(const QString& data_dir) : dir_(data_dir) {}

QString standin_certs::ca_path() const {
    return QDir(dir_).absoluteFilePath(QStringLiteral("ca.pem"));
}
QString standin_certs::ca_key_path() const {
    return QDir(dir_).absoluteFilePath(QStringLiteral("ca.key"));
}
QString standin_certs::cert_path() const {
    return QDir(dir_).absoluteFilePath(QStringLiteral("server.pem"));
}
QString standin_certs::key_path() const {
    return QDir(dir_).absoluteFilePath(QStringLiteral("server.key"));
}

standin_certs::verdict standin_certs::judge(const pem_files& files) {
    verdict v;
    // A certificate is quick to read and a key slow: no key is read without its certificate.
    x509_ptr ca = cert_from_pem(files.ca);
    pkey_ptr ca_key = ca ? key_from_pem(files.ca_key) : nullptr;
    // Zero days of margin: a CA with one day left is kept, since replacing it would break trust in
    // every station that holds it.
    v.ca_usable = ca_key && ca && X509_check_private_key(ca.get(), ca_key.get()) == 1 &&
                  X509_check_ca(ca.get()) > 0 && time_ok(ca.get(), 0);
    // With no usable CA, cert_usable stays false, so ensure() replaces the server certificate as
    // well.
    if (!v.ca_usable) {
        return v;
    }
    x509_ptr cert = cert_from_pem(files.cert);
    pkey_ptr key = cert ? key_from_pem(files.key) : nullptr;
    v.cert_usable = key && cert && X509_check_private_key(cert.get(), key.get()) == 1 &&
                    time_ok(cert.get(), renew_before_days) && verifies_against(cert.get(), ca.get());
    return v;
}

// error must not be null, as each failure writes through it.
bool standin_certs::ensure(QString* error) {
    // Cleared first, so that the flags describe this call and not an earlier one.
    made_ca_ = false;
    made_cert_ = false;
    const pem_files files{read_file(ca_key_path()), read_file(ca_path()), read_file(key_path()),
                          read_file(cert_path())};
    const verdict found = judge(files);
    pkey_ptr ca_key;
    x509_ptr ca;
    if (found.ca_usable) {
        // judge() returns only flags, so the same bytes are parsed again here.
        ca_key = key_from_pem(files.ca_key);
        ca = cert_from_pem(files.ca);
    } else {
        ca_key = new_key();
        ca =
            ca_key ? make_cert(ca_key.get(), "Tarvel stand-in CA", ca_days, true, nullptr, nullptr) : nullptr;
        if (!ca) {
            *error = QStringLiteral("cannot make the CA certificate");
            return false;
        }
        // The two files are replaced one after the other. If the second write fails, the new key
        // no longer fits the old certificate, and the next judge() rejects the pair and has it
        // made anew.
        if (!write_file(ca_key_path(), key_pem(ca_key.get()), true) ||
            !write_file(ca_path(), cert_pem(ca.get()), false)) {
            *error = QStringLiteral("cannot write %1").arg(ca_path());
            return false;
        }
        // Stays set even if the server certificate fails further down, since the new CA is already
        // on disk.
        made_ca_ = true;
    }
    // True only when the CA was kept as well, so a new CA always leads on to a new server
    // certificate.
    if (found.cert_usable) {
        return true;
    }
    pkey_ptr key = new_key();
    x509_ptr cert =
        key ? make_cert(key.get(), "127.0.0.1", cert_days, false, ca.get(), ca_key.get()) : nullptr;
    if (!cert) {
        *error = QStringLiteral("cannot make the server certificate");
        return false;
    }
    // A half-finished replacement here costs only the server pair: the next start finds the
    // mismatch and keeps the CA.
    if (!write_file(key_path(), key_pem(key.get()), true) ||
        !write_file(cert_path(), cert_pem(cert.get()), false)) {
        *error = QStringLiteral("cannot write %1").arg(cert_path());
        return false;
    }
    made_cert_ = true;
    return true;
}
