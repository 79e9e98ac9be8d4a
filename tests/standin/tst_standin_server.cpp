/*
 * Runs a standin_server in the test process, sends it HTTPS requests over the loopback address and
 * compares the replies, the stored rows and the calls that reach the bench. The start() helper
 * builds the server on a temporary directory, and client() or signed_in() then gives a
 * station_client for it. Requests that need the bench depend on the main thread running its event
 * loop, because fake_bench must be called there. Where a test has to keep that loop idle, it uses
 * the blocking raw_client from a second thread. A second test class covers the request log, and
 * main() runs the two one after the other.
 */
#include <httplib.h>

#include <sqlite3.h>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QEventLoop>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <memory>
#include <thread>

#include "sim/bench_link.h"
#include "sim/server/password_hash.h"
#include "sim/server/standin_server.h"
#include "standin_test_client.h"

namespace {

// The password holds the characters that form encoding can spoil: a plus, a space, non-ASCII
// letters, an ampersand and an equals sign. If one of them is escaped or decoded wrongly, the
// sign-in tests fail.
const QString kPassword = QStringLiteral("s3cret+ пароль&=");

// Stands in for the virtual meter bench: records what reaches it and on which thread.
class fake_bench : public bench_link {
public:
    struct downlink {
        quint32 modem;
        QByteArray payload;
        quint32 station;
    };
    // Modem numbers that count as having a virtual meter. A downlink to any other number is
    // reported as not delivered.
    QSet<quint32> meters;
    QHash<quint32, QVariantList> bs;
    // Every downlink the bench was asked to deliver, in order, including those it turned down.
    QVector<downlink> got;
    // Has to stay 0: the real bench lives on the main thread, so the server must bring its calls
    // there from the threads that handle requests.
    int off_thread_calls = 0;

    // The call is recorded before the meter is looked up, so a test can tell "asked and refused"
    // from "not asked". With meters = {77}, a downlink to 999 returns false but still adds an
    // entry to got.
    bool deliver_downlink(quint32 modem, const QByteArray& payload, quint32 station_id) override {
        note_thread();
        got.append({modem, payload, station_id});
        return meters.contains(modem);
    }
    // A modem without an entry gives an empty list, on which the server is expected to fall back
    // to the records in its store.
    QVariantList base_station_data(quint32 modem) override {
        note_thread();
        return bs.value(modem);
    }

private:
    void note_thread() {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
            ++off_thread_calls;
        }
    }
};

// Malformed text gives a null document and no error. The test that uses these documents as
// expected replies therefore checks for null first.
QJsonDocument json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text));
}

// The message goes in as a value and is escaped by the JSON classes, so callers can write quotes
// in it as they should appear to the client.
QJsonDocument error_reply(const char* text) {
    return QJsonDocument(QJsonObject{{"error", QString::fromUtf8(text)}});
}

// The second setting is a text that itself holds JSON, not a nested object, hence the escaped
// quotes. A server that unpacked it on the way out would fail the comparison.
QJsonDocument settings_reply() {
    const QJsonObject data{
        {"tarvel_calib_ts_build", 1666341600},
        {"tarvel_calib_dev_settings",
         "{\"P1\":[{\"rem\":\"r1\",\"req_hex\":\"EF10040000\",\"resp_hex\":\"EF1004\"}]}"}};
    return QJsonDocument(QJsonObject{{"data", data}});
}

// A file that cannot be opened reads as empty. Before two results are compared, one of them should
// be checked for content, or two failures would look equal.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A blocking client for the tests that must keep the main thread away from its event loop.
struct raw_client {
    // The client accepts the server only through the CA file it wrote, so a request also proves
    // that the certificate fits 127.0.0.1. The read time-out of 60 s is far above the 300 ms bench
    // wait of the 503 test, so the server's answer comes first there.
    raw_client(int port, const QString& ca) : cli("127.0.0.1", port) {
        cli.set_ca_cert_path(QFile::encodeName(ca).constData());
        cli.enable_server_certificate_verification(true);
        cli.set_read_timeout(60, 0);
    }
    // Must succeed before post(), which sends the cookie kept here. QUrlQuery escapes the
    // ampersand and the space but leaves a plus as it is, so a successful sign-in means that the
    // server reads a bare plus in the form as a plus and not as a space.
    bool sign_in() {
        QUrlQuery q;
        q.addQueryItem("identity", "ivanov");
        q.addQueryItem("credential", kPassword);
        auto res =
            cli.Post("/auth", q.query(QUrl::FullyEncoded).toStdString(), "application/x-www-form-urlencoded");
        if (!res || res->status != 200) {
            return false;
        }
        // Only the name and value go back to the server. "KELMAR_JWT=abc; Path=/" is cut at the
        // first semicolon to "KELMAR_JWT=abc".
        const std::string set = res->get_header_value("Set-Cookie");
        cookie = {{"Cookie", set.substr(0, set.find(';'))}};
        return true;
    }
    // Returns 0 when no HTTP reply came at all, for example when the connection was refused or
    // closed, so callers can tell that from a status sent by the server.
    int post(const std::string& path, const std::string& body) {
        auto res = cli.Post(path.c_str(), cookie, body, "application/json");
        return res ? res->status : 0;
    }
    httplib::SSLClient cli;
    httplib::Headers cookie;
};

}  // namespace

