/*
 * Drives the sign-in panel against a local HTTPS server and checks what the user sees, what goes
 * over the wire and what is traced. A typical test registers the server's answer to POST /auth,
 * builds a client from a settings map, hands it to a sign-in object and hands that to the panel.
 * Signal spies then tell when the attempt has ended, and the recorded requests, widget texts and
 * trace lines are compared. The server and the trace capture are shared by the whole run, so they
 * are emptied before each test and searched for secrets after it.
 */
#include <unistd.h>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <memory>

#include "config/station_config_file.h"
#include "config/station_settings.h"
#include "drive_task.h"
#include "https_test_server.h"
#include "logging/trace.h"
#include "server/server_sign_in.h"
#include "server/web_nam.h"
#include "server/widget_user.h"
#include "test_certificates.h"
#include "trace_capture.h"

namespace {

const QString secret_pass = QStringLiteral("Pw-secret-1");
// Holds the characters a form body gives a meaning to: "+", "&", "=", a space, and "%41", which a
// decoder would turn into "A" if the percent sign were sent as it is. The last letter takes two
// bytes in UTF-8.
const QString tricky_pass = QString::fromUtf8("a+b&c=d%41 ё");
// Shared by the canned reply, the check of the Cookie header and the leak check in cleanup(),
// which have to agree on the value.
const QByteArray cookie_value = "jwt-4b1d-cookie";
const QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Gives a port on which nothing listens, so that a connection to it is refused. The system picks a
// free port for the probe; its number has to be read before close(), because serverPort() returns
// 0 once the socket no longer listens.
int closed_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// The reply of a successful sign-in: status 200, a Set-Cookie header and the caller's body. Tests
// that need a failure start from it and spoil one part, which shows that this part alone decides
// the outcome.
https_test_server::response signed_in(const QByteArray& body) {
    https_test_server::response r;
    r.status = 200;
    r.body = body;
    r.content_type = "text/plain; charset=utf-8";
    r.headers = {{"Set-Cookie", "KELMAR_JWT=" + cookie_value + "; Path=/; HttpOnly"}};
    return r;
}

// What the process writes on stderr while it lives.
class stderr_capture {
public:
    stderr_capture() {
        // If the temporary file can't be opened, stderr is left alone and saved stays -1, so
        // restore() has nothing to undo.
        if (file.open()) {
            // Text still buffered belongs to the real stderr; without the flush it could land in
            // the file after the switch and be counted as captured.
            std::fflush(stderr);
            saved = dup(STDERR_FILENO);
            dup2(file.handle(), STDERR_FILENO);
        }
    }
    ~stderr_capture() { restore(); }
    // Ends the capture: stderr is put back before the file is read, so later output is not
    // collected. The duplicated descriptor shares its offset with the file, which therefore stands
    // after the last write and must be rewound.
    QString text() {
        restore();
        file.seek(0);
        return QString::fromUtf8(file.readAll());
    }

private:
    void restore() {
        if (saved >= 0) {
            // Pushes buffered text into the file while descriptor 2 still points there; after
            // dup2() it would go to the real stderr and be missing from the capture.
            std::fflush(stderr);
            dup2(saved, STDERR_FILENO);
            close(saved);
            // Makes a second call do nothing, as happens when text() has run and the destructor
            // follows. Without it an already closed descriptor would be copied over stderr and
            // closed again.
            saved = -1;
        }
    }
    QTemporaryFile file;
    int saved = -1;
};

}  // namespace

// One object serves all tests, so the members below outlive a single test. QtTest pairs a slot
// with the slot of the same name plus "_data" and runs it once for each row, with init() and
// cleanup() around every run.
class tst_widget_user : public QObject {
    Q_OBJECT

    test_certificates certs;
    // Created in initTestCase() from certs, which is declared earlier and so is destroyed later.
    std::unique_ptr<https_test_server> production;
    std::unique_ptr<trace_capture> traces;
    QTemporaryDir dir;
    // Numbers the settings files, so a test doesn't meet the contents or the mode left by an
    // earlier one.
    int files = 0;

