/*
 * Checks the encoded password hashes against published vectors, against freshly made hashes and
 * against damaged strings. The encoded form has four fields split by "$": scheme, iteration count,
 * salt and key, the last two in base64. verify() gets nothing but the password and this string, so
 * the count and salt must come out of it.
 */
#include <QTest>

#include "sim/server/password_hash.h"

class tst_password_hash : public QObject {
    Q_OBJECT

private slots:
    // Known answers of PBKDF2-HMAC-SHA256 (RFC 7914 section 11), written in our encoding.
    void known_answers_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("passwd/salt/1")
            << QByteArray("passwd")
            << QStringLiteral("pbkdf2-sha256$1$") + QString::fromLatin1(QByteArray("salt").toBase64()) + "$" +
                   QString::fromLatin1(
                       QByteArray::fromHex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc")
                           .toBase64());
        // The key here is 64 bytes, against 32 in the row above. SHA-256 gives 32 bytes a block,
        // so this row needs a second block and shows that the stored key's length is respected.
        QTest::newRow("Password/NaCl/80000/64")
            << QByteArray("Password")
            << QStringLiteral("pbkdf2-sha256$80000$") + QString::fromLatin1(QByteArray("NaCl").toBase64()) +
                   "$" +
                   QString::fromLatin1(
                       QByteArray::fromHex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                                           "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d")
                           .toBase64());
    }
    void known_answers() {
        QFETCH(QByteArray, password);
        QFETCH(QString, encoded);
        QVERIFY(password_hash::well_formed(encoded));
        QVERIFY(password_hash::verify(password, encoded));
        // One extra byte and an empty password must both fail against a string just shown to be
        // good.
        QVERIFY(!password_hash::verify(password + "x", encoded));
        QVERIFY(!password_hash::verify(QByteArray(), encoded));
    }

    void made_hash_verifies_and_salts_differ() {
        // Cyrillic letters take two bytes each in UTF-8, so this covers input outside ASCII, with
        // a space and a plus sign.
        const QByteArray pw = QStringLiteral("пароль + space").toUtf8();
        const QString a = password_hash::make(pw, 1000);
        const QString b = password_hash::make(pw, 1000);
        QVERIFY(a.startsWith("pbkdf2-sha256$1000$"));
        // Password and count are equal, so only the salt can make the two strings differ.
        QVERIFY(a != b);
        QVERIFY(!a.contains(QString::fromUtf8(pw)));
        QVERIFY(password_hash::verify(pw, a));
        QVERIFY(password_hash::verify(pw, b));
        // Only the case of the first letter differs.
        QVERIFY(!password_hash::verify(QStringLiteral("Пароль + space").toUtf8(), a));
    }

    void default_hash_verifies() {
        const QString h = password_hash::make("operator");
        QVERIFY(h.startsWith(QStringLiteral("pbkdf2-sha256$%1$").arg(password_hash::default_iterations)));
        QVERIFY(password_hash::verify("operator", h));
    }

    void malformed_never_matches_data() {
        QTest::addColumn<QString>("encoded");
        // A good salt and a good key, so that a row built from them fails for the one thing it
        // changes.
        const QString salt = QString::fromLatin1(QByteArray("salt").toBase64());
        const QString key = QString::fromLatin1(QByteArray(32, 'k').toBase64());
        QTest::newRow("empty") << QString();
        QTest::newRow("plain text") << QStringLiteral("passwd");
        QTest::newRow("other scheme") << QStringLiteral("pbkdf2-sha1$1$%1$%2").arg(salt, key);
        QTest::newRow("three fields") << QStringLiteral("pbkdf2-sha256$1$%1").arg(salt);
        QTest::newRow("five fields") << QStringLiteral("pbkdf2-sha256$1$%1$%2$x").arg(salt, key);
        QTest::newRow("zero iterations") << QStringLiteral("pbkdf2-sha256$0$%1$%2").arg(salt, key);
        // If this count were accepted, a single verify() would keep the processor busy for a very
        // long time.
        QTest::newRow("huge iterations") << QStringLiteral("pbkdf2-sha256$999999999$%1$%2").arg(salt, key);
        QTest::newRow("iterations not a number") << QStringLiteral("pbkdf2-sha256$x$%1$%2").arg(salt, key);
        // Qt's default base64 decoding skips characters outside the alphabet, so a lenient reader
        // would take this for an empty salt instead of an error.
        QTest::newRow("salt not base64") << QStringLiteral("pbkdf2-sha256$1$*!*$%1").arg(key);
        // Comparing zero bytes of key would match any password, so an empty key must be refused as
        // malformed.
        QTest::newRow("empty key") << QStringLiteral("pbkdf2-sha256$1$%1$").arg(salt);
        // 65 bytes is one more than the 64-byte key accepted in known_answers().
        QTest::newRow("key too long") << QStringLiteral("pbkdf2-sha256$1$%1$%2")
                                             .arg(salt, QString::fromLatin1(QByteArray(65, 'k').toBase64()));
    }
    void malformed_never_matches() {
        QFETCH(QString, encoded);
        QVERIFY(!password_hash::well_formed(encoded));
        QVERIFY(!password_hash::verify("passwd", encoded));
        QVERIFY(!password_hash::verify(QByteArray(), encoded));
    }

    void out_of_range_iterations_make_nothing() {
        // An empty string stands for failure. It can't be mistaken for a usable hash, since the
        // "empty" row above shows that it never verifies.
        QVERIFY(password_hash::make("x", 0).isEmpty());
        QVERIFY(password_hash::make("x", -5).isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_password_hash)
#include "tst_password_hash.moc"
