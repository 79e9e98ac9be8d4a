/*
 * Runs ensure() on real folders and checks what it creates, keeps, repairs or refuses. Most tests
 * play two starts: one object fills the folder, and a second one over the same folder stands for
 * the next start. The made_ca() and made_cert() flags are compared with the file contents, and a
 * helper checks that the resulting certificate is accepted for loopback.
 */
#include <qplatformdefs.h>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

#include "sim/server/standin_certs.h"

class tst_standin_certs : public QObject {
    Q_OBJECT

private:
    // Gives an empty array when the file can't be opened.
    static QByteArray contents(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Keeps the permission bits and drops the file type: 0100600 & 0777 is 0600. A missing file
    // gives 0, which fails the comparison with 0600.
    static uint mode(const QString& path) {
        QT_STATBUF st{};
        return QT_STAT(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }
    // The server certificate, checked the way the station's TLS layer will check it.
    static bool trusted_for_loopback(const standin_certs& c) {
        const QList<QSslCertificate> chain = QSslCertificate::fromPath(c.cert_path());
        const QList<QSslCertificate> ca = QSslCertificate::fromPath(c.ca_path());
        // fromPath() gives an empty list for a missing or unreadable certificate. More than one
        // would leave it open which one is being checked.
        if (chain.size() != 1 || ca.size() != 1) {
            return false;
        }
        // verify() trusts the default configuration's CA list: put our CA there, as the station does.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(ca);
        // This setting holds for the whole process and stays after the call. The list is replaced,
        // not extended, so a CA from an earlier test can't make a later certificate pass.
        QSslConfiguration::setDefaultConfiguration(conf);
        for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
            // Given a host name, verify() checks the name as well as the chain, so one certificate
            // must serve both forms of the address.
            const auto errors = QSslCertificate::verify(chain, host);
            if (!errors.isEmpty()) {
                qWarning() << host << errors;
                return false;
            }
        }
        const auto names = chain.at(0).subjectAlternativeNames();
        // The address has to be an IP entry and the name a DNS entry.
        return names.values(QSsl::IpAddressEntry).contains("127.0.0.1") &&
               names.values(QSsl::DnsEntry).contains("localhost") &&
               chain.at(0).issuerInfo(QSslCertificate::CommonName) ==
                   ca.at(0).subjectInfo(QSslCertificate::CommonName);
    }

private slots:
    void first_start_makes_private_keys_and_a_loopback_certificate() {
        QTemporaryDir dir;
        standin_certs c(dir.path());
        QString error;
        QVERIFY2(c.ensure(&error), qPrintable(error));
        QVERIFY(c.made_ca());
        QVERIFY(c.made_cert());
        // Both keys are readable and writable by the owner only.
        QCOMPARE(mode(c.ca_key_path()), 0600u);
        QCOMPARE(mode(c.key_path()), 0600u);
        QVERIFY(trusted_for_loopback(c));
        // QSslKey is null when the text does not parse as an elliptic-curve private key.
        QVERIFY(QSslKey(contents(c.key_path()), QSsl::Ec).isNull() == false);
    }

    void later_starts_reuse_the_files() {
        QTemporaryDir dir;
        QString error;
        standin_certs first(dir.path());
        QVERIFY(first.ensure(&error));
        const QByteArray ca = contents(first.ca_path());
        const QByteArray cert = contents(first.cert_path());
        const QByteArray key = contents(first.key_path());
        standin_certs second(dir.path());
        QVERIFY2(second.ensure(&error), qPrintable(error));
        QVERIFY(!second.made_ca());
        QVERIFY(!second.made_cert());
        // The flags alone would not show a file that was silently rewritten, so the bytes are
        // compared too. A changed CA would also stop clients that had loaded the earlier one from
        // accepting the server.
        QCOMPARE(contents(second.ca_path()), ca);
        QCOMPARE(contents(second.cert_path()), cert);
        QCOMPARE(contents(second.key_path()), key);
    }

    // Empty bytes mean that the file is only deleted. The text "ca" is a mark that the test
    // replaces with the CA's own certificate, which does not exist yet when the rows are built.
    void broken_server_files_are_remade_under_the_same_ca_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("certificate missing") << "server.pem" << QByteArray();
        QTest::newRow("certificate garbage") << "server.pem" << QByteArray("not a certificate");
        QTest::newRow("key missing") << "server.key" << QByteArray();
        QTest::newRow("certificate of the CA") << "server.pem" << QByteArray("ca");
    }
    void broken_server_files_are_remade_under_the_same_ca() {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        QString error;
        standin_certs first(dir.path());
        QVERIFY(first.ensure(&error));
        const QByteArray ca = contents(first.ca_path());
        const QString path = dir.filePath(file);
        QFile::remove(path);
        if (!bytes.isEmpty()) {
            // Closed at the end of this block, so the bytes are on disk before the second object
            // reads them.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // A certificate that does not belong to the server key (here the CA's own) must not be kept.
            f.write(bytes == "ca" ? ca : bytes);
        }
        standin_certs second(dir.path());
        QVERIFY2(second.ensure(&error), qPrintable(error));
        // Only the server files may be remade: the CA is intact, and clients that trust it must go
        // on working.
        QVERIFY(!second.made_ca());
        QVERIFY(second.made_cert());
        QCOMPARE(contents(second.ca_path()), ca);
        QVERIFY(trusted_for_loopback(second));
    }

    void broken_ca_remakes_everything() {
        QTemporaryDir dir;
        QString error;
        standin_certs first(dir.path());
        QVERIFY(first.ensure(&error));
        const QByteArray ca = contents(first.ca_path());
        // The CA certificate is still there, but without its key nothing new can be signed. A new
        // CA is needed, and with it a new server certificate, as the old one was signed by the
        // lost key.
        QFile::remove(first.ca_key_path());
        standin_certs second(dir.path());
        QVERIFY2(second.ensure(&error), qPrintable(error));
        QVERIFY(second.made_ca());
        QVERIFY(second.made_cert());
        QVERIFY(contents(second.ca_path()) != ca);
        QVERIFY(trusted_for_loopback(second));
    }

    void unwritable_folder_fails_with_a_reason() {
        // No folder can be created under /proc, not even by root, so this fails whichever user
        // runs the tests.
        standin_certs c("/proc/standin-no-such-dir");
        QString error;
        QVERIFY(!c.ensure(&error));
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_standin_certs)
#include "tst_standin_certs.moc"