// The test library calls init() before and cleanup() after each test function, and for each data
// row too. A row thus starts with an empty data directory and cannot see what an earlier row
// stored. A slot whose name ends in _data fills the table for the slot without that ending.
class tst_standin_server : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<standin_server> server_;
    fake_bench bench_;

    // Starts a server on the "data" directory of the current test. A second call in the same test
    // finds the files of the first, which the restart test relies on. A null bench means that the
    // server works from its store alone. The port is not set here, so tests have to take it from
    // port() or base_url().
    bool start(bench_link* bench, int bench_wait_ms = 10000, bool seed = true) {
        // The new object is built before an older one in server_ is destroyed. A test that
        // restarts therefore resets server_ first, so that the two do not overlap.
        server_ = std::make_unique<standin_server>(bench);
        standin_server::config cfg;
        cfg.data_dir = dir_->filePath("data");
        cfg.seed_path = seed ? QStringLiteral(STANDIN_TEST_SEED) : QString();
        cfg.bench_wait_ms = bench_wait_ms;
        QString error;
        if (!server_->start(cfg, &error)) {
            qWarning() << error;
            return false;
        }
        return server_->port() > 0;
    }
    // Gives a client that has not signed in, for requests that must be refused or that need no
    // session. The server must have been started, since its address and CA file are read here.
    std::unique_ptr<station_client> client() {
        return std::make_unique<station_client>(server_->base_url(), server_->ca_path());
    }
    // Returns the client even if the sign-in failed. QVERIFY cannot be used here because it leaves
    // the function with a plain return, so the failure is only logged and the caller's own status
    // check then fails.
    std::unique_ptr<station_client> signed_in() {
        auto c = client();
        const http_reply r = c->sign_in("ivanov", kPassword);
        if (r.status != 200) {
            qWarning() << "sign-in failed" << r.status << r.body;
        }
        return c;
    }
    // Runs one statement on a connection of its own while the server may be using the store.
    // Returns the first column of each row followed by a newline, and skips rows where it is NULL.
    // If the store cannot be opened or the statement is wrong, the result is empty, so a caller
    // should compare it with text it expects.
    QString sql_text(const char* sql) {
        sqlite3* db = nullptr;
        QString out;
        if (sqlite3_open_v2(QFile::encodeName(server_->store_path()).constData(), &db, SQLITE_OPEN_READWRITE,
                            nullptr) == SQLITE_OK) {
            // The server may hold a lock at this moment. Waiting up to 5 s for it avoids a "busy"
            // error that would come and go between runs.
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
                // An UPDATE takes effect in the first step, which returns no row, so the loop body
                // is skipped and the result stays empty.
                while (sqlite3_step(st) == SQLITE_ROW) {
                    if (sqlite3_column_count(st) > 0 && sqlite3_column_text(st, 0)) {
                        out += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) +
                               "\n";
                    }
                }
            }
            // Finalizing must come before the close, because a connection with an open statement
            // cannot be closed. Both calls accept a null pointer, and SQLite may hand out a handle
            // even when opening fails, so the close is not tied to success.
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // The bench is a member that outlives a single test, so meters, records and counters of
        // the previous test are cleared here.
        bench_ = fake_bench();
    }
    // The server goes first, as its store and certificates lie in the directory that the second
    // line deletes.
    void cleanup() {
        server_.reset();
        dir_.reset();
    }

    void sign_in_is_refused_data() {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("credential");
        QTest::addColumn<int>("status");
        QTest::newRow("wrong password") << "ivanov"
                                        << "s3cret" << 401;
        // The password with its plus turned into a space is a different password and must fail.
        // This would pass wrongly if the server treated the two characters alike.
        QTest::newRow("plus read as space") << "ivanov" << QString(kPassword).replace('+', ' ') << 401;
        QTest::newRow("other user's password") << "petrova" << kPassword << 401;
        QTest::newRow("unknown user") << "sidorov" << kPassword << 401;
        QTest::newRow("empty password") << "ivanov"
                                        << "" << 401;
        // An empty identity is a faulty request and gives 400, whereas an empty password is just a
        // wrong one and gives 401 like the rows above.
        QTest::newRow("no identity") << "" << kPassword << 400;
        // The HTTP library's limit for form bodies, which the README gives.
        QTest::newRow("form over 8 KiB") << "ivanov" << QString(9000, QLatin1Char('x')) << 413;
    }
    // Besides the status, a refusal must leave nothing that a client could take for a success: no
    // cookie, and no working session on the next request.
    void sign_in_is_refused() {
        QFETCH(QString, identity);
        QFETCH(QString, credential);
        QFETCH(int, status);
        QVERIFY(start(nullptr));
        auto c = client();
        const http_reply r = c->sign_in(identity, credential);
        QCOMPARE(r.status, status);
        QVERIFY(r.set_cookie.isEmpty());
        // A successful reply reads "user=" and the display name, so a refusal must not contain an
        // equals sign.
        QVERIFY(!r.body.contains('='));
        QCOMPARE(c->post_json("/api/get_permissions", "{}").status, 401);
    }

    void sign_in_sets_the_session_cookie_data() {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("credential");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("permissions");
        QTest::newRow("non-ASCII display name") << "ivanov" << kPassword << QString("user=Иванов И.И.")
                                                << QStringList{"workman", "otc_skip_rele"};
        QTest::newRow("display name defaults to the name")
            << "petrova"
            << "otc-pass" << QString("user=petrova") << QStringList{"otc"};
    }
    // Checks the reply to a good sign-in, the attributes of its cookie and that the cookie opens
    // the production requests.
    void sign_in_sets_the_session_cookie() {
        QFETCH(QString, identity);
        QFETCH(QString, credential);
        QFETCH(QString, body);
        QFETCH(QStringList, permissions);
        QVERIFY(start(nullptr));
        auto c = client();
        // Taken before the request, so the lower bound on the expiry below holds however long the
        // sign-in takes.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const http_reply r = c->sign_in(identity, credential);
        QCOMPARE(r.status, 200);
        QCOMPARE(QString::fromUtf8(r.body), body);
        const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(r.set_cookie);
        QCOMPARE(cookies.size(), 1);
        const QNetworkCookie& k = cookies.at(0);
        QCOMPARE(k.name(), QByteArray("KELMAR_JWT"));
        // The cookie must be hidden from page scripts and sent only over TLS, and its path "/"
        // makes it valid for both the /api and the /devices requests.
        QVERIFY(k.isHttpOnly());
        QVERIFY(k.isSecure());
        QCOMPARE(k.path(), QString("/"));
        QVERIFY(k.expirationDate().isValid());
        QVERIFY(k.expirationDate().toSecsSinceEpoch() >= before + 3600);
        QVERIFY(k.value().size() >= 43);
        // The cookie jar now carries the session, as in the station.
        const http_reply p = c->post_json("/api/get_permissions", "{}");
        QCOMPARE(p.status, 200);
        QCOMPARE(p.json(), QJsonDocument(QJsonObject{{"data", QJsonArray::fromStringList(permissions)}}));
        // Two sign-ins, two different sessions.
        const http_reply again = client()->sign_in(identity, credential);
        QVERIFY(QNetworkCookie::parseCookies(again.set_cookie).value(0).value() != k.value());
    }

    // Builds two rows for each path, one without a cookie and one with a well-named cookie that
    // the server did not issue. The last path does not exist and must still give 401, so the
    // session has to be checked before the path is reported as unknown.
    void production_requests_need_a_session_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("cookie");
        const QStringList paths{"/api/get_settings",
                                "/api/get_permissions",
                                "/api/get_etalons",
                                "/api/device",
                                "/api/send_dl",
                                "/devices/check_action",
                                "/devices/make_action",
                                "/api/add_calib_log",
                                "/api/get_calib_logs",
                                "/api/add_axsem_cal",
                                "/api/get_axsem_cal",
                                "/api/get_apikey",
                                "/api/add_flash_controller",
                                "/api/no_such_thing"};
        for (const QString& p : paths) {
            QTest::newRow(qPrintable(p + " without cookie")) << p << QByteArray();
            QTest::newRow(qPrintable(p + " forged cookie"))
                << p << QByteArray("KELMAR_JWT=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        }
    }
    void production_requests_need_a_session() {
        QFETCH(QString, path);
        QFETCH(QByteArray, cookie);
        QVERIFY(start(&bench_));
        // The body joins the fields that the different requests read, so a refusal comes from the
        // missing session and not from a missing field.
        const http_reply r = client()->post_json(
            path, R"({"modem_id":42,"modem_ids":[42],"payload":"EF41","status_id":4})", cookie);
        QCOMPARE(r.status, 401);
        // The bench records even the downlinks it refuses, so an empty list shows that
        // /api/send_dl stopped before reaching it.
        QVERIFY(bench_.got.isEmpty());
    }

    void expired_or_revoked_session_is_refused() {
        QVERIFY(start(nullptr));
        auto c = signed_in();
        // The session has to work first, or the 401 below would prove nothing.
        QCOMPARE(c->post_json("/api/get_settings", "{}").status, 200);
        // A second connection to the store, as an administrator would have.
        sql_text("UPDATE sessions SET expires = 1");
        // The same cookie is refused once its stored expiry lies in the past, so the server has to
        // consult the store on this request and not rely on what it knew at sign-in.
        QCOMPARE(c->post_json("/api/get_settings", "{}").status, 401);
    }

    // Each row is one request to a freshly seeded server without a bench, with the status and the
    // whole JSON reply it must give. Rows do not affect each other, which is why the "none yet"
    // rows hold although other rows add such records.
    void replies_for_the_seeded_data_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonDocument>("expected");
        QTest::newRow("get_settings") << "/api/get_settings" << QByteArray("{}") << 200 << settings_reply();
        QTest::newRow("get_settings empty body")
            << "/api/get_settings" << QByteArray() << 200 << settings_reply();
        QTest::newRow("get_permissions") << "/api/get_permissions" << QByteArray("{}") << 200
                                         << json(R"({"data":["workman","otc_skip_rele"]})");
        QTest::newRow("get_etalons")
            << "/api/get_etalons" << QByteArray("{}") << 200
            << json(R"({"data":[{"modem_id":555001,"cal":"EF09AA"},{"modem_id":555002,"cal":""}]})");
        const QJsonDocument dev43 = json(
            R"({"data":[{"modem_id":43,"bs_data":[{"bs_id":9,"last_hb_ts":1600000000,"f_offset":-2500,"aver_snr":1,"aver_dl_nsnr":2,"aver_rssi":-90,"aver_dl_rssi":-95}]}]})");
        QTest::newRow("device") << "/api/device" << QByteArray(R"({"modem_ids":[43]})") << 200 << dev43;
        // A number that the store does not know is left out of the reply without an error, so the
        // answer equals the one for 43 alone.
        QTest::newRow("device with marker")
            << "/api/device" << QByteArray(R"({"modem_ids":[43,12345]})") << 200 << dev43;
        QTest::newRow("device without records")
            << "/api/device" << QByteArray(R"({"modem_ids":[3000000000]})") << 200
            << json(R"({"data":[{"modem_id":3000000000,"bs_data":[]}]})");
        // A modem number above 2147483647 may arrive as a negative 32-bit value. Adding 4294967296
        // to -1294967296 gives 3000000000, and the reply uses the unsigned form.
        QTest::newRow("device as signed number")
            << "/api/device" << QByteArray(R"({"modem_ids":[-1294967296]})") << 200
            << json(R"({"data":[{"modem_id":3000000000,"bs_data":[]}]})");
        QTest::newRow("device unknown")
            << "/api/device" << QByteArray(R"({"modem_ids":[999]})") << 200 << json(R"({"data":[]})");
        QTest::newRow("device ids not a list")
            << "/api/device" << QByteArray(R"({"modem_ids":42})") << 400
            << error_reply("\"modem_ids\" must be an array of modem numbers");
        // The reply maps the modem number, as text, to whether the action is allowed. The unknown
        // 999 gets no entry at all, not false.
        QTest::newRow("check_action 4")
            << "/devices/check_action" << QByteArray(R"({"modem_ids":[42,43,999],"status_id":4})") << 200
            << json(R"({"42":true,"43":false})");
        // Device 42 is refused until a calibration is recorded for it;
        // calibration_record_allows_the_inspection() shows the change to true.
        QTest::newRow("check_action 5 before calibration")
            << "/devices/check_action" << QByteArray(R"({"modem_ids":[42,3000000000],"status_id":5})") << 200
            << json(R"({"42":false,"3000000000":true})");
        QTest::newRow("check_action unknown only")
            << "/devices/check_action" << QByteArray(R"({"modem_ids":[999],"status_id":4})") << 200
            << json("{}");
        QTest::newRow("check_action without status")
            << "/devices/check_action" << QByteArray(R"({"modem_ids":[42]})") << 400
            << error_reply("\"status_id\" must be a whole number");
        // Unlike check_action, which skips unknown devices, recording an action for one is an
        // error.
        QTest::newRow("make_action unknown device")
            << "/devices/make_action" << QByteArray(R"({"comment":"","modem_id":999,"status_id":4})") << 404
            << json(R"({"error":"unknown device 999"})");
        QTest::newRow("make_action") << "/devices/make_action"
                                     << QByteArray(R"({"comment":"ok","modem_id":42,"status_id":4})") << 200
                                     << json(R"({"data":{"modem_id":42,"status_id":4}})");
        // With no bench the request still succeeds: the downlink is stored and "delivered" says
        // that no meter received it.
        QTest::newRow("send_dl store only")
            << "/api/send_dl"
            << QByteArray(R"({"f_ack":"1","modem_id":43,"payload":"EF413C007900","station_id":7})") << 200
            << json(R"({"data":{"modem_id":43,"delivered":false}})");
        QTest::newRow("send_dl unknown device")
            << "/api/send_dl" << QByteArray(R"({"f_ack":"1","modem_id":999,"payload":"EF41"})") << 404
            << json(R"({"error":"unknown device 999"})");
        QTest::newRow("send_dl without payload")
            << "/api/send_dl" << QByteArray(R"({"f_ack":"1","modem_id":43})") << 400
            << error_reply("\"payload\" must be text");
        QTest::newRow("add_calib_log") << "/api/add_calib_log" << QByteArray(R"({"log":"x","modem_id":42})")
                                       << 200 << json(R"({"data":{"modem_id":42}})");
        QTest::newRow("add_calib_log log not text")
            << "/api/add_calib_log" << QByteArray(R"({"log":5,"modem_id":42})") << 400
            << error_reply("\"log\" must be text");
        QTest::newRow("get_calib_logs none yet")
            << "/api/get_calib_logs" << QByteArray(R"({"modem_id":42})") << 200 << json(R"({"data":[]})");
        QTest::newRow("add_axsem_cal")
            << "/api/add_axsem_cal" << QByteArray(R"({"cal":"0A0B","modem_id":42})") << 200
            << json(R"({"data":{"modem_id":42}})");
        QTest::newRow("get_axsem_cal none yet")
            << "/api/get_axsem_cal" << QByteArray(R"({"modem_id":42})") << 200 << json(R"({"data":[]})");
        QTest::newRow("add_flash_controller")
            << "/api/add_flash_controller" << QByteArray(R"({"modem_id":42,"x":1})") << 200
            << json(R"({"data":{"modem_id":42}})");
        QTest::newRow("modem id fraction") << "/api/get_calib_logs" << QByteArray(R"({"modem_id":4.5})")
                                           << 400 << error_reply("\"modem_id\" must be a modem number");
        QTest::newRow("body not an object") << "/api/get_calib_logs" << QByteArray("[42]") << 400
                                            << json(R"({"error":"the body must be a JSON object"})");
        // An empty body is taken as an empty object by this same path, but text that is not JSON
        // is refused.
        QTest::newRow("body not json") << "/api/get_settings" << QByteArray("modem_id=42") << 400
                                       << json(R"({"error":"the body must be a JSON object"})");
        // The toolkit's parser leaks on repeated keys: such a body never reaches it.
        QTest::newRow("body repeats a key")
            << "/api/get_calib_logs" << QByteArray(R"({"modem_id":[1],"modem_id":[2],"x":{},"x":{}})") << 400
            << json(R"({"error":"the body must be a JSON object"})");
    }
    void replies_for_the_seeded_data() {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QJsonDocument, expected);
        // Guards against a typing mistake in a row: malformed expected text would give a null
        // document, which could match a reply that is not JSON either.
        QVERIFY(!expected.isNull());
        QVERIFY(start(nullptr));
        const http_reply r = signed_in()->post_json(path, body);
        QCOMPARE(r.status, status);
        // The documents are compared by content, so the order of keys and the spacing in the reply
        // do not matter.
        QCOMPARE(r.json(), expected);
    }

    // The seed gives this heartbeat as an age of 30 s, and the server must turn it into a time
    // when it answers. That time lies between before - 30 and after - 30: if the request runs from
    // second 1000 to 1001, 970 and 971 are both right.
    void seeded_heartbeat_age_is_served_as_a_recent_time() {
        QVERIFY(start(nullptr));
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const http_reply r = signed_in()->post_json("/api/device", R"({"modem_ids":[42]})");
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(r.status, 200);
        const QJsonObject entry = r.json().object().value("data").toArray().at(0).toObject();
        QCOMPARE(entry.value("modem_id").toInt(), 42);
        QJsonObject bs = entry.value("bs_data").toArray().at(0).toObject();
        // The time is taken out of the object because it changes from run to run; what remains can
        // then be compared exactly.
        const qint64 ts = static_cast<qint64>(bs.take("last_hb_ts").toDouble());
        QVERIFY(ts >= before - 30 && ts <= after - 30);
        QCOMPARE(bs, QJsonObject({{"bs_id", 7},
                                  {"f_offset", 150},
                                  {"aver_snr", 10},
                                  {"aver_dl_nsnr", 5},
                                  {"aver_rssi", -50.5},
                                  {"aver_dl_rssi", -60}}));
    }

    void calibration_log_lines_come_back_in_order_with_times() {
        QVERIFY(start(nullptr));
        auto c = signed_in();
        // The lines hold Cyrillic letters, markup and quotes, and must come back character for
        // character, neither escaped nor stripped.
        const QStringList lines{"Поиск устройств", "<b>Калибровка</b> \"ok\"", "третья"};
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        for (const QString& line : lines) {
            const QByteArray body =
                QJsonDocument(QJsonObject{{"log", line}, {"modem_id", 42}}).toJson(QJsonDocument::Compact);
            QCOMPARE(c->post_json("/api/add_calib_log", body).status, 200);
        }
        // A line for another meter must not show up in the log of 42, so the size below stays 3.
        QCOMPARE(c->post_json("/api/add_calib_log", R"({"log":"other meter","modem_id":43})").status, 200);
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const QJsonArray got =
            c->post_json("/api/get_calib_logs", R"({"modem_id":42})").json().object().value("data").toArray();
        QCOMPARE(got.size(), lines.size());
        for (int i = 0; i < lines.size(); ++i) {
            const QJsonObject e = got.at(i).toObject();
            QCOMPARE(e.value("modem_id").toInt(), 42);
            QCOMPARE(e.value("log").toString(), lines.at(i));
            const qint64 ts = static_cast<qint64>(e.value("timestamp").toDouble());
            // The server stamps the lines itself, as the request carries no time. The two clock
            // readings around the posts bound the result.
            QVERIFY(ts >= before && ts <= after);
        }
        // The log request names no user, so "ivanov" can only come from the session.
        QCOMPARE(sql_text("SELECT user FROM calib_logs WHERE modem_id = 43"), QString("ivanov\n"));
    }

    // Follows one device through the rule that an inspection, status 5, needs a calibration,
    // status 4, recorded before it. The same check is sent before and after the record and must
    // change from false to true.
    void calibration_record_allows_the_inspection() {
        QVERIFY(start(nullptr));
        auto c = signed_in();
        const QByteArray check = R"({"modem_ids":[42],"status_id":5})";
        QCOMPARE(c->post_json("/devices/check_action", check).json(), json(R"({"42":false})"));
        QCOMPARE(c->post_json("/devices/make_action", R"({"comment":"","modem_id":42,"status_id":4})").status,
                 200);
        QCOMPARE(c->post_json("/devices/check_action", check).json(), json(R"({"42":true})"));
        QCOMPARE(
            c->post_json("/devices/make_action", R"({"comment":"Однотарифный","modem_id":42,"status_id":34})")
                .status,
            200);
        // The three columns are joined into one because sql_text() returns only the first. In
        // SQLite joining with NULL gives NULL, which sql_text() skips, so the first line also
        // proves that an empty comment is stored as empty text.
        QCOMPARE(sql_text("SELECT status_id || ':' || comment || ':' || user FROM actions ORDER BY id"),
                 QString("4::ivanov\n34:Однотарифный:ivanov\n"));
    }

    // A calibration text that was added must be returned unchanged, as a single record tied to its
    // modem number.
    void axsem_calibration_round_trip() {
        QVERIFY(start(nullptr));
        auto c = signed_in();
        QCOMPARE(c->post_json("/api/add_axsem_cal", R"({"cal":"0A0BFF","modem_id":42})").status, 200);
        const QJsonArray got =
            c->post_json("/api/get_axsem_cal", R"({"modem_id":42})").json().object().value("data").toArray();
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.at(0).toObject().value("cal").toString(), QString("0A0BFF"));
        QCOMPARE(got.at(0).toObject().value("modem_id").toInt(), 42);
    }

    void downlink_without_bench_is_stored() {
        QVERIFY(start(nullptr));
        QCOMPARE(signed_in()
                     ->post_json("/api/send_dl", R"({"f_ack":"1","modem_id":43,"payload":"EF413C007900"})")
                     .status,
                 200);
        // Read straight from the running server's store, since the reply to send_dl does not show
        // the payload, the station or the origin.
        const QVector<standin_store::downlink> dls = server_->store().downlinks(43);
        QCOMPARE(dls.size(), 1);
        QCOMPARE(dls.at(0).payload, QString("EF413C007900"));
        QCOMPARE(dls.at(0).f_ack, QString("1"));
        // The request named no station, which is stored as 0.
        QCOMPARE(dls.at(0).station_id, 0u);
        // Tells a downlink sent with a session from one sent with the API key, which
        // telecom_downlink_reaches_the_bench() expects as "telecom".
        QCOMPARE(dls.at(0).via, QString("production"));
        QVERIFY(!dls.at(0).delivered);
    }

    // The rows separate three outcomes: the bench delivers, the bench has no meter but the store
    // knows the device, and neither knows it. The first two succeed and differ in "delivered"; the
    // last gives 404.
    void downlink_reaches_the_bench_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<quint32>("station");
        QTest::newRow("virtual meter, station 7")
            << QByteArray(R"({"f_ack":"1","modem_id":77,"payload":"EF413C007900","station_id":7})") << 200
            << true << 7u;
        QTest::newRow("virtual meter, no station")
            << QByteArray(R"({"f_ack":"1","modem_id":77,"payload":"EF4901"})") << 200 << true << 0u;
        QTest::newRow("seeded device without a virtual meter")
            << QByteArray(R"({"f_ack":"1","modem_id":43,"payload":"EF41"})") << 200 << false << 0u;
        QTest::newRow("nobody") << QByteArray(R"({"f_ack":"1","modem_id":999,"payload":"EF41"})") << 404
                                << false << 0u;
    }
    // The bench holds a single virtual meter, 77. The expected modem and payload are read from the
    // request body itself, so a row needs to state only what differs.
    void downlink_reaches_the_bench() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, delivered);
        QFETCH(quint32, station);
        bench_.meters = {77};
        QVERIFY(start(&bench_));
        const QJsonObject req = QJsonDocument::fromJson(body).object();
        // Modem numbers use the full unsigned 32 bits, which toInt() could not hold, so the value
        // goes through a double.
        const quint32 modem = static_cast<quint32>(req.value("modem_id").toDouble());
        const http_reply r = signed_in()->post_json("/api/send_dl", body);
        QCOMPARE(r.status, status);
        // The bench is asked exactly once in all rows, also in the one that ends in 404, because
        // it may know a meter that the store does not.
        QCOMPARE(bench_.got.size(), 1);
        QCOMPARE(bench_.got.at(0).modem, modem);
        // The bench receives the payload as the hex text of the request, not as decoded bytes.
        QCOMPARE(bench_.got.at(0).payload, req.value("payload").toString().toUtf8());
        QCOMPARE(bench_.got.at(0).station, station);
        // The main thread runs its event loop while the client waits for the reply, and the
        // server's call to the bench has to arrive through it.
        QCOMPARE(bench_.off_thread_calls, 0);
        const QVector<standin_store::downlink> dls = server_->store().downlinks(modem);
        // A downlink to an unknown device leaves no record behind.
        QCOMPARE(dls.size(), status == 200 ? 1 : 0);
        if (status == 200) {
            QCOMPARE(r.json().object().value("data").toObject().value("delivered").toBool(), delivered);
            QCOMPARE(dls.at(0).delivered, delivered);
            QCOMPARE(dls.at(0).station_id, station);
        }
    }

    // Where the bench has records for a modem they replace the seeded ones, and elsewhere the
    // store's records are used. The four numbers cover both sources: 42 and 77 have bench data, 43
    // has only the store's, and 999 is unknown.
    void base_station_data_follows_the_bench() {
        const QVariantMap rec{{"bs_id", 7},           {"last_hb_ts", 1700000000}, {"f_offset", 10},
                              {"aver_snr", 3},        {"aver_dl_nsnr", 4},        {"aver_rssi", -40.0},
                              {"aver_dl_rssi", -45.0}};
        bench_.bs.insert(42, QVariantList{rec});
        bench_.bs.insert(77, QVariantList{rec});
        QVERIFY(start(&bench_));
        const http_reply r = signed_in()->post_json("/api/device", R"({"modem_ids":[42,43,77,999]})");
        QCOMPARE(r.status, 200);
        const QJsonArray data = r.json().object().value("data").toArray();
        // 999 drops out, and the other three come in the order in which they were asked for, so
        // the checks below can go by index.
        QCOMPARE(data.size(), 3);
        const QJsonArray bench_bs{QJsonObject::fromVariantMap(rec)};
        QCOMPARE(data.at(0).toObject(), QJsonObject({{"modem_id", 42}, {"bs_data", bench_bs}}));
        // No virtual meter: the store's records.
        QCOMPARE(data.at(1).toObject().value("bs_data").toArray().at(0).toObject().value("bs_id").toInt(), 9);
        QCOMPARE(data.at(2).toObject(), QJsonObject({{"modem_id", 77}, {"bs_data", bench_bs}}));
        QCOMPARE(bench_.off_thread_calls, 0);
    }

    // A request that gives up on the bench must not act afterwards. Otherwise the station would
    // see a failure, repeat the command and the meter would get it twice.
    void bench_that_does_not_answer_gives_503_and_no_late_delivery() {
        bench_.meters = {77};
        // The short wait of 300 ms keeps the test quick, since it has to run out in full.
        QVERIFY(start(&bench_, 300));
        raw_client raw(server_->port(), server_->ca_path());
        // This blocks the main thread as well, but works because a sign-in does not need the
        // bench.
        QVERIFY(raw.sign_in());
        int status = 0;
        // The main thread stays out of its event loop, so the bench cannot be reached.
        std::thread t(
            [&] { status = raw.post("/api/send_dl", R"({"f_ack":"1","modem_id":77,"payload":"EF41"})"); });
        // After the join the thread has ended, so status can be read without further locking.
        t.join();
        QCOMPARE(status, 503);
        // Lets the main thread run any call that was still queued for it. A delivery that was not
        // withdrawn when the wait ran out would arrive here and show up in got.
        QCoreApplication::processEvents();
        QVERIFY(bench_.got.isEmpty());
        QVERIFY(server_->store().downlinks(77).isEmpty());
    }

    // Stopping must end a request that is waiting for the main thread, although the main thread
    // itself is busy with the stop. If stop() merely waited for the request, the two would block
    // each other.
    void stopping_while_a_request_waits_for_the_bench() {
        bench_.meters = {77};
        // Far longer than the test's time-out: only the stop can end the wait.
        QVERIFY(start(&bench_, 600000));
        raw_client raw(server_->port(), server_->ca_path());
        QVERIFY(raw.sign_in());
        // The value is written by the second thread. Starting at -1 keeps "not finished" apart
        // from 0, which post() returns when there was no reply.
        std::atomic<int> status{-1};
        std::thread t(
            [&] { status = raw.post("/api/send_dl", R"({"f_ack":"1","modem_id":77,"payload":"EF41"})"); });
        // Let the request reach its wait; had it not yet, the stop refuses the connection instead.
        QThread::msleep(200);
        server_->stop();
        t.join();
        // 503 means that the waiting request was ended by the stop, 0 that the connection was
        // refused or closed. Which one occurs depends on how far the request had come.
        QVERIFY(status == 503 || status == 0);
        QCoreApplication::processEvents();
        // The queued call must have been withdrawn too, or it would reach a bench whose server has
        // already stopped.
        QVERIFY(bench_.got.isEmpty());
    }

    // The key is known only once the server runs, so "%1" marks the place where the test puts it.
    void telecom_requests_need_the_api_key_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::newRow("right key") << "api_key=%1&dev_ids=43" << 200;
        QTest::newRow("wrong key") << "api_key=0123456789abcdef0123456789abcdef&dev_ids=43" << 401;
        // The right key with an extra "x" must fail, so the key has to match as a whole and not
        // only at its start.
        QTest::newRow("key with a tail") << "api_key=%1x&dev_ids=43" << 401;
        QTest::newRow("empty key") << "api_key=&dev_ids=43" << 401;
        QTest::newRow("no key") << "dev_ids=43" << 401;
        // The key is right here, so the 400 comes from the id "4x", which is not a number.
        QTest::newRow("bad id") << "api_key=%1&dev_ids=4x" << 400;
    }
    void telecom_requests_need_the_api_key() {
        QFETCH(QString, query);
        QFETCH(int, status);
        QVERIFY(start(nullptr));
        // The key is handed out only to a signed-in user, so it is fetched with a session first.
        // The telecom request is then sent by a new client that has none.
        const QString key = signed_in()
                                ->post_json("/api/get_apikey", "{}")
                                .json()
                                .object()
                                .value("data")
                                .toObject()
                                .value("key")
                                .toString();
        QCOMPARE(key.size(), 32);
        // The telecom server takes the key, not the session.
        const QString q = query.contains("%1") ? query.arg(key) : query;
        const http_reply r = client()->get("/telecom/api/device?" + q);
        QCOMPARE(r.status, status);
        if (status == 200) {
            // The telecom reply is a bare array, unlike the production replies, which wrap theirs
            // in "data".
            QVERIFY(r.json().isArray());
            QCOMPARE(r.json().array().size(), 1);
            QCOMPARE(r.json().array().at(0).toObject().value("modem_id").toInt(), 43);
        }
    }

    void telecom_downlink_reaches_the_bench() {
        bench_.meters = {77};
        QVERIFY(start(&bench_));
        const QString key = signed_in()
                                ->post_json("/api/get_apikey", "{}")
                                .json()
                                .object()
                                .value("data")
                                .toObject()
                                .value("key")
                                .toString();
        const http_reply r = client()->get(
            QStringLiteral("/telecom/api/send_dl?api_key=%1&modem_id=77&f_ack=0&payload=EF4A").arg(key));
        QCOMPARE(r.status, 200);
        QCOMPARE(bench_.got.size(), 1);
        QCOMPARE(bench_.got.at(0).payload, QByteArray("EF4A"));
        const QVector<standin_store::downlink> dls = server_->store().downlinks(77);
        QCOMPARE(dls.size(), 1);
        QCOMPARE(dls.at(0).via, QString("telecom"));
        QCOMPARE(dls.at(0).f_ack, QString("0"));
        // The same request with a wrong key must be refused before the bench is asked, so the
        // count checked next is still 1.
        QCOMPARE(client()->get("/telecom/api/send_dl?api_key=nope&modem_id=77&f_ack=0&payload=EF4A").status,
                 401);
        QCOMPARE(bench_.got.size(), 1);
    }

    void update_files_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // These four bytes must equal the content of fw.bin in the test seed. The length is given
        // because the first byte is zero and would otherwise end the text; fe and ff show that the
        // content is not treated as UTF-8.
        const QByteArray fw("\x00\x01\xfe\xff", 4);
        // The checksum is taken over the raw bytes and not over the Base64 text in which the file
        // itself is sent.
        QTest::newRow("md5") << "/update/md5/fw.bin" << 200
                             << QByteArray(R"({"md5":")") +
                                    QCryptographicHash::hash(fw, QCryptographicHash::Md5).toHex() + "\"}";
        QTest::newRow("file as base64") << "/update/fw.bin" << 200 << fw.toBase64();
        QTest::newRow("text file") << "/update/notes.txt" << 200 << QByteArray("hello").toBase64();
        QTest::newRow("missing file")
            << "/update/none.bin" << 404 << QByteArray(R"({"error":"no such file"})");
        QTest::newRow("missing md5") << "/update/md5/none.bin" << 404
                                     << QByteArray(R"({"error":"no such file"})");
        // "%2F" decodes to a slash, so the name becomes "../standin.sqlite". It is only compared
        // with the names of the stored updates and matches none.
        QTest::newRow("path tricks are only names")
            << "/update/..%2Fstandin.sqlite" << 404 << QByteArray(R"({"error":"no such file"})");
    }
    // The client has not signed in: update files are served without a session. Bodies are compared
    // byte for byte, so the spacing of the JSON replies matters here.
    void update_files() {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QVERIFY(start(nullptr));
        const http_reply r = client()->get(path);
        QCOMPARE(r.status, status);
        QCOMPARE(r.body, body);
    }

    // Signs in with a password that the seed gave in plain text, then searches the bytes of the
    // files in the data directory for the passwords and the session token. The server is built by
    // hand because start() knows only the fixed test seed.
    void store_never_holds_a_plain_password_or_session() {
        // A seed with passwords in plain text, as a development seed may have them.
        const QByteArray plain = "Plain+ пароль 1";
        QFile seed(dir_->filePath("plain.json"));
        QVERIFY(seed.open(QIODevice::WriteOnly));
        seed.write(R"({"users":[{"name":"a","display_name":"A","password":")" + plain +
                   R"("},{"name":"b","password":"otc-pass"}]})");
        seed.close();
        server_ = std::make_unique<standin_server>(nullptr);
        standin_server::config cfg;
        cfg.data_dir = dir_->filePath("data");
        cfg.seed_path = seed.fileName();
        QString error;
        QVERIFY2(server_->start(cfg, &error), qPrintable(error));
        auto c = client();
        const http_reply r = c->sign_in("a", QString::fromUtf8(plain));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray("user=A"));
        const QByteArray token = QNetworkCookie::parseCookies(r.set_cookie).value(0).value();
        QVERIFY(!token.isEmpty());
        // Sorting by name puts the hash of "a" first, which the verify() call below relies on.
        const QStringList rows =
            sql_text("SELECT pw_hash FROM users ORDER BY name").split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), 2);
        for (const QString& h : rows) {
            QVERIFY(password_hash::well_formed(h));
        }
        QVERIFY(password_hash::verify(plain, rows.at(0)));
        // The client and then the server are closed before the scan, so the files are read in
        // their final state.
        c.reset();
        server_->stop();
        QDirIterator it(dir_->filePath("data"), QDir::Files);
        int files = 0;
        while (it.hasNext()) {
            // The raw bytes are searched rather than the tables, so leftovers in free pages or in
            // side files of the database would be found as well.
            const QByteArray bytes = read_all(it.next());
            ++files;
            QVERIFY2(!bytes.contains(plain), qPrintable(it.filePath()));
            QVERIFY2(!bytes.contains("otc-pass"), qPrintable(it.filePath()));
            QVERIFY2(!bytes.contains(token), qPrintable(it.filePath()));
        }
        // Guards against a scan that passes because it looked at an empty or wrong directory.
        QVERIFY(files >= 5);
        // Shows that text kept in the store can be found by such a search, so not finding the
        // passwords means something.
        QVERIFY(read_all(dir_->filePath("data/standin.sqlite")).contains("pbkdf2-sha256$"));
    }

    // The station trusts the CA file it was given, so a restart must not create a new one. The
    // certificates must be equal byte for byte, and a log line written in the first run must still
    // be there in the second.
    void second_start_reuses_certificates_and_store() {
        QVERIFY(start(nullptr));
        const QByteArray ca = read_all(server_->ca_path());
        const QByteArray cert = read_all(dir_->filePath("data/server.pem"));
        // read_all() returns nothing for a missing file, and two empty results would pass the
        // later comparison.
        QVERIFY(!ca.isEmpty());
        QCOMPARE(signed_in()->post_json("/api/add_calib_log", R"({"log":"first run","modem_id":42})").status,
                 200);
        // The first server has to let go of the port and the store before the next one opens the
        // same directory.
        server_.reset();
        // No seed this time: the store keeps what the first run loaded.
        QVERIFY(start(nullptr, 10000, false));
        QCOMPARE(read_all(server_->ca_path()), ca);
        QCOMPARE(read_all(dir_->filePath("data/server.pem")), cert);
        const http_reply r = signed_in()->post_json("/api/get_calib_logs", R"({"modem_id":42})");
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json().object().value("data").toArray().at(0).toObject().value("log").toString(),
                 QString("first run"));
    }

    // The user in this seed has neither a password nor a hash, so parsing fails. The server must
    // then refuse to start and name the seed file in its error.
    void broken_seed_stops_the_start() {
        QFile f(dir_->filePath("bad.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"users":[{"name":"a"}]})");
        f.close();
        // A local server is used because start() would log the error text instead of returning it.
        standin_server s(nullptr);
        standin_server::config cfg;
        cfg.data_dir = dir_->filePath("data");
        cfg.seed_path = f.fileName();
        QString error;
        QVERIFY(!s.start(cfg, &error));
        QVERIFY2(error.contains("bad.json"), qPrintable(error));
        // Port 0 tells that the server is not listening after the failed start.
        QCOMPARE(s.port(), 0);
    }

    void busy_port_is_reported() {
        QVERIFY(start(nullptr));
        standin_server other(nullptr);
        standin_server::config cfg;
        // The second server gets its own directory, so the port is the only thing the two compete
        // for.
        cfg.data_dir = dir_->filePath("other");
        cfg.port = server_->port();
        QString error;
        QVERIFY(!other.start(cfg, &error));
        QVERIFY2(error.contains(QString::number(cfg.port)), qPrintable(error));
    }
};