    // Settings that reach the test server and accept its certificate, with changes laid over them.
    // An invalid value removes the key: {{"ca_file", QVariant()}} leaves just server_url, while
    // {{"server_timeout_ms", 1000}} adds a third entry.
    QVariantMap server_settings(const QVariantMap& changes = {}) const {
        QVariantMap s{{"server_url", production->base_url()}, {"ca_file", certs.ca_file()}};
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            if (it.value().isValid()) {
                s.insert(it.key(), it.value());
            } else {
                s.remove(it.key());
            }
        }
        return s;
    }

    // A fresh settings file with the given bytes and mode.
    QString settings_file(const QByteArray& bytes, QFileDevice::Permissions mode = owner_only) {
        const QString path = dir.filePath(QStringLiteral("station_%1.json").arg(++files));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(bytes);
            f.close();
        }
        // The mode is set explicitly after writing, because the one a new file gets at creation
        // depends on the umask of the process running the tests.
        QFile::setPermissions(path, mode);
        return path;
    }

    // Writes the presets together with the server settings, so one file can configure the client
    // and fill the panel. A preset replaces a server setting of the same name. Passing a
    // QByteArray picks the other overload, which writes the bytes as they are, broken JSON
    // included.
    QString settings_file(const QJsonObject& presets, QFileDevice::Permissions mode = owner_only) {
        QJsonObject all = QJsonObject::fromVariantMap(server_settings());
        for (auto it = presets.begin(); it != presets.end(); ++it) {
            all.insert(it.key(), it.value());
        }
        return settings_file(QJsonDocument(all).toJson(), mode);
    }

    // The result of configure() is not checked here: the tests with an unreadable ca_file need the
    // client anyway, and expect the reason to show up when they sign in.
    std::unique_ptr<web_nam> client(const QVariantMap& settings) const {
        auto c = std::make_unique<web_nam>();
        QString error;
        c->configure(settings, &error);
        return c;
    }

    // Picks out the sign-in requests in the order the server lists them, so that others, such as
    // /api/get_settings, don't disturb the counts.
    QList<https_test_server::request> auth_requests() const {
        QList<https_test_server::request> found;
        for (const auto& r : production->requests()) {
            if (r.path == "/auth") {
                found << r;
            }
        }
        return found;
    }

    // The widgets are looked up by object name, which makes these names part of what the tests
    // rely on. findChild() returns null for an unknown name.
    static QComboBox* user_box(widget_user& w) { return w.findChild<QComboBox*>("comboBox_user"); }
    static QLineEdit* pass_field(widget_user& w) { return w.findChild<QLineEdit*>("lineEdit_pass"); }
    static QPushButton* sign_button(widget_user& w) { return w.findChild<QPushButton*>("pushButton_sign"); }

    static QStringList items(QComboBox* box) {
        QStringList names;
        for (int i = 0; i < box->count(); ++i) {
            names << box->itemText(i);
        }
        return names;
    }

