/*
 * Sends requests through web_nam to a recording HTTPS server and checks what arrives, which
 * connections are used and how failures are reported. For the request bytes, the same request
 * first goes out through a plain QNetworkAccessManager, and the station's request must match it.
 * Other tests read the socket data of curl_reply or let the server delay, stall or refuse. All
 * tests share one server and one trace capture, both emptied by init(), while each test makes a
 * client of its own. After each test, cleanup() fails if the cookie value turned up in the
 * captured messages.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <memory>

#include "drive_task.h"
#include "https_test_server.h"
#include "logging/trace.h"
#include "server/curl_reply.h"
#include "server/server_access_manager.h"
#include "server/server_sign_in.h"
#include "server/web_nam.h"
#include "test_certificates.h"
#include "trace_capture.h"

namespace {

// Distinctive on purpose of the search in cleanup(): a match in a trace line can only come from
// the cookie itself.
const QByteArray cookie_value = "jwt-77aa-cookie";

server_access_manager* manager_of(web_nam& c) {
    return qobject_cast<server_access_manager*>(c.access_manager());
}

// Listening without a port number lets the system pick a free one. After close() nobody listens
// there, so a connection to it is refused.
int closed_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// The headers a request carried, names in lower case, sorted; the fixture's own address entries left out.
QList<QPair<QByteArray, QByteArray>> header_set(const https_test_server::request& r) {
    QList<QPair<QByteArray, QByteArray>> out;
    for (const auto& [name, value] : r.headers) {
        // Names are compared without regard to case. The address entries belong to the connection
        // and not to the request, so they would make two equal requests look different.
        const QByteArray lower = name.toLower();
        if (lower.startsWith("remote_") || lower.startsWith("local_")) {
            continue;
        }
        out.append({lower, value});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Joined into one text so that a failed QCOMPARE prints the headers themselves.
QString show(const QList<QPair<QByteArray, QByteArray>>& headers) {
    QStringList lines;
    for (const auto& [name, value] : headers) {
        lines << QString::fromLatin1(name + ": " + value);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

// The station's HTTP client against a recording HTTPS server: the bytes of its requests, its sockets and
// how it reports a failed exchange.
class tst_server_http : public QObject {
    Q_OBJECT

    test_certificates certs;
    std::unique_ptr<https_test_server> server;
    std::unique_ptr<trace_capture> traces;

    // Starts from settings that point all three services at the test server. A valid value in
    // changes replaces or adds a key, while an invalid QVariant takes the key out.
    QVariantMap settings(const QVariantMap& changes = {}) const {
        QVariantMap s{{"server_url", server->base_url()},
                      {"update_url", server->base_url()},
                      {"telecom_url", server->base_url()},
                      {"ca_file", certs.ca_file()}};
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            if (it.value().isValid()) {
                s.insert(it.key(), it.value());
            } else {
                s.remove(it.key());
            }
        }
        return s;
    }

    // Returns a new client on each call, so neither cookies nor open connections carry over from
    // one test to another.
    std::unique_ptr<web_nam> client(const QVariantMap& changes = {}) const {
        auto c = std::make_unique<web_nam>();
        QString error;
        c->configure(settings(changes), &error);
        return c;
    }

    // The same request sent by the toolkit's own client, trusting the test CA: what the station sent
    // before its requests went through libcurl.
    https_test_server::request sent_by_toolkit(const QByteArray& method, const QByteArray& target,
                                               const QByteArray& content_type, bool xrw,
                                               const QByteArray& body) {
        QNetworkAccessManager plain;
        // The cookie goes into the jar and not into a raw header, so the toolkit itself writes the
        // Cookie line that the station's is compared with.
        plain.cookieJar()->setCookiesFromUrl({QNetworkCookie("KELMAR_JWT", cookie_value)},
                                             QUrl(server->base_url()));
        // The target is already percent-encoded; fromEncoded takes it as such, so %20 and %2B are
        // not encoded a second time.
        QNetworkRequest request(QUrl::fromEncoded(server->base_url().toLatin1() + target));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(certs.ca_file()));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
        request.setRawHeader("Cache-Control", "no-cache");
        if (xrw) {
            request.setRawHeader("X-Requested-With", "XMLHttpRequest");
        }
        QNetworkReply* reply = method == "POST" ? plain.post(request, body) : plain.get(request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // If the reply had already finished, its signal would have come before the spy, and
        // waiting would only run into the time-out.
        if (!reply->isFinished()) {
            finished.wait(20000);
        }
        delete reply;
        // value(0) gives an empty request when nothing arrived, so the comparison in the test
        // fails instead of reading past the end. The record must be empty beforehand, which init()
        // sees to.
        return server->requests().value(0);
    }

private slots:
    void initTestCase() {
        QVERIFY2(certs.is_valid(), qPrintable(certs.error()));
        server = std::make_unique<https_test_server>(certs);
        QVERIFY(server->is_running());
        debug_level = 6;
        // Lives until cleanupTestCase(), so the messages of each test can be searched.
        traces = std::make_unique<trace_capture>();
    }

    void cleanupTestCase() { traces.reset(); }

    void init() {
        server->clear();
        traces->clear();
    }

    void cleanup() {
        server->release();
        // Searched after each test, whether it passed or not; init() has emptied the capture, so a
        // hit belongs to the test that just ran.
        QVERIFY(!traces->mentions(QString::fromLatin1(cookie_value)));
    }

    // Each kind of request reaches the server as the toolkit's client sent it: method, target, body and
    // every header.
    void request_bytes_as_before_data() {
        // op selects the client call in the test; the other columns describe the same request for
        // the toolkit's client and must agree with the arguments used in that call.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("content_type");
        QTest::addColumn<bool>("xrw");
        QTest::addColumn<QByteArray>("body");

        const QByteArray json = "application/json";
        QTest::newRow("JSON, no fields")
            << "get_settings" << QByteArray("POST") << QByteArray("/api/get_settings") << json << true
            << QByteArray("{}");
        // The bodies are compared byte for byte. Members stand in alphabetical order, as
        // QJsonObject keeps them, and the modem number is above 2^31, so a signed 32-bit
        // conversion would show.
        QTest::newRow("JSON, text with mark-up and Cyrillic")
            << "add_calib_log" << QByteArray("POST") << QByteArray("/api/add_calib_log") << json << true
            << QByteArray("{\"log\":\"строка <b>x</b> & \\\"q\\\"\",\"modem_id\":3000000000}");
        // f_ack is a string while the two ids are numbers; the byte comparison holds the station
        // to that difference.
        QTest::newRow("JSON, downlink with station")
            << "send_modem_dl_no_ack" << QByteArray("POST") << QByteArray("/api/send_dl") << json << true
            << QByteArray(R"({"f_ack":"1","modem_id":42,"payload":"EF413C007900","station_id":7})");
        QTest::newRow("JSON without waiting")
            << "post_calib_log" << QByteArray("POST") << QByteArray("/api/add_calib_log") << json << true
            << QByteArray(R"({"log":"x","modem_id":42})");
        QTest::newRow("plain GET") << "get_update_file" << QByteArray("GET")
                                   << QByteArray("/update/fw/v1.bin") << json << true << QByteArray();
        // The payload "EF41 00+" travels as EF41%2000%2B. The plus has to be encoded because a
        // bare one in a query can be read as a space. This is also a GET without the
        // X-Requested-With header.
        QTest::newRow("query GET") << "send_vidod_modem_dl_no_ack" << QByteArray("GET")
                                   << QByteArray(
                                          "/telecom/api/send_dl?api_key=&modem_id=42&f_ack=0&payload="
                                          "EF41%2000%2B")
                                   << json << false << QByteArray();
        // The Cyrillic letter becomes its two UTF-8 bytes, %D0%AF, and the space %20. The signs +,
        // & and = become %2B, %26 and %3D, as a bare & or = would break the form into other
        // fields.
        QTest::newRow("sign-in form") << "sign_in" << QByteArray("POST") << QByteArray("/auth")
                                      << QByteArray("application/x-www-form-urlencoded") << false
                                      << QByteArray("identity=%D0%AF%20ann&credential=p%2Bw%26%3D");
    }

    void request_bytes_as_before() {
        QFETCH(QString, op);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, content_type);
        QFETCH(bool, xrw);
        QFETCH(QByteArray, body);

        const https_test_server::request before = sent_by_toolkit(method, target, content_type, xrw, body);
        // Makes sure the reference request carried the row's body before anything is measured
        // against it.
        QCOMPARE(before.body, body);
        // Removes the reference request, so that the count and first() below refer to the
        // station's request alone.
        server->clear();

        auto c = client();
        // The same cookie as in sent_by_toolkit, or the Cookie headers would differ.
        c->access_manager()->cookieJar()->setCookiesFromUrl({QNetworkCookie("KELMAR_JWT", cookie_value)},
                                                            QUrl(server->base_url()));
        if (op == "get_settings") {
            drive_to_end(c->get_settings());
        } else if (op == "add_calib_log") {
            drive_to_end(c->add_calib_log(3000000000u, QString::fromUtf8("строка <b>x</b> & \"q\"")));
        } else if (op == "send_modem_dl_no_ack") {
            drive_to_end(c->send_modem_dl_no_ack(42, "EF413C007900", 7));
        } else if (op == "post_calib_log") {
            // This call hands back a reply and not a task, so the test waits for its signal and
            // deletes it.
            QNetworkReply* reply = c->post_calib_log(42, "x");
            QVERIFY(reply);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            QVERIFY(finished.wait(20000));
            delete reply;
        } else if (op == "get_update_file") {
            drive_to_end(c->get_update_file("fw/v1.bin"));
        } else if (op == "send_vidod_modem_dl_no_ack") {
            drive_to_end(c->send_vidod_modem_dl_no_ack(42, "EF41 00+"));
        } else if (op == "sign_in") {
            server_sign_in sign(c.get());
            drive_to_end(sign.attempt(QString::fromUtf8("Я ann"), QStringLiteral("p+w&=")));
        }
        // Exactly one request: an extra or repeated one fails here, and so does an op that no
        // branch above handles.
        QCOMPARE(server->requests().size(), 1);
        const https_test_server::request after = server->requests().first();
        QCOMPARE(after.method, before.method);
        QCOMPARE(after.target, before.target);
        QCOMPARE(after.body, before.body);
        // The full sets are compared, so a header the station adds or leaves out fails the test as
        // much as a changed value.
        QCOMPARE(show(header_set(after)), show(header_set(before)));
    }

    // Headers and body leave without waiting for an ACK, and the next request reuses the connection.
    void socket_has_no_delay_and_is_kept() {
        auto c = client();
        https_test_server::response r;
        r.body = R"({"data":{}})";
        server->set_response("POST", "/api/get_settings", r);
        const QNetworkRequest request(QUrl(server->base_url() + QStringLiteral("/api/get_settings")));

        QList<qintptr> sockets;
        QList<long> opened;
        for (int i = 0; i < 2; ++i) {
            QNetworkReply* reply = c->access_manager()->post(request, QByteArray("{}"));
            auto* curl = qobject_cast<curl_reply*>(reply);
            QVERIFY(curl);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            QVERIFY(reply->isFinished() || finished.wait(20000));
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            // Both values are read before the reply is deleted, as they are asked from the reply
            // object.
            sockets << curl->socket_descriptor();
            opened << curl->connections_opened();
            QVERIFY(sockets.last() >= 0);
            int flag = 0;
            socklen_t length = sizeof flag;
            // Asks the system for the option on the live socket, which stays open after the reply
            // has finished. A non-zero flag means small segments are not held back until earlier
            // data is acknowledged.
            QCOMPARE(getsockopt(static_cast<int>(sockets.last()), IPPROTO_TCP, TCP_NODELAY, &flag, &length),
                     0);
            QVERIFY(flag != 0);
            delete reply;
        }
        // The first request opens one connection and the second none. The equal descriptors below
        // would not prove reuse alone, because the system can hand out the number of a closed
        // socket again.
        QCOMPARE(opened, (QList<long>{1, 0}));
        QCOMPARE(sockets.at(1), sockets.at(0));
    }

    // After a drop the next request opens a new connection, as a sign-in attempt needs.
    void dropped_connections_are_not_reused() {
        auto c = client();
        server->set_response("POST", "/api/get_settings", {});
        const QNetworkRequest request(QUrl(server->base_url() + QStringLiteral("/api/get_settings")));
        QList<long> opened;
        for (int i = 0; i < 3; ++i) {
            // The second request still reuses the connection of the first, giving 1, 0. That makes
            // the 1 of the third request the effect of the drop and not of a client that always
            // reconnects.
            if (i == 2) {
                manager_of(*c)->drop_connections();
            }
            QNetworkReply* reply = c->access_manager()->post(request, QByteArray("{}"));
            QSignalSpy finished(reply, &QNetworkReply::finished);
            QVERIFY(reply->isFinished() || finished.wait(20000));
            opened << qobject_cast<curl_reply*>(reply)->connections_opened();
            delete reply;
        }
        QCOMPARE(opened, (QList<long>{1, 0, 1}));
    }

    // Cookies the server sets go with every later request they cover, and a newer one replaces the old.
    void cookies_reach_later_requests() {
        auto c = client();
        https_test_server::response auth;
        auth.content_type = "text/plain";
        auth.body = "user=ann";
        // Two Set-Cookie lines in one reply, both of which must be kept. The second cookie is
        // limited to /update, so the API requests must not carry it.
        auth.headers = {{"Set-Cookie", "KELMAR_JWT=" + cookie_value + "; Path=/; HttpOnly"},
                        {"Set-Cookie", "narrow=1; Path=/update"}};
        server->set_response("POST", "/auth", auth);
        https_test_server::response renewed;
        renewed.body = R"({"data":{}})";
        // Same name and path as the cookie from the sign-in, so it takes that one's place from the
        // next request on.
        renewed.headers = {{"Set-Cookie", "KELMAR_JWT=renewed-77aa; Path=/"}};
        server->set_response("POST", "/api/get_settings", renewed);
        server->set_response("POST", "/api/get_permissions", {});
        server->set_response("GET", "/update/fw.bin", {});

        server_sign_in sign(c.get());
        QVERIFY(drive_to_end(sign.attempt("ann", "pw")));
        drive_to_end(c->get_settings());
        drive_to_end(c->get_permissions());
        drive_to_end(c->get_update_file("fw.bin"));

        QStringList cookies;
        for (const auto& r : server->requests()) {
            cookies << QString::fromLatin1(r.path + " " + r.header("Cookie"));
        }
        // "/auth " ends in a blank because that request had no cookie yet. The get_settings
        // request still carries the old value, as the new one comes only with its reply. For
        // /update the cookie with the longer path goes first.
        QCOMPARE(cookies, (QStringList{"/auth ", "/api/get_settings KELMAR_JWT=" + cookie_value,
                                       "/api/get_permissions KELMAR_JWT=renewed-77aa",
                                       "/update/fw.bin narrow=1; KELMAR_JWT=renewed-77aa"}));
    }

    // A stop destroys the step while its request waits: the request is abandoned and the next one goes
    // out as usual.
    void abandoned_request_leaves_the_client_usable() {
        auto c = client();
        https_test_server::response slow;
        slow.body = R"({"data":{"a":1}})";
        slow.delay_ms = 20000;
        server->set_response("POST", "/api/get_settings", slow);
        https_test_server::response quick;
        quick.body = R"({"data":["workman"]})";
        server->set_response("POST", "/api/get_permissions", quick);
        {
            // The task is destroyed at the end of this block, long before the 20 s delay is over.
            started_task<QVariantMap> waiting(c->get_settings());
            // The request must have reached the server first; otherwise the test would only cover
            // a task dropped before anything was sent.
            QTRY_COMPARE(server->requests().size(), 1);
            QTest::qWait(50);
            QVERIFY(!waiting.done());
        }
        QCOMPARE(drive_to_end(c->get_permissions()), QStringList{"workman"});
        // Neither the abandoned reply nor the finished one is left behind.
        QTRY_VERIFY(c->access_manager()->findChildren<curl_reply*>().isEmpty());
    }

    // How an exchange ended: an HTTP answer of any status, or the reason there was none.
    void failure_kinds_data() {
        // The status is 0 whenever no complete HTTP answer came, and failure then gives the
        // reason. A 500 is an answer, so its failure is none.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("failure");
        QTest::newRow("answered") << "served" << 200 << int(server_failure::none);
        QTest::newRow("refused by the server") << "refused" << 500 << int(server_failure::none);
        QTest::newRow("nobody listening") << "unreachable" << 0 << int(server_failure::unreachable);
        QTest::newRow("certificate of an unknown CA") << "untrusted" << 0 << int(server_failure::untrusted);
        QTest::newRow("no data before the time-out") << "silent" << 0 << int(server_failure::timed_out);
        // The server's status is 200 in this row, but a body that stops half way does not count as
        // an answer, so 0 is expected.
        QTest::newRow("stalls in the body") << "stall" << 0 << int(server_failure::timed_out);
        QTest::newRow("another host") << "elsewhere" << 0 << int(server_failure::not_sent);
    }

    void failure_kinds() {
        QFETCH(QString, mode);
        QFETCH(int, status);
        QFETCH(int, failure);
        // One second keeps the silent and stalled rows short, and the 20 s delay of the silent row
        // is well beyond it.
        QVariantMap changes{{"server_timeout_ms", 1000}};
        if (mode == "unreachable") {
            changes.insert("server_url", QStringLiteral("https://127.0.0.1:%1").arg(closed_port()));
        } else if (mode == "untrusted") {
            // A CA that did not issue the server's certificate, so the exchange has to fail on
            // trust although the server is up.
            changes.insert("ca_file", certs.other_ca_file());
        }
        auto c = client(changes);
        https_test_server::response r;
        r.status = mode == "refused" ? 500 : 200;
        r.body = R"({"data":{"a":1}})";
        r.delay_ms = mode == "silent" ? 20000 : 0;
        r.stall = mode == "stall";
        server->set_response("POST", "/api/get_settings", r);
        // The port is that of the running test server, so this row fails because of the host name
        // and not because nobody listens.
        const QString base = mode == "elsewhere" ? QStringLiteral("https://localhost:%1").arg(server->port())
                                                 : manager_of(*c)->production_url();
        QNetworkReply* reply =
            c->access_manager()->post(QNetworkRequest(QUrl(base + "/api/get_settings")), "{}");
        QByteArray body;
        // Starts with a value no row expects, so a fetch that leaves it unset cannot pass.
        server_failure seen = server_failure::lost;
        QCOMPARE(drive_to_end(manager_of(*c)->fetch(reply, &body, &seen)), status);
        QCOMPARE(int(seen), failure);
        // With an HTTP answer the body must come through whole, also for the 500.
        if (failure == int(server_failure::none)) {
            QCOMPARE(body, r.body);
        }
        delete reply;
    }
};

QTEST_GUILESS_MAIN(tst_server_http)
#include "tst_server_http.moc"
