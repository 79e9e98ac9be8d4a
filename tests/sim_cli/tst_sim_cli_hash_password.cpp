#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "child_process.h"
#include "demo_copies.h"
#include "sim_process.h"

namespace {

// A code of -1 means the process did not start, did not end in time or crashed; in the first two
// cases err holds the reason instead of the program's own output.
struct hash_run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// station_sim --hash-password with input on its standard input.
hash_run hash_password(const QByteArray& input) {
    // sim_process::run() offers no way to feed standard input, so the process is driven by hand
    // here.
    child_process p;
    p.start(sim_process::program(), {"--hash-password"});
    hash_run r;
    if (!p.waitForStarted(10000)) {
        r.err = p.errorString().toUtf8();
        return r;
    }
    p.write(input);
    // Tells the child that its input has ended; a password without a line end, or no input at all,
    // is otherwise never complete.
    p.closeWriteChannel();
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = "did not end";
        return r;
    }
    // The exit code has no meaning after a crash, so a crash is kept from looking like 0.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// POST /auth to the stand-in, trusting its CA; the HTTP status (0 when there was no answer) and the body.
int sign_in(const sim_process& sim, const QByteArray& user, const QByteArray& password, QByteArray* body) {
    // A manager for each call keeps cookies and connections of an earlier sign-in out of this one.
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(sim.url + "/auth"));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Added to the default authorities for this request alone; ca_file is known once launch() has
    // succeeded.
    ssl.addCaCertificates(QSslCertificate::fromPath(sim.ca_file));
    request.setSslConfiguration(ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // The values must be encoded: "s3cret+&=" is sent as s3cret%2B%26%3D, while a bare & would end
    // the field and a bare + would be read as a blank.
    const QByteArray form =
        "identity=" + QUrl::toPercentEncoding(user) + "&credential=" + QUrl::toPercentEncoding(password);
    QNetworkReply* reply = nam.post(request, form);
    // The signal comes from the event loop, which first runs in wait(), so a spy made after post()
    // does not miss it. An answer such as 401 ends with the same signal.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(20000)) {
        reply->abort();
    }
    *body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

}  // namespace

// station_sim --hash-password as a person preparing a seed file uses it: a password on standard input,
// the hash on standard output, and a stand-in seeded with that hash lets the user sign in.
class tst_sim_cli_hash_password : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs the bytes fed in with the password that must work afterwards. The line end
    // and later lines are dropped, so "first\nsecond\n" gives "first", while blanks belong to the
    // password.
    void hash_signs_in_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("typed line") << QByteArray("otc-demo\n") << QByteArray("otc-demo");
        QTest::newRow("no line end") << QByteArray("otc-demo") << QByteArray("otc-demo");
        QTest::newRow("line end of a DOS file") << QByteArray("s3cret+&=\r\n") << QByteArray("s3cret+&=");
        QTest::newRow("blanks and Cyrillic kept") << QByteArray(" пароль 7 \n") << QByteArray(" пароль 7 ");
        QTest::newRow("only the first line") << QByteArray("first\nsecond\n") << QByteArray("first");
    }
    void hash_signs_in() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, password);
        const hash_run r = hash_password(input);
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(r.out.endsWith('\n'));
        const QString hash = QString::fromUtf8(r.out).trimmed();
        // trimmed() took the final line end away, so one left inside would mean more than one line
        // of output.
        QVERIFY2(!hash.contains('\n'), r.out.constData());
        // Four parts split by $: the method's name, a decimal number and two Base64 texts, with =
        // allowed at their ends only.
        const QRegularExpression form(R"(^pbkdf2-sha256\$\d+\$[A-Za-z0-9+/]+=*\$[A-Za-z0-9+/]+=*$)");
        QVERIFY2(form.match(hash).hasMatch(), qPrintable(hash));
        QVERIFY2(!r.out.contains(password), r.out.constData());

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The user is seeded with the hash alone, so a successful sign-in can come from nothing
        // else.
        const QJsonObject seed{{"users", QJsonArray{QJsonObject{{"name", "hashed"},
                                                                {"password_hash", hash},
                                                                {"permissions", QJsonArray{"workman"}}}}}};
        const QString seed_path = demo_copies::write(dir.path(), "seed.json", seed);
        QVERIFY(!seed_path.isEmpty());
        sim_process sim;
        QString why;
        QVERIFY2(sim.launch({"--server", "--seed", seed_path, "--data", dir.filePath("standin")}, dir.path(),
                            &why),
                 qPrintable(why));
        QByteArray body;
        QCOMPARE(sign_in(sim, "hashed", password, &body), 200);
        QCOMPARE(body, QByteArray("user=hashed"));
        // One more letter must be refused, which shows that the 200 above depended on the
        // password.
        QCOMPARE(sign_in(sim, "hashed", password + "x", &body), 401);
        QVERIFY2(sim.stop(&why), qPrintable(why));
    }

    void a_fresh_salt_each_time() {
        const hash_run a = hash_password("same\n");
        const hash_run b = hash_password("same\n");
        QCOMPARE(a.code, 0);
        QCOMPARE(b.code, 0);
        // Both runs must have succeeded first, since the output of a failed run proves nothing
        // about the salt.
        QVERIFY(a.out != b.out);
    }

    // The reason is a piece of the expected message on standard error. The 5000 bytes of the last
    // row are well over the limit of 4096 it names.
    void refusals_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("reason");
        QTest::newRow("nothing") << QByteArray() << "no password";
        QTest::newRow("empty line") << QByteArray("\n") << "no password";
        QTest::newRow("longer than 4096 bytes") << QByteArray(5000, 'a') + '\n' << "longer than 4096";
    }
    void refusals() {
        QFETCH(QByteArray, input);
        QFETCH(QString, reason);
        const hash_run r = hash_password(input);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(reason.toUtf8()), r.err.constData());
        // Standard output stays empty on a refusal, so a script that captures it cannot take a
        // message for a hash.
        QVERIFY2(r.out.isEmpty(), r.out.constData());
    }
};

QTEST_GUILESS_MAIN(tst_sim_cli_hash_password)
#include "tst_sim_cli_hash_password.moc"