namespace {
// Guards log_lines, because the message handler is called on whichever thread logs, including
// those that handle requests.
QMutex log_mutex;
QStringList log_lines;
// Keeps messages instead of printing them. It must not log anything itself: the mutex is not
// recursive, so a nested call would block for good.
void capture(QtMsgType, const QMessageLogContext&, const QString& msg) {
    QMutexLocker lock(&log_mutex);
    log_lines << msg;
}
}  // namespace

// Request logging in its own class: it swaps the process's message handler.
class tst_standin_request_log : public QObject {
    Q_OBJECT

private slots:
    // Signs in, fetches the API key and uses it with request logging on, then searches the
    // captured log. It first makes sure that the requests were logged at all, and only then that
    // the password, the session token and the key are absent.
    void secrets_stay_out_of_the_request_log() {
        QTemporaryDir dir;
        standin_server server(nullptr);
        standin_server::config cfg;
        cfg.data_dir = dir.filePath("data");
        cfg.seed_path = STANDIN_TEST_SEED;
        cfg.log_requests = true;
        QString error;
        QVERIFY2(server.start(cfg, &error), qPrintable(error));
        // No QVERIFY may stand between here and the restoring call below: a failing one returns at
        // once and would leave the capture installed for the rest of the process. The results are
        // therefore kept in token and key and checked later.
        const QtMessageHandler old = qInstallMessageHandler(capture);
        QByteArray token;
        QString key;
        {
            station_client c(server.base_url(), server.ca_path());
            const http_reply r = c.sign_in("ivanov", kPassword);
            token = QNetworkCookie::parseCookies(r.set_cookie).value(0).value();
            key = c.post_json("/api/get_apikey", "{}")
                      .json()
                      .object()
                      .value("data")
                      .toObject()
                      .value("key")
                      .toString();
            // The key is part of the address here, so it would be logged if the path were written
            // out as received.
            c.get("/telecom/api/device?api_key=" + key + "&dev_ids=43");
            c.post_json("/api/get_calib_logs", R"({"modem_id":42})");
        }
        // The client is gone first, so the server need not wait out its idle connection.
        server.stop();
        qInstallMessageHandler(old);
        // An empty token or key would make the searches below meaningless, since contains() with
        // an empty text is true for any log.
        QVERIFY(!token.isEmpty());
        QCOMPARE(key.size(), 32);
        QMutexLocker lock(&log_mutex);
        const QString all = log_lines.join('\n');
        QVERIFY2(all.contains("/auth"), qPrintable(all));
        // The identity stays readable, so the form is logged with only the secret part held back.
        QVERIFY(all.contains("identity=ivanov"));
        QVERIFY(all.contains("/telecom/api/device?"));
        QVERIFY(all.contains("/api/get_calib_logs"));
        // Replies are logged as they read, also when they went out compressed.
        QVERIFY2(all.contains(QStringLiteral("reply \"{\\\"data\\\":")), qPrintable(all));
        // These letters and digits look the same plain and percent-encoded, so this finds the
        // password in either form, even if its other characters were changed.
        QVERIFY(!all.contains("s3cret"));
        QVERIFY(!all.contains(QString::fromLatin1(QUrl::toPercentEncoding(kPassword))));
        QVERIFY(!all.contains(QString::fromLatin1(token)));
        QVERIFY(!all.contains(key));
    }
};

// Written by hand because the usual QtTest macro runs only one class. The application object is
// created first: the event loop needs it, and fake_bench takes its thread as the main one.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rc = 0;
    {
        tst_standin_server t;
        // qExec() returns the number of failed tests, so after joining both results with OR the
        // exit code is non-zero if either class failed.
        rc |= QTest::qExec(&t, argc, argv);
    }
    {
        tst_standin_request_log t;
        rc |= QTest::qExec(&t, argc, argv);
    }
    return rc;
}

#include "tst_standin_server.moc"