private slots:
    // If a check here fails, QtTest runs none of the tests, which is why they use production and
    // traces without testing for null.
    void initTestCase() {
        QVERIFY2(certs.is_valid(), qPrintable(certs.error()));
        QVERIFY(dir.isValid());
        production = std::make_unique<https_test_server>(certs);
        QVERIFY(production->is_running());
        // Raised before the capture starts, since the tests count trace lines and expect exact
        // numbers of them.
        debug_level = 6;
        traces = std::make_unique<trace_capture>();
    }

    void cleanupTestCase() { traces.reset(); }

    // Runs before every data row too, so checks such as "one request" or "one trace line" count
    // from zero.
    void init() {
        production->clear();
        traces->clear();
    }

    // Runs after every row, even one whose body failed, so each scenario is also a leak test. The
    // percent-encoded password is looked for as well because that is how it stands in the request
    // body, where a search for the plain text would miss it.
    void cleanup() {
        production->release();
        // The password, in any form, and the cookie never reach a trace line.
        for (const QString& secret :
             {secret_pass, tricky_pass, QString::fromLatin1(QUrl::toPercentEncoding(tricky_pass)),
              QString::fromLatin1(cookie_value)}) {
            QVERIFY2(!traces->mentions(secret), qPrintable(secret));
        }
    }

    void form() {
        auto c = client(server_settings());
        // The panel holds on to the sign-in object, and that to the client. Declared in this
        // order, the locals are destroyed in reverse, so neither pointer outlives its target.
        server_sign_in sign(c.get());
        // The file exists but has no bytes, which isn't valid JSON; the form must still come up
        // complete, with an empty password field.
        widget_user w(&sign, nullptr, settings_file(QByteArray()));
        QCOMPARE(w.objectName(), QString("widget_user"));
        QCOMPARE(w.size(), QSize(348, 93));
        QCOMPARE(w.windowTitle(), QString("Form"));
        QVERIFY(user_box(w) && user_box(w)->isEditable());
        QVERIFY(pass_field(w));
        QCOMPARE(pass_field(w)->echoMode(), QLineEdit::Password);
        QCOMPARE(pass_field(w)->text(), QString());
        QCOMPARE(sign_button(w)->text(), QString("Ok"));
        QCOMPARE(w.findChild<QLabel*>("label")->text(), QString::fromUtf8("Пользователь"));
        QCOMPARE(w.findChild<QLabel*>("label_2")->text(), QString::fromUtf8("Пароль"));
        QVERIFY(w.findChild<QLayout*>("gridLayout"));
    }

    void presets_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("current");

        // The values under "users" are 1 and {}: only the keys count. They are written as b, a and
        // expected as a, b. "zed" becomes the text of the editable box without joining the list.
        QTest::newRow("users sorted, last_user not among them")
            << QByteArray("{\"users\": {\"b\": 1, \"a\": {}}, \"last_user\": \"zed\"}")
            << QStringList{"a", "b"} << "zed";
        QTest::newRow("last_user among users")
            << QByteArray("{\"users\": {\"bob\": 0, \"ann\": 0, \"Яна\": 0}, \"last_user\": \"bob\"}")
            << QStringList{"ann", "bob", QString::fromUtf8("Яна")} << "bob";
        QTest::newRow("users not an object")
            << QByteArray("{\"users\": [\"a\", \"b\"]}") << QStringList() << "";
        QTest::newRow("no file") << QByteArray() << QStringList() << "";
        QTest::newRow("broken file") << QByteArray("{\"users\": {\"a\"") << QStringList() << "";
        QTest::newRow("not an object") << QByteArray("[\"a\"]") << QStringList() << "";
    }

    void presets() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, names);
        QFETCH(QString, current);
        // The server would accept a sign-in, so an attempt nobody asked for would show up both as
        // a request and as a signal.
        production->set_response("POST", "/auth", signed_in("user=x"));
        auto c = client(server_settings());
        // An empty column stands for "no file": the path then names a file that no test creates,
        // rather than a file of zero length.
        const QString path = file.isEmpty() ? dir.filePath("absent.json") : settings_file(file);
        server_sign_in sign(c.get());
        widget_user w(&sign, nullptr, path);
        QSignalSpy connected(&w, &widget_user::signal_connected);
        QCOMPARE(items(user_box(w)), names);
        QCOMPARE(user_box(w)->currentText(), current);
        QCOMPARE(pass_field(w)->text(), QString());
        // Without "pass" nothing is sent until the operator asks.
        QTest::qWait(100);
        QVERIFY(production->requests().isEmpty());
        QCOMPARE(connected.count(), 0);
        QCOMPARE(sign_button(w)->text(), QString("Ok"));
    }

    // The panel shows the presets the station read at start, not what the file holds by now.
    void presets_come_from_the_station_config() {
        const QString path = settings_file(QByteArray(R"({"users": {"b": 0, "a": 0}, "last_user": "b"})"));
        // Has to be built before the file is overwritten. The new contents also carry "pass", so a
        // panel that read the file again would show other names and sign in unasked, and both are
        // checked below.
        station_config_file config(path);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(R"({"users": {"z": 0}, "last_user": "z", "pass": "x"})");
        f.close();
        auto c = client(server_settings());
        server_sign_in sign(c.get());
        widget_user w(&sign, config);
        QCOMPARE(items(user_box(w)), (QStringList{"a", "b"}));
        QCOMPARE(user_box(w)->currentText(), QString("b"));
        QCOMPARE(pass_field(w)->text(), QString());
        QTest::qWait(50);
        QVERIFY(production->requests().isEmpty());
    }

    void last_user_gives_the_password_field_the_focus() {
        auto c = client(server_settings());
        server_sign_in sign(c.get());
        widget_user w(&sign, nullptr,
                      settings_file(QJsonObject{{"users", QJsonObject{{"ann", 0}}}, {"last_user", "ann"}}));
        w.show();
        // Needed before the focus check: focusWidget() is null as long as no window of the
        // application is active.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QCOMPARE(QApplication::focusWidget(), pass_field(w));
    }

    void pass_signs_in_by_itself() {
        production->set_response("POST", "/auth", signed_in(QString::fromUtf8("user=Иванов").toUtf8()));
        production->set_response("POST", "/api/get_settings", {});
        const QString path = settings_file(
            QJsonObject{{"users", QJsonObject{{"ivan", 0}}}, {"last_user", "ivan"}, {"pass", secret_pass}});
        // The client is configured from the same file the panel reads, as the server settings were
        // merged into it.
        auto c = client(station_settings::read(path));
        server_sign_in sign(c.get());
        widget_user w(&sign, nullptr, path);
        // The spy is attached after the constructor has returned. The automatic sign-in must
        // therefore report later, from the event loop; a signal emitted during construction would
        // be missed and the count would stay 0.
        QSignalSpy connected(&w, &widget_user::signal_connected);
        QCOMPARE(pass_field(w)->text(), secret_pass);
        QTRY_COMPARE(connected.count(), 1);
        QCOMPARE(w.user_caption, QString::fromUtf8("Иванов"));
        QCOMPARE(sign_button(w)->text(), QString::fromUtf8("Подключение"));

        const QList<https_test_server::request> auth = auth_requests();
        QCOMPARE(auth.size(), 1);
        QCOMPARE(auth.first().method, QByteArray("POST"));
        QCOMPARE(auth.first().target, QByteArray("/auth"));
        QCOMPARE(auth.first().header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(auth.first().header("Cache-Control"), QByteArray("no-cache"));
        QVERIFY(!auth.first().has_header("X-Requested-With"));
        QVERIFY(!auth.first().has_header("Authorization"));
        // This password has just letters, digits and hyphens, which percent-encoding leaves
        // unchanged, so it can be compared as plain text.
        QCOMPARE(auth.first().body, "identity=ivan&credential=" + secret_pass.toUtf8());
        QCOMPARE(traces->matching("\\(Exc\\) .*\\} auth 200$").size(), 1);

        // The sign-in cookie now goes with the server client's requests.
        drive_to_end(c->get_settings());
        QCOMPARE(production->requests().last().path, QByteArray("/api/get_settings"));
        QCOMPARE(production->requests().last().header("Cookie"), QByteArray("KELMAR_JWT=" + cookie_value));
    }

    void request_body_is_fully_percent_encoded() {
        https_test_server::response refused;
        refused.status = 401;
        // A refusal is enough here, since only the request that was sent matters.
        production->set_response("POST", "/auth", refused);
        auto c = client(server_settings());
        server_sign_in sign(c.get());
        widget_user w(&sign, nullptr, settings_file(QByteArray("{}")));
        const QString user = QString::fromUtf8("Иван Петров");
        user_box(w)->setCurrentText(user);
        pass_field(w)->setText(tricky_pass);
        // Created before the click so that the end of the attempt can't slip past; wait() returns
        // false if nothing arrives within 20 seconds.
        QSignalSpy finished(&sign, &server_sign_in::signal_attempt_finished);
        QTest::mouseClick(sign_button(w), Qt::LeftButton);
        QVERIFY(finished.wait(20000));
        const QList<https_test_server::request> auth = auth_requests();
        QCOMPARE(auth.size(), 1);
        // The typed "%41" goes out as "%2541", its percent sign being encoded too, so decoding
        // once gives "%41" and not "A". A space becomes "%20", and a real plus "%2B", which keeps
        // form decoders from reading it as a space.
        QCOMPARE(auth.first().body,
                 QByteArray("identity=%D0%98%D0%B2%D0%B0%D0%BD%20%D0%9F%D0%B5%D1%82%D1%80%D0%BE%D0%B2"
                            "&credential=a%2Bb%26c%3Dd%2541%20%D1%91"));
        // A form decoder gets back exactly what was typed.
        QCOMPARE(QString::fromUtf8(auth.first().param("identity")), user);
        QCOMPARE(QString::fromUtf8(auth.first().param("credential")), tricky_pass);
    }

    // Success takes three things at once: status 200, a Set-Cookie header and a "=" in the body.
    // The rows after the successful ones each take one away. The caption is what follows the "=",
    // and the button text separates a refusal from a failed connection.
    void success_rule_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("cookie");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("button");

        const QString attempting = QString::fromUtf8("Подключение");
        const QString failed = QString::fromUtf8("Ошибка подключения");
        QTest::newRow("all three") << 200 << true << QString::fromUtf8("user=Иванов").toUtf8() << true
                                   << QString::fromUtf8("Иванов") << attempting;
        // The first "=" splits the body, so "a=b=c" gives the caption "b=c".
        QTest::newRow("several =") << 200 << true << QByteArray("a=b=c") << true << "b=c" << attempting;
        QTest::newRow("nothing after =") << 200 << true << QByteArray("user=") << true << "" << attempting;
        // The length is passed because the plain constructor would stop at the zero byte:
        // "user=Ann" is 8 bytes, the zero is the ninth and "junk" makes 13. The caption ends at
        // "Ann" although the rest was received.
        QTest::newRow("zero byte ends the caption")
            << 200 << true << QByteArray("user=Ann\0junk", 13) << true << "Ann" << attempting;
        const QString again = QString::fromUtf8("Войти");
        QTest::newRow("no = in the body") << 200 << true << QByteArray("welcome") << false << "" << again;
        QTest::newRow("no Set-Cookie") << 200 << false << QByteArray("user=x") << false << "" << again;
        // A wrong password is not a connection fault.
        QTest::newRow("401") << 401 << true << QByteArray("user=x") << false << "" << again;
        QTest::newRow("500") << 500 << true << QByteArray("user=x") << false << "" << failed;
    }

    void success_rule() {
        QFETCH(int, status);
        QFETCH(bool, cookie);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(QString, caption);
        QFETCH(QString, button);
        https_test_server::response r = signed_in(body);
        r.status = status;
        if (!cookie) {
            // Set-Cookie is the one header signed_in() sets, so clearing the list removes just the
            // cookie.
            r.headers.clear();
        }
        production->set_response("POST", "/auth", r);
        auto c = client(server_settings());
        server_sign_in sign(c.get());
        widget_user w(&sign, nullptr, settings_file(QByteArray("{}")));
        QSignalSpy connected(&w, &widget_user::signal_connected);
        QSignalSpy finished(&sign, &server_sign_in::signal_attempt_finished);
        user_box(w)->setCurrentText("ann");
        pass_field(w)->setText(secret_pass);
        w.on_pushButton_sign_clicked();
        QVERIFY(finished.wait(20000));
        QCOMPARE(connected.count(), success ? 1 : 0);
        QCOMPARE(w.user_caption, caption);
        QCOMPARE(sign_button(w)->text(), button);
        // Checked before the second attempt, which would add another such line. The "$" ties the
        // status to the end of the line.
        QCOMPARE(traces->matching(QStringLiteral("\\(Exc\\) .*\\} auth %1$").arg(status)).size(), 1);
        // The panel stays usable: a second attempt goes out again.
        w.on_pushButton_sign_clicked();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
        QCOMPARE(auth_requests().size(), 2);
    }

    // The error column holds names from QNetworkReply::NetworkError, which the trace line must end
    // with. A stalled reply counts as cancelled because the client itself gives up once
    // server_timeout_ms has passed.
    void failed_connections_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("no ca_file") << "untrusted"
                                    << "SslHandshakeFailedError";
        QTest::newRow("ca_file of another CA") << "other CA"
                                               << "SslHandshakeFailedError";
        QTest::newRow("unreachable") << "unreachable"
                                     << "ConnectionRefusedError";
        QTest::newRow("stalled reply") << "stalled"
                                       << "OperationCanceledError";
    }

    void failed_connections() {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        https_test_server::response r = signed_in("user=x");
        r.stall = mode == "stalled";
        production->set_response("POST", "/auth", r);
        QVariantMap changes;
        if (mode == "untrusted") {
            changes = {{"ca_file", QVariant()}};
        } else if (mode == "other CA") {
            changes = {{"ca_file", certs.other_ca_file()}};
        } else if (mode == "unreachable") {
            changes = {{"server_url", QStringLiteral("https://127.0.0.1:%1").arg(closed_port())}};
        } else {
            // One second, far below the 20 seconds the test waits, so the client's own time-out is
            // what ends the attempt.
            changes = {{"server_timeout_ms", 1000}};
        }
        auto c = client(server_settings(changes));
        server_sign_in sign(c.get());
        widget_user w(&sign, nullptr, settings_file(QByteArray("{}")));
        QSignalSpy connected(&w, &widget_user::signal_connected);
        QSignalSpy finished(&sign, &server_sign_in::signal_attempt_finished);
        user_box(w)->setCurrentText("ann");
        pass_field(w)->setText(secret_pass);
        w.on_pushButton_sign_clicked();
        QVERIFY(finished.wait(20000));
        QCOMPARE(connected.count(), 0);
        QCOMPARE(sign_button(w)->text(), QString::fromUtf8("Ошибка подключения"));
        QCOMPARE(traces->matching("\\(Exc\\) .*\\} " + error + "$").size(), 1);
        // No HTTP answer arrived, hence status 0. A failed connection leaves two lines, one with
        // the network error and this one.
        QCOMPARE(traces->matching("\\(Exc\\) .*\\} auth 0$").size(), 1);
        // An untrusted server never receives the password.
        if (mode != "stalled") {
            QVERIFY(production->requests().isEmpty());
        }
    }

    // A failed sign-in says why under the button and in one line on stderr; "%host" is the server's
    // address, "%path" the ca_file.
    void failure_reasons_data() {
        // The host and path are known only at run time, so the rows carry placeholders. The button
        // goes back to the sign-in wording when the server answered but did not let the user in
        // (401, no cookie), and shows the connection error for the rest, status 500 included.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("button");
        const QString failed = QString::fromUtf8("Ошибка подключения");
        const QString attempting = QString::fromUtf8("Подключение");
        const QString again = QString::fromUtf8("Войти");
        const QString untrusted = QString::fromUtf8(
            "Сертификат сервера %host не является доверенным: укажите в ключе ca_file файла настроек файл "
            "сертификата центра, выдавшего его");
        QTest::newRow("wrong name or password")
            << "401" << QString::fromUtf8("Неверное имя пользователя или пароль") << again;
        QTest::newRow("nobody listening")
            << "unreachable" << QString::fromUtf8("Сервер %host недоступен") << failed;
        QTest::newRow("no ca_file") << "untrusted" << untrusted << failed;
        QTest::newRow("ca_file of another CA") << "other CA" << untrusted << failed;
        QTest::newRow("ca_file missing")
            << "ca_file missing" << QString::fromUtf8("Не удалось прочитать файл сертификатов ca_file: %path")
            << failed;
        QTest::newRow("ca_file not PEM")
            << "ca_file not PEM" << QString::fromUtf8("Не удалось прочитать файл сертификатов ca_file: %path")
            << failed;
        QTest::newRow("no data before the time-out")
            << "stalled" << QString::fromUtf8("Сервер %host не отвечает") << failed;
        QTest::newRow("server error")
            << "500" << QString::fromUtf8("Сервер %host отказал во входе: код ответа 500") << failed;
        QTest::newRow("no cookie in the answer")
            << "no cookie" << QString::fromUtf8("Сервер %host не подтвердил вход") << again;
        QTest::newRow("signed in") << "200" << QString() << attempting;
    }

    void failure_reasons() {
        QFETCH(QString, mode);
        QFETCH(QString, reason);
        QFETCH(QString, button);
        https_test_server::response r = signed_in("user=x");
        r.stall = mode == "stalled";
        // Modes other than "401" and "500" keep status 200, so whatever fails there is due to the
        // connection, the certificates or the missing cookie.
        r.status = mode == "401" ? 401 : mode == "500" ? 500 : 200;
        if (mode == "no cookie") {
            r.headers.clear();
        }
        production->set_response("POST", "/auth", r);
        QString host = QStringLiteral("127.0.0.1:%1").arg(production->port());
        const QString path = dir.filePath(mode == "ca_file missing" ? "absent-ca.pem" : "not-pem.pem");
        QVariantMap changes;
        if (mode == "untrusted") {
            changes = {{"ca_file", QVariant()}};
        } else if (mode == "other CA") {
            changes = {{"ca_file", certs.other_ca_file()}};
        } else if (mode == "unreachable") {
            // Asked for once and used twice: a second call could return another port, and the
            // expected text would then name a different address than the one tried.
            const int port = closed_port();
            host = QStringLiteral("127.0.0.1:%1").arg(port);
            changes = {{"server_url", QStringLiteral("https://127.0.0.1:%1").arg(port)}};
        } else if (mode == "stalled") {
            changes = {{"server_timeout_ms", 1000}};
        } else if (mode.startsWith("ca_file")) {
            // For "ca_file missing" the path is left without a file. For "not PEM" the file has an
            // opening marker but no valid certificate; f closes at the end of this block, so the
            // bytes are on disk before the client reads them.
            if (mode == "ca_file not PEM") {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("-----BEGIN CERTIFICATE-----\nnot base64\n");
            }
            changes = {{"ca_file", path}};
        }
        // Done after the branches, because the unreachable case changes host. A reason without a
        // placeholder passes through unchanged.
        reason.replace("%host", host).replace("%path", path);
        auto c = client(server_settings(changes));
        server_sign_in sign(c.get());
        widget_user w(&sign, nullptr, settings_file(QByteArray("{}")));
        auto* label = w.findChild<QLabel*>("label_reason");
        QVERIFY(label);
        QCOMPARE(label->text(), QString());
        QVERIFY(label->isHidden());
        QSignalSpy finished(&sign, &server_sign_in::signal_attempt_finished);
        user_box(w)->setCurrentText("ann");
        pass_field(w)->setText(secret_pass);
        // Shown as the sign-in dialog is, at its own size.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Started just before the click, so anything the window system prints while the panel is
        // being shown doesn't count as output of the sign-in.
        stderr_capture err;
        w.on_pushButton_sign_clicked();
        QVERIFY(finished.wait(20000));
        const QString written = err.text();
        QCOMPARE(sign_button(w)->text(), button);
        QCOMPARE(label->text(), reason);
        QCOMPARE(label->isHidden(), reason.isEmpty());
        if (!reason.isEmpty()) {
            // The whole reason in sight: the window grew to it, no line is cut off.
            QCoreApplication::processEvents();
            // heightForWidth() is the height the wrapped text needs at the label's present width;
            // a smaller label would cut off lines. The next check adds that the label itself lies
            // inside the window.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(QStringLiteral("%1 < %2")
                                    .arg(label->height())
                                    .arg(label->heightForWidth(label->width()))));
            QVERIFY(w.rect().contains(label->geometry()));
        }
        // The reason can contain a file path or a host, which must appear literally and not be
        // read as markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // Empty parts are skipped because the newline that ends the line would otherwise yield a
        // second, empty entry and make the count 2.
        const QStringList lines = written.split('\n', Qt::SkipEmptyParts);
        if (reason.isEmpty()) {
            QVERIFY2(lines.isEmpty(), qPrintable(written));
        } else {
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().endsWith(": " + reason), qPrintable(written));
        }
        // The next attempt starts without the old reason.
        production->set_response("POST", "/auth", signed_in("user=x"));
        // The label is examined right after the slot returns, with no event loop in between, so
        // the old reason has to be cleared when the attempt starts, not when its result arrives.
        w.on_pushButton_sign_clicked();
        QCOMPARE(label->text(), QString());
        QVERIFY(label->isHidden());
    }

    void unconfigured_client_sends_no_sign_in() {
        // Left without configure() on purpose. The "pass" preset still starts a sign-in by itself,
        // and that has to end in an error on the button and one trace line, with nothing sent.
        web_nam c;
        production->set_response("POST", "/auth", signed_in("user=x"));
        server_sign_in sign(&c);
        widget_user w(&sign, nullptr, settings_file(QJsonObject{{"pass", secret_pass}}));
        QSignalSpy connected(&w, &widget_user::signal_connected);
        QTRY_COMPARE(sign_button(w)->text(), QString::fromUtf8("Ошибка подключения"));
        QCOMPARE(connected.count(), 0);
        QVERIFY(production->requests().isEmpty());
        QCOMPARE(traces->matching("\\(Exc\\) .*auth not sent").size(), 1);
    }

    void return_key_in_the_dialog_makes_one_attempt_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("refused") << 401;
        QTest::newRow("signed in") << 200;
    }

    // In a QDialog the Return key can act twice: through the line edit's own signal and by
    // pressing the dialog's default button. One key press must still ask for one sign-in and send
    // one request, whether it is refused or accepted.
    void return_key_in_the_dialog_makes_one_attempt() {
        QFETCH(int, status);
        https_test_server::response r = signed_in("user=x");
        r.status = status;
        production->set_response("POST", "/auth", r);
        auto c = client(server_settings());
        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        server_sign_in sign(c.get());
        // The dialog is the parent and deletes the panel.
        auto* w = new widget_user(&sign, &dialog, settings_file(QByteArray("{}")));
        connect(w, &widget_user::signal_connected, &dialog, &QDialog::accept);
        layout->addWidget(w);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        user_box(*w)->setCurrentText("ann");
        pass_field(*w)->setText(secret_pass);
        pass_field(*w)->setFocus();
        QSignalSpy asked(w, &widget_user::signal_sign_in);
        QSignalSpy finished(&sign, &server_sign_in::signal_attempt_finished);
        QTest::keyClick(pass_field(*w), Qt::Key_Return);
        // Counted at once, since the key event is handled before keyClick() returns; the request
        // count follows when the attempt has finished.
        QCOMPARE(asked.count(), 1);
        QVERIFY(finished.wait(20000));
        QCOMPARE(auth_requests().size(), 1);
        // A dialog starts with the result Rejected, so after a 401 this shows that accept() was
        // not called.
        QCOMPARE(dialog.result(), status == 200 ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }

    // A report is due only when both hold: the file contains a password, and its group or others
    // may read it. The last two rows each drop one of these conditions. The mode travels as an int
    // and is turned back into permissions in the test.
    void readable_settings_file_is_reported_data() {
        QTest::addColumn<bool>("with_pass");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("reported");
        const int others = int(owner_only | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        QTest::newRow("pass, 0644") << true << others << true;
        QTest::newRow("pass, 0640") << true << int(owner_only | QFileDevice::ReadGroup) << true;
        QTest::newRow("pass, 0600") << true << int(owner_only) << false;
        QTest::newRow("no pass, 0644") << false << others << false;
    }

    void readable_settings_file_is_reported() {
        QFETCH(bool, with_pass);
        QFETCH(int, mode);
        QFETCH(bool, reported);
        auto c = client(server_settings());
        QJsonObject presets{{"last_user", "ann"}};
        if (with_pass) {
            presets.insert("pass", secret_pass);
        }
        const QString path = settings_file(presets, QFileDevice::Permissions(mode));
        {
            // The panel lives in a block of its own and no event loop is run there, so the report
            // must come from building the panel and not from the outcome of a sign-in.
            server_sign_in sign(c.get());
            widget_user w(&sign, nullptr, path);
            QCOMPARE(pass_field(w)->text(), with_pass ? secret_pass : QString());
        }
        QCOMPARE(traces->matching("\\(Exc\\) .*readable by group or others").size(), reported ? 1 : 0);
        if (reported) {
            // The report has to name the file, so that the user knows whose permissions to change.
            QVERIFY(traces->mentions(path));
        }
    }
};

// Supplies main() with a QApplication, which widgets need. The include after it brings in the moc
// code, required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(tst_widget_user)
#include "tst_widget_user.moc"
