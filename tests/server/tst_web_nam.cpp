/*
 * Drives web_nam against three local HTTPS servers, in the roles of production, update and telecom
 * host, and checks what goes over the wire, what comes back and what is traced. Table rows name an
 * operation as text; call() maps it to the real method and canon() turns its result into text that
 * can be compared. The servers and the trace capture are shared by the tests: initTestCase()
 * creates them, init() empties them before a test or row, and cleanup() looks for leaked secrets
 * afterwards. A test therefore sets its canned responses first, runs the client next, and reads
 * the recorded requests and trace lines last.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "drive_task.h"
#include "https_test_server.h"
#include "logging/trace.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "test_certificates.h"
#include "trace_capture.h"

namespace {

const QByteArray cookie_value = "jwt-cookie-value-7f3a";
// The plus, ampersand, equals sign and space each have a meaning of their own in a query string,
// so a telecom request that skipped the encoding would not match its expected target.
const QByteArray api_key_value = "k+y&=1 secret";
// Percent-encoded form of api_key_value: + is %2B, & is %26, = is %3D and the space is %20, not a
// plus. The two have to be changed together.
const QByteArray api_key_encoded = "k%2By%26%3D1%20secret";

// One comparable text per result: JSON for maps and lists, hex for byte strings.
QString canon(const QVariant& v) {
    // Bools and byte strings are handled first because a JSON document can be built from maps and
    // lists but not from these; they would come out as empty text.
    switch (v.userType()) {
        case QMetaType::Bool:
            return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QMetaType::QByteArray:
            // Hex keeps zero bytes visible, and an empty array still gives the prefix: the bytes
            // 00 ff 10 become "hex:00ff10", no bytes become "hex:".
            return QStringLiteral("hex:") + QString::fromLatin1(v.toByteArray().toHex());
        default:
            // JSON objects come out with sorted keys, so the expected texts in the tables list
            // their keys in that order, whatever order the canned reply uses.
            return QString::fromUtf8(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact));
    }
}

// Runs one operation by name and waits for its result. Arguments are read by position, so a row's
// list has to follow the order used here; a missing one reads as 0, false or empty, because
// value() past the end gives an invalid variant.
QVariant call(web_nam& c, const QString& op, const QVariantList& a) {
    // Unsigned conversion keeps ids above 2^31, such as 4000000000, intact.
    const auto id = [&a](int i) { return a.value(i).toUInt(); };
    if (op == "get_settings")
        return drive_to_end(c.get_settings());
    if (op == "get_permissions")
        return drive_to_end(c.get_permissions());
    if (op == "get_etalons")
        return drive_to_end(c.get_etalons());
    if (op == "get_modem_info")
        return drive_to_end(c.get_modem_info(id(0), a.value(1).toBool()));
    if (op == "send_modem_dl_no_ack")
        return drive_to_end(c.send_modem_dl_no_ack(id(0), a.value(1).toByteArray(), id(2)));
    if (op == "get_devices_check_action")
        return drive_to_end(c.get_devices_check_action(a.value(0).toList(), a.value(1).toInt()));
    if (op == "set_devices_make_action")
        return drive_to_end(c.set_devices_make_action(id(0), a.value(1).toInt(), a.value(2).toString()));
    if (op == "add_calib_log")
        return drive_to_end(c.add_calib_log(id(0), a.value(1).toString()));
    if (op == "get_calib_logs")
        return drive_to_end(c.get_calib_logs(id(0)));
    if (op == "add_axsem_cal")
        return drive_to_end(c.add_axsem_cal(id(0), a.value(1).toByteArray()));
    if (op == "get_axsem_cal")
        return drive_to_end(c.get_axsem_cal(id(0)));
    if (op == "get_API_KEY")
        return drive_to_end(c.get_API_KEY());
    if (op == "add_flash_controller")
        return drive_to_end(c.add_flash_controller(id(0), a.value(1).toMap()));
    if (op == "get_update_md5")
        return drive_to_end(c.get_update_md5(a.value(0).toString()));
    if (op == "get_update_file")
        return drive_to_end(c.get_update_file(a.value(0).toString()));
    if (op == "get_vidod_modem_info")
        return drive_to_end(c.get_vidod_modem_info(id(0)));
    if (op == "send_vidod_modem_dl_no_ack")
        return drive_to_end(c.send_vidod_modem_dl_no_ack(id(0), a.value(1).toByteArray()));
    // canon() turns this plain string into empty text, which no row expects, so a misspelt
    // operation name fails the comparison.
    return QStringLiteral("unknown operation");
}

// A local port nobody listens on.
int closed_port() {
    // Listening without a port number lets the system pick a free one. The number has to be read
    // before close(), since a server that is not listening reports port 0.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// Pattern for the debug line of one operation with one status. The number after the file name is
// left open, so moving the traced statement does not break the tests. The closing $ makes the
// status match as a whole: 20 would not match a line that ends in 200.
QString dbg_line(const QString& name, int status) {
    return QStringLiteral("\\(Dbg\\) +\\{web_nam\\.cpp; *\\d+\\} %1 %2$")
        .arg(QRegularExpression::escape(name))
        .arg(status);
}

// The cast gives null for a manager of another class, and the tests use the result without a
// check, so web_nam has to go on creating a server_access_manager.
server_access_manager* manager_of(web_nam& c) {
    return qobject_cast<server_access_manager*>(c.access_manager());
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// rows for the test of the same name, and init() and cleanup() surround each row, not just each
// test.
class tst_web_nam : public QObject {
    Q_OBJECT

    test_certificates certs;
    // Declared after certs, from which the servers are built, so they are destroyed before it.
    std::unique_ptr<https_test_server> production;
    std::unique_ptr<https_test_server> update;
    std::unique_ptr<https_test_server> telecom;
    std::unique_ptr<trace_capture> traces;

    // Names other than "update" and "telecom" mean production. A misspelt host in a row thus puts
    // the canned response on production, and the request count there shows the mistake if the
    // operation goes elsewhere.
    https_test_server* server(const QString& name) const {
        return name == "update" ? update.get() : name == "telecom" ? telecom.get() : production.get();
    }

    // Starts from settings that configure() accepts and applies the changes on top, so a test
    // states just what differs. A key with an invalid QVariant is taken out altogether.
    QVariantMap settings(const QVariantMap& changes = {}) const {
        QVariantMap s{{"server_url", production->base_url()},
                      {"update_url", update->base_url()},
                      {"telecom_url", telecom->base_url()},
                      {"ca_file", certs.ca_file()}};
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            // An empty string or a 0 is still a valid variant: {"server_url", ""} keeps the key
            // with empty text, while {"server_url", QVariant()} removes it.
            if (it.value().isValid()) {
                s.insert(it.key(), it.value());
            } else {
                s.remove(it.key());
            }
        }
        return s;
    }

    // Gives a new client that trusts the test CA unless the changes say otherwise. The outcome of
    // configure() is not checked here; tests about refused settings call configure() themselves.
    std::unique_ptr<web_nam> client(const QVariantMap& changes = {}) const {
        auto c = std::make_unique<web_nam>();
        QString error;
        c->configure(settings(changes), &error);
        return c;
    }

    // Joins the records server by server, so the order is that of arrival just within one server.
    // The count of the whole list shows that no other host was contacted.
    QList<https_test_server::request> all_requests() const {
        return production->requests() + update->requests() + telecom->requests();
    }

private slots:
    // When a check fails here Qt Test runs none of the tests, which is why they use the server
    // pointers without testing them.
    void initTestCase() {
        QVERIFY(QSslSocket::supportsSsl());
        QVERIFY2(certs.is_valid(), qPrintable(certs.error()));
        production = std::make_unique<https_test_server>(certs);
        update = std::make_unique<https_test_server>(certs);
        telecom = std::make_unique<https_test_server>(certs);
        QVERIFY(production->is_running() && update->is_running() && telecom->is_running());
        // Many tests count (Dbg) and (Exc) lines, so the level has to be one at which both are
        // written.
        debug_level = 6;
        traces = std::make_unique<trace_capture>();
    }

    // Ends the capture before the servers, which live as long as the test object.
    void cleanupTestCase() { traces.reset(); }

    // Also runs between the rows of a table. Checks such as "one request" or "two trace lines"
    // count from zero and depend on it.
    void init() {
        production->clear();
        update->clear();
        telecom->clear();
        traces->clear();
    }

    // Runs even when a failed check has left the test early, so release() is reached for rows that
    // stall or delay a reply too.
    void cleanup() {
        production->release();
        update->release();
        telecom->release();
        // Neither the cookie nor the API key ever reaches a trace line.
        QVERIFY(!traces->mentions(QString::fromLatin1(cookie_value)));
        // The key is looked for in both spellings, because telecom URLs carry it encoded and a
        // traced URL would not contain the raw one.
        QVERIFY(!traces->mentions(QString::fromLatin1(api_key_value)));
        QVERIFY(!traces->mentions(QString::fromLatin1(api_key_encoded)));
    }

    void constructor_makes_its_access_manager() {
        web_nam client;
        QVERIFY(client.access_manager());
        // Qt deletes children with their parent, so the manager goes with the client and must not
        // be deleted separately.
        QCOMPARE(client.access_manager()->parent(), &client);
    }

    // Rows for one successful call each. op and args feed call(); status and reply are what the
    // server answers; method, target, request_body and xrw describe the request it must have
    // received; result is the canon() text.
    void operation_request_and_result_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("method");
        // Full target with its query, compared as it stands, so the order and the encoding of the
        // parameters count.
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("request_body");
        // True for the rows that go to production and update, false for those that go to telecom.
        QTest::addColumn<bool>("xrw");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("result");
        // Same as op except for the two devices operations, which are traced under their path, for
        // example devices/check_action.
        QTest::addColumn<QString>("trace_name");
        // When not empty, the test has the client fetch this key first. When empty, a telecom
        // query carries "api_key=" with nothing after it.
        QTest::addColumn<QByteArray>("api_key");

        const QByteArray none;
        // The settings value "{}" is text that happens to look like JSON; it has to stay a string
        // and not turn into a nested object.
        QTest::newRow("get_settings")
            << "get_settings" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_settings") << QByteArray("{}") << true << 200
            << QByteArray(R"({"data":{"tarvel_calib_ts_build":1666341652,)"
                          R"("tarvel_calib_dev_settings":"{}"}})")
            << R"({"tarvel_calib_dev_settings":"{}","tarvel_calib_ts_build":1666341652})"
            << "get_settings" << none;
        // Valid JSON without "data" gives an empty map, not the whole object: {"ok":1} ends up as
        // {}.
        QTest::newRow("get_settings without data")
            << "get_settings" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_settings") << QByteArray("{}") << true << 200 << QByteArray(R"({"ok":1})")
            << "{}"
            << "get_settings" << none;
        // The result is a list of strings, so the number 5 comes back as "5".
        QTest::newRow("get_permissions")
            << "get_permissions" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_permissions") << QByteArray("{}") << true << 200
            << QByteArray(R"({"data":["workman","otc",5]})") << R"(["workman","otc","5"])"
            << "get_permissions" << none;
        // Turns a list into a map from modem id to cal. Id 42 occurs twice and the later EF09BB
        // wins; the text "7" counts as an id and, having no cal, maps to an empty string. The bare
        // 5 and the entry without modem_id are skipped. Keys sort as text, so 4000000000 comes
        // before 42.
        QTest::newRow("get_etalons") << "get_etalons" << QVariantList() << "production" << QByteArray("POST")
                                     << QByteArray("/api/get_etalons") << QByteArray("{}") << true << 200
                                     << QByteArray(
                                            R"({"data":[{"modem_id":42,"cal":"EF09AA"},{"modem_id":"7"},)"
                                            R"({"modem_id":42,"cal":"EF09BB"},5,{"cal":"EF09CC"},)"
                                            R"({"modem_id":4000000000,"cal":"EF09DD"}]})")
                                     << R"({"4000000000":"EF09DD","42":"EF09BB","7":""})"
                                     << "get_etalons" << none;
        // The true argument adds 12345 to the ids asked for. The reply holds two entries and the
        // result is a single map, the one for 42.
        QTest::newRow("get_modem_info marker")
            << "get_modem_info" << QVariantList{42, true} << "production" << QByteArray("POST")
            << QByteArray("/api/device") << QByteArray(R"({"modem_ids":[42,12345]})") << true << 200
            << QByteArray(R"({"data":[{"modem_id":42,"bs_data":[{"bs_id":3}]},{"modem_id":1}]})")
            << R"({"bs_data":[{"bs_id":3}],"modem_id":42})"
            << "get_modem_info" << none;
        // As a signed 32-bit number this id would go out as -294967296. With false the extra 12345
        // stays out, and an empty data list gives an empty map.
        QTest::newRow("get_modem_info above 2^31")
            << "get_modem_info" << QVariantList{4000000000u, false} << "production" << QByteArray("POST")
            << QByteArray("/api/device") << QByteArray(R"({"modem_ids":[4000000000]})") << true << 200
            << QByteArray(R"({"data":[]})") << "{}"
            << "get_modem_info" << none;
        // Station 0 leaves station_id out of the body; the next row shows it present for station
        // 7. An empty reply body with status 200 is a success.
        QTest::newRow("send_modem_dl_no_ack station 0")
            << "send_modem_dl_no_ack" << QVariantList{42, QByteArray("EF413C007900"), 0} << "production"
            << QByteArray("POST") << QByteArray("/api/send_dl")
            << QByteArray(R"({"f_ack":"1","modem_id":42,"payload":"EF413C007900"})") << true << 200 << none
            << "true"
            << "send_modem_dl_no_ack" << none;
        QTest::newRow("send_modem_dl_no_ack station 7")
            << "send_modem_dl_no_ack" << QVariantList{42, QByteArray("EF41"), 7} << "production"
            << QByteArray("POST") << QByteArray("/api/send_dl")
            << QByteArray(R"({"f_ack":"1","modem_id":42,"payload":"EF41","station_id":7})") << true << 200
            << none << "true"
            << "send_modem_dl_no_ack" << none;
        // Ids of signed and unsigned type go out alike. This reply has no "data" wrapper: the
        // whole object is the result.
        QTest::newRow("get_devices_check_action")
            << "get_devices_check_action" << QVariantList{QVariantList{42, 43u}, 4} << "production"
            << QByteArray("POST") << QByteArray("/devices/check_action")
            << QByteArray(R"({"modem_ids":[42,43],"status_id":4})") << true << 200
            << QByteArray(R"({"42":true,"43":false})") << R"({"42":true,"43":false})"
            << "devices/check_action" << none;
        QTest::newRow("set_devices_make_action")
            << "set_devices_make_action" << QVariantList{42, 34, QString::fromUtf8("Пресет \"1\"")}
            << "production" << QByteArray("POST") << QByteArray("/devices/make_action")
            << QByteArray("{\"comment\":\"Пресет \\\"1\\\"\",\"modem_id\":42,\"status_id\":34}") << true
            << 200 << none << "true"
            << "devices/make_action" << none;
        // The markup in a log line is sent unchanged; < and > are not escaped.
        QTest::newRow("add_calib_log")
            << "add_calib_log" << QVariantList{42, QString("line <b>x</b>")} << "production"
            << QByteArray("POST") << QByteArray("/api/add_calib_log")
            << QByteArray(R"({"log":"line <b>x</b>","modem_id":42})") << true << 200 << QByteArray("{}")
            << "true"
            << "add_calib_log" << none;
        QTest::newRow("get_calib_logs")
            << "get_calib_logs" << QVariantList{42} << "production" << QByteArray("POST")
            << QByteArray("/api/get_calib_logs") << QByteArray(R"({"modem_id":42})") << true << 200
            << QByteArray(R"({"data":[{"log":"x","modem_id":42,"timestamp":1666341652}]})")
            << R"([{"log":"x","modem_id":42,"timestamp":1666341652}])"
            << "get_calib_logs" << none;
        // Raw bytes are sent as upper-case hex with leading zeros, 01 AB 0F as "01AB0F". The
        // payload of send_modem_dl_no_ack, by contrast, is passed on as the text it already is.
        QTest::newRow("add_axsem_cal")
            << "add_axsem_cal" << QVariantList{42, QByteArray("\x01\xab\x0f", 3)} << "production"
            << QByteArray("POST") << QByteArray("/api/add_axsem_cal")
            << QByteArray(R"({"cal":"01AB0F","modem_id":42})") << true << 200 << none << "true"
            << "add_axsem_cal" << none;
        // The elements keep their types here: 1 stays a number, whereas get_permissions would make
        // it a string.
        QTest::newRow("get_axsem_cal")
            << "get_axsem_cal" << QVariantList{42} << "production" << QByteArray("POST")
            << QByteArray("/api/get_axsem_cal") << QByteArray(R"({"modem_id":42})") << true << 200
            << QByteArray(R"({"data":[1,"a"]})") << R"([1,"a"])"
            << "get_axsem_cal" << none;
        // The result is the bytes of data.key: 61 62 63 31 32 33 spell abc123. The path is spelt
        // get_apikey, unlike the operation and its trace name.
        QTest::newRow("get_API_KEY") << "get_API_KEY" << QVariantList() << "production" << QByteArray("POST")
                                     << QByteArray("/api/get_apikey") << QByteArray("{}") << true << 200
                                     << QByteArray(R"({"data":{"key":"abc123"}})") << "hex:616263313233"
                                     << "get_API_KEY" << none;
        // The map brings its own modem_id of 1, which the id argument 42 replaces.
        QTest::newRow("add_flash_controller")
            << "add_flash_controller" << QVariantList{42, QVariantMap{{"fw", "1.2"}, {"modem_id", 1}}}
            << "production" << QByteArray("POST") << QByteArray("/api/add_flash_controller")
            << QByteArray(R"({"fw":"1.2","modem_id":42})") << true << 200 << none << "true"
            << "add_flash_controller" << none;
        // The slash in the name stays a path separator. The md5 text is decoded, so "00ff10"
        // becomes three bytes, not six characters.
        QTest::newRow("get_update_md5") << "get_update_md5" << QVariantList{"fw/v1.bin"} << "update"
                                        << QByteArray("GET") << QByteArray("/update/md5/fw/v1.bin") << none
                                        << true << 200 << QByteArray(R"({"md5":"00ff10"})") << "hex:00ff10"
                                        << "get_update_md5" << none;
        QTest::newRow("get_update_md5 empty map")
            << "get_update_md5" << QVariantList{"fw.bin"} << "update" << QByteArray("GET")
            << QByteArray("/update/md5/fw.bin") << none << true << 200 << QByteArray("{}") << "hex:"
            << "get_update_md5" << none;
        // The reply is Base64: AAFmaXJt decodes to 00 01 66 69 72 6d, a content that begins with a
        // zero byte.
        QTest::newRow("get_update_file") << "get_update_file" << QVariantList{"fw.bin"} << "update"
                                         << QByteArray("GET") << QByteArray("/update/fw.bin") << none << true
                                         << 200 << QByteArray("AAFmaXJt") << "hex:00016669726d"
                                         << "get_update_file" << none;
        // Telecom answers with a bare array and the result is its first entry. The key goes into
        // the query in encoded form.
        QTest::newRow("get_vidod_modem_info")
            << "get_vidod_modem_info" << QVariantList{42} << "telecom" << QByteArray("GET")
            << QByteArray("/telecom/api/device?api_key=" + api_key_encoded + "&dev_ids=42") << none << false
            << 200 << QByteArray(R"([{"modem_id":42},{"modem_id":43}])") << R"({"modem_id":42})"
            << "get_vidod_modem_info" << api_key_value;
        // An object in place of the array gives an empty map, even though it holds the modem asked
        // for. No key was fetched, so api_key is empty.
        QTest::newRow("get_vidod_modem_info not an array")
            << "get_vidod_modem_info" << QVariantList{42} << "telecom" << QByteArray("GET")
            << QByteArray("/telecom/api/device?api_key=&dev_ids=42") << none << false << 200
            << QByteArray(R"({"modem_id":42})") << "{}"
            << "get_vidod_modem_info" << none;
        // The payload is encoded like the key: the space becomes %20 and the plus %2B.
        QTest::newRow("send_vidod_modem_dl_no_ack")
            << "send_vidod_modem_dl_no_ack" << QVariantList{42, QByteArray("EF41 00+")} << "telecom"
            << QByteArray("GET")
            << QByteArray("/telecom/api/send_dl?api_key=" + api_key_encoded +
                          "&modem_id=42&f_ack=0&payload=EF41%2000%2B")
            << none << false << 200 << none << "true"
            << "send_vidod_modem_dl_no_ack" << api_key_value;
        // Both the payload and the key hold a zero byte, and just the part before it is sent: "EF"
        // out of five bytes, and the key without its "tail".
        QTest::newRow("send_vidod_modem_dl_no_ack stops at zero byte")
            << "send_vidod_modem_dl_no_ack" << QVariantList{4000000000u, QByteArray("EF\0XX", 5)} << "telecom"
            << QByteArray("GET")
            << QByteArray("/telecom/api/send_dl?api_key=" + api_key_encoded +
                          "&modem_id=4000000000&f_ack=0&payload=EF")
            << none << false << 200 << none << "true"
            << "send_vidod_modem_dl_no_ack" << QByteArray(api_key_value + QByteArray("\0tail", 5));
    }

    // One row: fetch a key if the row needs one, set the canned response, run the operation, then
    // compare result, request and trace. Whatever the preparation recorded is cleared before the
    // call, because the counts below allow one request and two debug lines.
    void operation_request_and_result() {
        QFETCH(QString, op);
        QFETCH(QVariantList, args);
        QFETCH(QString, host);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, request_body);
        QFETCH(bool, xrw);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, result);
        QFETCH(QString, trace_name);
        QFETCH(QByteArray, api_key);

        auto c = client();
        QVERIFY(manager_of(*c)->is_configured());
        // A cookie jar matches by host and path, not by port, so a cookie set for the production
        // URL also goes to the update and telecom servers, as the Cookie check below expects of
        // every row.
        c->access_manager()->cookieJar()->setCookiesFromUrl({QNetworkCookie("KELMAR_JWT", cookie_value)},
                                                            QUrl(production->base_url()));
        // The operations take no key argument; the client uses the one it got from its last
        // get_API_KEY(), so the key has to be loaded that way.
        if (!api_key.isEmpty()) {
            https_test_server::response key;
            const QJsonObject data{{"key", QString::fromLatin1(api_key)}};
            key.body = QJsonDocument(QJsonObject{{"data", data}}).toJson(QJsonDocument::Compact);
            production->set_response("POST", "/api/get_apikey", key);
            // Compares the beginning only, since one row's key continues after a zero byte.
            QVERIFY(drive_to_end(c->get_API_KEY()).startsWith(api_key_value));
            production->clear();
        }
        https_test_server::response r;
        r.status = status;
        r.body = reply;
        // Responses are registered by path, so the query is cut off:
        // "/telecom/api/send_dl?api_key=..." becomes "/telecom/api/send_dl".
        server(host)->set_response(method, target.split('?').first(), r);
        traces->clear();

        QCOMPARE(canon(call(*c, op, args)), result);

        // One request in all and one on the expected host together show that the other two servers
        // were left alone and nothing was sent twice.
        QCOMPARE(all_requests().size(), 1);
        QCOMPARE(server(host)->requests().size(), 1);
        const https_test_server::request req = server(host)->requests().first();
        QCOMPARE(req.method, method);
        QCOMPARE(req.target, target);
        QCOMPARE(req.body, request_body);
        // These two headers are expected on GET requests as well, although those have no body.
        QCOMPARE(req.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(req.header("Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(req.has_header("X-Requested-With"), xrw);
        if (xrw) {
            QCOMPARE(req.header("X-Requested-With"), QByteArray("XMLHttpRequest"));
        }
        QCOMPARE(req.header("Cookie"), QByteArray("KELMAR_JWT=" + cookie_value));
        QVERIFY(!req.has_header("Authorization"));

        // An operation traces its name twice, first with 0 when it starts and no status is known,
        // then with the HTTP status when it ends. The index comparison below checks that order.
        const QStringList before = traces->matching(dbg_line(trace_name, 0));
        const QStringList after = traces->matching(dbg_line(trace_name, status));
        QCOMPARE(before.size(), 1);
        QCOMPARE(after.size(), 1);
        QVERIFY(traces->lines().indexOf(before.first()) < traces->lines().indexOf(after.first()));
    }

    void add_flash_controller_traces_its_body() {
        auto c = client();
        production->set_response("POST", "/api/add_flash_controller", {});
        QVERIFY(drive_to_end(c->add_flash_controller(42, {{"fw", "1.2"}})));
        // The body is quoted and escaped like every byte string in a trace line.
        const QStringList lines = traces->matching("\\(Exc\\) .*add_flash_controller");
        QCOMPARE(lines.size(), 1);
        // The end of the line is compared, so nothing may follow the body. The keys are sorted,
        // hence fw before modem_id.
        QVERIFY(
            lines.first().endsWith("add_flash_controller \"{\\\"fw\\\":\\\"1.2\\\",\\\"modem_id\\\":42}\""));
    }

    // A later answer replaces the stored key even when it brings none. The telecom call at the end
    // makes the stored key visible, which the return value of get_API_KEY() alone would not.
    void get_API_KEY_overwrites_the_key_also_with_an_empty_one() {
        auto c = client();
        https_test_server::response key;
        key.body = R"({"data":{"key":"first"}})";
        production->set_response("POST", "/api/get_apikey", key);
        QCOMPARE(drive_to_end(c->get_API_KEY()), QByteArray("first"));
        // "data" without "key" reads as an empty key; the old "first" must not survive it.
        key.body = R"({"data":{}})";
        production->set_response("POST", "/api/get_apikey", key);
        QCOMPARE(drive_to_end(c->get_API_KEY()), QByteArray());
        telecom->set_response("GET", "/telecom/api/send_dl", {});
        QVERIFY(drive_to_end(c->send_vidod_modem_dl_no_ack(1, "EF")));
        QCOMPARE(telecom->requests().first().param("api_key"), QByteArray());
    }

    // Rows for calls that go wrong. The mode is "unreachable" for a port where nobody listens,
    // "served" for a normal answer, "stall" for a body held back and "silent" for no answer in
    // time. traced is the status in the closing debug line, 0 when no complete reply came.
    void failures_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("traced");

        const QByteArray settings_reply = R"({"data":{"a":1}})";
        // The canned reply would give {"a":1} if it were read, so the expected {} shows that the
        // client went to the other address.
        QTest::newRow("unreachable, data")
            << "unreachable"
            << "get_settings" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_settings") << 200 << settings_reply << "{}" << 0;
        QTest::newRow("unreachable, bool")
            << "unreachable"
            << "add_calib_log" << QVariantList{42, "x"} << "production" << QByteArray("POST")
            << QByteArray("/api/add_calib_log") << 200 << QByteArray() << "false" << 0;
        QTest::newRow("unreachable, update")
            << "unreachable"
            << "get_update_file" << QVariantList{"fw.bin"} << "update" << QByteArray("GET")
            << QByteArray("/update/fw.bin") << 200 << QByteArray("AAEC") << "hex:" << 0;
        QTest::newRow("unreachable, telecom")
            << "unreachable"
            << "send_vidod_modem_dl_no_ack" << QVariantList{42, "EF"} << "telecom" << QByteArray("GET")
            << QByteArray("/telecom/api/send_dl") << 200 << QByteArray() << "false" << 0;
        // Operations that return data read the body whatever the status is, so a 500 with usable
        // JSON still gives its data.
        QTest::newRow("500 with JSON, data")
            << "served"
            << "get_settings" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_settings") << 500 << settings_reply << R"({"a":1})" << 500;
        QTest::newRow("500 with JSON, list")
            << "served"
            << "get_permissions" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_permissions") << 500 << QByteArray(R"({"data":["otc"]})") << R"(["otc"])"
            << 500;
        // A bool result follows the status and not the body: "ok":true does not turn a 500 into a
        // success, and further down a 200 with HTML counts as true.
        QTest::newRow("500 with JSON, bool")
            << "served"
            << "add_calib_log" << QVariantList{42, "x"} << "production" << QByteArray("POST")
            << QByteArray("/api/add_calib_log") << 500 << QByteArray(R"({"ok":true})") << "false" << 500;
        // A body that cannot be parsed gives an empty result, while the trace keeps the real
        // status 200.
        QTest::newRow("200 not JSON, data")
            << "served"
            << "get_settings" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_settings") << 200 << QByteArray("<html>data</html>") << "{}" << 200;
        QTest::newRow("200 not JSON, bool")
            << "served"
            << "add_calib_log" << QVariantList{42, "x"} << "production" << QByteArray("POST")
            << QByteArray("/api/add_calib_log") << 200 << QByteArray("<html>") << "true" << 200;
        QTest::newRow("200 not JSON, telecom")
            << "served"
            << "get_vidod_modem_info" << QVariantList{42} << "telecom" << QByteArray("GET")
            << QByteArray("/telecom/api/device") << 200 << QByteArray("[{") << "{}" << 200;
        // Unlike get_settings with a 500, a file is dropped when the status is an error; AAEC
        // would otherwise decode to 00 01 02.
        QTest::newRow("404 update file with data")
            << "served"
            << "get_update_file" << QVariantList{"fw.bin"} << "update" << QByteArray("GET")
            << QByteArray("/update/fw.bin") << 404 << QByteArray("AAEC") << "hex:" << 404;
        // The canned status is 200, yet a reply whose body never completes is traced as 0 and its
        // data is not used.
        QTest::newRow("stalled body, data")
            << "stall"
            << "get_settings" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_settings") << 200 << settings_reply << "{}" << 0;
        QTest::newRow("stalled body, bool")
            << "stall"
            << "add_calib_log" << QVariantList{42, "x"} << "production" << QByteArray("POST")
            << QByteArray("/api/add_calib_log") << 200 << QByteArray(R"({"ok":true})") << "false" << 0;
        QTest::newRow("no headers at all")
            << "silent"
            << "get_settings" << QVariantList() << "production" << QByteArray("POST")
            << QByteArray("/api/get_settings") << 200 << settings_reply << "{}" << 0;
    }

    void failures() {
        QFETCH(QString, mode);
        QFETCH(QString, op);
        QFETCH(QVariantList, args);
        QFETCH(QString, host);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, result);
        QFETCH(int, traced);

        QVariantMap changes;
        // All three addresses are redirected, so the row's host does not matter. They stay https
        // because configure() refuses http.
        if (mode == "unreachable") {
            const QString nowhere = QStringLiteral("https://127.0.0.1:%1").arg(closed_port());
            changes = {{"server_url", nowhere}, {"update_url", nowhere}, {"telecom_url", nowhere}};
        } else if (mode == "stall" || mode == "silent") {
            // Shortens the default of 30000 ms so that these rows end quickly. The trace pattern
            // below repeats the number 1000.
            changes = {{"server_timeout_ms", 1000}};
        }
        auto c = client(changes);
        https_test_server::response r;
        r.status = status;
        r.body = reply;
        r.stall = mode == "stall";
        // Far beyond the 1000 ms time-out, so the client gives up first.
        r.delay_ms = mode == "silent" ? 20000 : 0;
        server(host)->set_response(method, path, r);

        QCOMPARE(canon(call(*c, op, args)), result);
        // Works because no row here uses a devices operation, whose trace name differs from op.
        const QString name = op;
        // With traced 0 the opening and the closing line look the same, so one pattern finds both.
        // Otherwise there is one line with 0 and one with the status.
        QCOMPARE(traces->matching(dbg_line(name, 0)).size(), traced == 0 ? 2 : 1);
        QCOMPARE(traces->matching(dbg_line(name, traced)).size(), traced == 0 ? 2 : 1);
        if (mode == "stall" || mode == "silent") {
            QCOMPARE(traces->matching(R"(\(Exc\) .*no data from the server for 1000 ms)").size(), 1);
            // A request that timed out is not sent a second time.
            QCOMPARE(server(host)->requests().size(), 1);
        }
    }

    // The outbox's request: the same as add_calib_log, but it returns before the reply has come.
    void post_calib_log_without_a_wait_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("seen");  // the status the reply reports
        QTest::newRow("accepted") << "served" << 200 << 200;
        QTest::newRow("refused") << "served" << 500 << 500;
        QTest::newRow("unreachable") << "unreachable" << 200 << 0;
        QTest::newRow("no headers at all") << "silent" << 200 << 0;
    }
    // Here the test waits for the reply itself, where the other operations are driven to their end
    // by drive_to_end().
    void post_calib_log_without_a_wait() {
        QFETCH(QString, mode);
        QFETCH(int, status);
        QFETCH(int, seen);
        // The time limits have to stay in this order: the client gives up after 1000 ms, the
        // signal spy after 10000, and the silent server would answer after 20000. A silent row
        // thus ends by the client's own time-out.
        QVariantMap changes{{"server_timeout_ms", 1000}};
        if (mode == "unreachable") {
            changes.insert("server_url", QStringLiteral("https://127.0.0.1:%1").arg(closed_port()));
        }
        auto c = client(changes);
        c->access_manager()->cookieJar()->setCookiesFromUrl({QNetworkCookie("KELMAR_JWT", cookie_value)},
                                                            QUrl(production->base_url()));
        https_test_server::response r;
        r.status = status;
        r.body = "{}";
        r.delay_ms = mode == "silent" ? 20000 : 0;
        production->set_response("POST", "/api/add_calib_log", r);

        QNetworkReply* reply = c->post_calib_log(3000000000u, QStringLiteral("line <b>x</b>"));
        QVERIFY(reply);
        QVERIFY(!reply->isFinished());
        // Connected before the event loop runs again, so the signal cannot be missed even when the
        // connection is refused at once.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        // Without an HTTP answer the attribute is an invalid variant, which converts to 0.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), seen);
        // The reply is left to the caller, who has to dispose of it after reading it.
        reply->deleteLater();
        QCOMPARE(traces->matching(dbg_line("add_calib_log", 0)).size(), seen == 0 ? 2 : 1);
        // Nothing reached the server in this mode, so there is no request to look at.
        if (mode == "unreachable") {
            return;
        }
        QCOMPARE(production->requests().size(), 1);
        const https_test_server::request req = production->requests().first();
        QCOMPARE(req.path, QByteArray("/api/add_calib_log"));
        // An id above 2^31 stays positive here as well.
        QCOMPARE(req.body, QByteArray(R"({"log":"line <b>x</b>","modem_id":3000000000})"));
        QCOMPARE(req.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(req.header("Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(req.header("X-Requested-With"), QByteArray("XMLHttpRequest"));
        QCOMPARE(req.header("Cookie"), QByteArray("KELMAR_JWT=" + cookie_value));
        // When seen is 0 the closing line was already counted among the two above.
        if (seen != 0) {
            QCOMPARE(traces->matching(dbg_line("add_calib_log", seen)).size(), 1);
        }
    }

    void post_calib_log_unconfigured_sends_nothing() {
        web_nam c;
        // The result is null when the client is not configured, so a caller has to test it before
        // connecting to its signals.
        QVERIFY(!c.post_calib_log(1, "x"));
        QVERIFY(all_requests().isEmpty());
        QCOMPARE(traces->matching(R"(\(Exc\) .*add_calib_log not sent)").size(), 1);
    }

    // Two operations overlap: the outer one starts at once, the inner one after 100 ms, and the
    // inner one is answered while the outer reply is held until 600 ms. Each must get its own
    // result, and the inner must not have to wait for the outer.
    void operation_started_during_another_completes_first() {
        auto c = client();
        https_test_server::response slow;
        slow.body = R"({"data":{"a":1}})";
        slow.delay_ms = 600;
        production->set_response("POST", "/api/get_settings", slow);
        production->set_response("POST", "/api/add_calib_log", {});
        // The inner operation starts while the outer one waits for its slow reply.
        QStringList order;
        // Declared outside the timer's function so that the task outlives it and can be examined
        // at the end.
        std::unique_ptr<started_task<bool>> inner;
        started_task<QVariantMap> outer(c->get_settings(), [&order] { order << "outer"; });
        // The client is the context object, so Qt drops the timer call if the client is gone.
        QTimer::singleShot(100, c.get(), [&] {
            inner = std::make_unique<started_task<bool>>(c->add_calib_log(42, "inner"),
                                                         [&order] { order << "inner"; });
        });
        QVERIFY(outer.wait());
        // The pointer is still null if the timer never fired, so it is tested before done().
        QVERIFY(inner && inner->done());
        QCOMPARE(order, QStringList({"inner", "outer"}));
        QVERIFY(inner->result());
        QCOMPARE(outer.result().value("a").toInt(), 1);
        const QStringList lines = traces->matching(R"(\(Dbg\) )");
        // The lines nest: outer start, inner start, inner end, outer end.
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines[0].endsWith("get_settings 0"));
        QVERIFY(lines[1].endsWith("add_calib_log 0"));
        QVERIFY(lines[2].endsWith("add_calib_log 200"));
        QVERIFY(lines[3].endsWith("get_settings 200"));
    }

    // Posts go out at once and one after another; an operation that waits goes out after them, so the
    // server sees the requests in the order they were made. Each post says whether it was answered.
    void posts_keep_the_order_of_requests_data() {
        QTest::addColumn<int>("record_status");  // 0: no answer before the time-out
        QTest::addColumn<bool>("answered");
        QTest::newRow("answered") << 200 << true;
        // A 503 is still an answer, so the callback gets true. It tells whether a reply came, not
        // whether the server accepted the request.
        QTest::newRow("refused") << 503 << true;
        QTest::newRow("no answer") << 0 << false;
    }
    void posts_keep_the_order_of_requests() {
        QFETCH(int, record_status);
        QFETCH(bool, answered);
        auto c = client({{"server_timeout_ms", 1000}});
        https_test_server::response record;
        // 0 is just the table's mark for "no answer"; the server still needs a real status.
        record.status = record_status == 0 ? 200 : record_status;
        record.body = R"({"data":{}})";
        // 400 ms is within the client's 1000 ms but long enough for the checks made while the
        // posts are pending; 5000 ms is beyond it, so that post ends unanswered.
        record.delay_ms = record_status == 0 ? 5000 : 400;
        production->set_response("POST", "/devices/make_action", record);
        https_test_server::response device;
        device.body = R"({"data":[]})";
        production->set_response("POST", "/api/device", device);
        https_test_server::response permissions;
        permissions.body = R"({"data":["workman"]})";
        production->set_response("POST", "/api/get_permissions", permissions);

        QList<bool> ends;
        // Just this post has a callback, so the list ends up with a single value.
        c->post_devices_make_action(42, 0, "first", [&ends](bool a) { ends << a; });
        c->post_modem_info_marker(42);
        QCOMPARE(c->pending_posts(), 2);
        // Nothing waited for the posts: the caller goes on while they are under way.
        QVERIFY(ends.isEmpty());
        // This waits until both posts are through, even if the first has to time out, and then
        // sends its own request.
        QCOMPARE(drive_to_end(c->get_permissions()), QStringList{"workman"});
        QCOMPARE(c->pending_posts(), 0);
        QCOMPARE(ends, QList<bool>{answered});
        QStringList paths;
        // The three requests all go to production, so the joined list is in order of arrival.
        for (const auto& r : all_requests()) {
            paths << QString::fromLatin1(r.path);
        }
        QCOMPARE(paths, (QStringList{"/devices/make_action", "/api/device", "/api/get_permissions"}));
        // A status_id of 0 is sent, unlike station 0 in send_modem_dl_no_ack, which is left out.
        QCOMPARE(all_requests().at(0).body, QByteArray(R"({"comment":"first","modem_id":42,"status_id":0})"));
        QCOMPARE(all_requests().at(1).body, QByteArray(R"({"modem_ids":[42,12345]})"));
        // A post's failure is not the reason of the operation that waited.
        QCOMPARE(c->last_failure_text(), QString());
        production->release();
    }

    void tls_trust_data() {
        QTest::addColumn<QString>("ca_file");
        QTest::addColumn<bool>("completes");
        QTest::newRow("no ca_file") << QString() << false;
        QTest::newRow("ca_file of another CA") << certs.other_ca_file() << false;
        QTest::newRow("ca_file of the server's CA") << certs.ca_file() << true;
        // Trusting a ca_file leaves nothing behind for a client configured later.
        QTest::newRow("ca_file of another CA, after the server's") << certs.other_ca_file() << false;
    }

    // Without trust in the server's CA the handshake fails, so the server records no request and
    // the result has no "a", which reads as 0.
    void tls_trust() {
        QFETCH(QString, ca_file);
        QFETCH(bool, completes);
        // An empty name becomes an invalid variant, which makes settings() leave ca_file out
        // instead of passing an empty path.
        auto c = client({{"ca_file", ca_file.isEmpty() ? QVariant() : QVariant(ca_file)}});
        https_test_server::response r;
        r.body = R"({"data":{"a":1}})";
        production->set_response("POST", "/api/get_settings", r);
        QCOMPARE(drive_to_end(c->get_settings()).value("a").toInt(), completes ? 1 : 0);
        // An untrusted server never sees the request.
        QCOMPARE(production->requests().size(), completes ? 1 : 0);
        QCOMPARE(traces->matching(dbg_line("get_settings", completes ? 200 : 0)).size(), completes ? 1 : 2);
    }

    void unreadable_ca_file_is_reported_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("not PEM") << QByteArray("not a certificate") << true;
    }

    // An unreadable ca_file does not make configure() fail: it returns true with an empty error
    // and reports the file in the trace, and HTTPS calls then fail for want of trust.
    void unreadable_ca_file_is_reported() {
        QFETCH(QByteArray, contents);
        QFETCH(bool, exists);
        QTemporaryDir dir;
        const QString path = dir.filePath("ca.pem");
        if (exists) {
            // The file object ends with this block, which writes the contents out before
            // configure() reads them.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(contents);
        }
        web_nam c;
        QString error;
        QVERIFY(c.configure(settings({{"ca_file", path}}), &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(traces->matching(R"(\(Exc\) .*ca_file cannot be read)").size(), 1);
        QVERIFY(traces->mentions(path));
        // Verification stays on: the test CA is still unknown.
        QCOMPARE(drive_to_end(c.get_settings()), QVariantMap());
        QVERIFY(production->requests().isEmpty());
    }

    // Each row changes otherwise valid settings. key is the setting the error must name, and
    // production_url the address in the form the manager keeps.
    void configure_data() {
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("production_url");

        QTest::newRow("missing server_url")
            << QVariantMap{{"server_url", QVariant()}} << false << "server_url" << QString();
        QTest::newRow("empty server_url")
            << QVariantMap{{"server_url", ""}} << false << "server_url" << QString();
        QTest::newRow("http server_url")
            << QVariantMap{{"server_url", "http://127.0.0.1:8080"}} << false << "server_url" << QString();
        QTest::newRow("ftp server_url")
            << QVariantMap{{"server_url", "ftp://example.org"}} << false << "server_url" << QString();
        QTest::newRow("no host") << QVariantMap{{"server_url", "https://"}} << false << "server_url"
                                 << QString();
        // An address may consist of scheme, host and port; the operations add their own paths,
        // such as /api/device. A lone trailing slash is accepted and dropped, as a later row
        // shows.
        QTest::newRow("with a path") << QVariantMap{{"server_url", "https://example.org/api"}} << false
                                     << "server_url" << QString();
        QTest::newRow("with user info")
            << QVariantMap{{"server_url", "https://u:p@example.org"}} << false << "server_url" << QString();
        QTest::newRow("with a query")
            << QVariantMap{{"server_url", "https://example.org?x=1"}} << false << "server_url" << QString();
        QTest::newRow("a number") << QVariantMap{{"server_url", 443}} << false << "server_url" << QString();
        // The update and telecom addresses are checked by the same https rule when given, but may
        // be absent, as the last row shows.
        QTest::newRow("http update_url")
            << QVariantMap{{"update_url", "http://example.org"}} << false << "update_url" << QString();
        QTest::newRow("http telecom_url")
            << QVariantMap{{"telecom_url", "http://example.org"}} << false << "telecom_url" << QString();
        QTest::newRow("with port") << QVariantMap{{"server_url", "https://example.org:8443"}} << true
                                   << QString() << "https://example.org:8443";
        QTest::newRow("trailing slash dropped") << QVariantMap{{"server_url", "https://example.org/"}} << true
                                                << QString() << "https://example.org";
        // Scheme and host are brought to lower case.
        QTest::newRow("upper case") << QVariantMap{{"server_url", "HTTPS://Example.ORG"}} << true << QString()
                                    << "https://example.org";
        QTest::newRow("only server_url") << QVariantMap{{"update_url", QVariant()},
                                                        {"telecom_url", QVariant()},
                                                        {"server_url", "https://h"}}
                                         << true << QString() << "https://h";
    }

    void configure() {
        QFETCH(QVariantMap, changes);
        QFETCH(bool, ok);
        QFETCH(QString, key);
        QFETCH(QString, production_url);
        web_nam c;
        // A start value that is not empty shows that a successful configure() clears the error
        // text.
        QString error = "untouched";
        QCOMPARE(c.configure(settings(changes), &error), ok);
        // Refused settings leave the manager unconfigured and without an address, not half set up.
        QCOMPARE(manager_of(c)->is_configured(), ok);
        if (ok) {
            QVERIFY(error.isEmpty());
            QCOMPARE(manager_of(c)->production_url(), production_url);
        } else {
            QVERIFY2(error.contains('"' + key + '"'), qPrintable(error));
            QVERIFY(manager_of(c)->production_url().isEmpty());
        }
    }

    void unconfigured_client_sends_nothing_data() {
        QTest::addColumn<bool>("try_http");
        QTest::newRow("never configured") << false;
        QTest::newRow("http refused") << true;
    }

    void unconfigured_client_sends_nothing() {
        QFETCH(bool, try_http);
        web_nam c;
        if (try_http) {
            QString error;
            // The port is the real one and just the scheme is wrong, so what stops the requests
            // below is the refusal, not a dead address.
            QVERIFY(!c.configure(
                settings({{"server_url", QString(production->base_url()).replace("https", "http")}}),
                &error));
        }
        // Answers are prepared so that a request sent by mistake would succeed and be noticed.
        production->set_response("POST", "/api/get_settings", {});
        production->set_response("POST", "/api/add_calib_log", {});
        QCOMPARE(drive_to_end(c.get_settings()), QVariantMap());
        QVERIFY(!drive_to_end(c.add_calib_log(1, "x")));
        QVERIFY(all_requests().isEmpty());
        // The opening and closing lines, both with 0, are traced even though nothing was sent.
        QCOMPARE(traces->matching(dbg_line("add_calib_log", 0)).size(), 2);
        QCOMPARE(traces->matching(R"(\(Exc\) .*add_calib_log not sent)").size(), 1);
    }

    // Goes past web_nam and uses the manager directly, to show that the https rule also holds for
    // requests that configure() never checked.
    void manager_sends_only_https() {
        auto c = client();
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        QNetworkReply* reply = c->access_manager()->get(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(plain.serverPort()))));
        QByteArray body;
        // fetch() gives status 0 for a failed request and leaves the reply alive; the test still
        // reads its error and then deletes it.
        QCOMPARE(drive_to_end(manager_of(*c)->fetch(reply, &body)), 0);
        QVERIFY(reply->error() != QNetworkReply::NoError);
        delete reply;
        // Lets the event loop run, since the server would not notice an incoming connection
        // without it.
        QTest::qWait(50);
        QVERIFY(!plain.hasPendingConnections());
    }

    // Values other than a positive whole number fall back to 30000 ms. The fraction 1.5 is not cut
    // down to 1, and an invalid variant stands for an absent setting.
    void timeout_setting_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("ms");
        QTest::newRow("absent") << QVariant() << 30000;
        QTest::newRow("250") << QVariant(250) << 250;
        QTest::newRow("zero") << QVariant(0) << 30000;
        QTest::newRow("negative") << QVariant(-5) << 30000;
        QTest::newRow("fraction") << QVariant(1.5) << 30000;
        QTest::newRow("text") << QVariant("soon") << 30000;
    }

    void timeout_setting() {
        QFETCH(QVariant, value);
        QFETCH(int, ms);
        auto c = client({{"server_timeout_ms", value}});
        QCOMPARE(manager_of(*c)->timeout_ms(), ms);
    }

    // The name becomes part of the path after /update/, so text that could lead out of it or add a
    // query or fragment is refused. A plain inner slash is fine, as fw/v1.bin in the operation
    // table shows.
    void update_names_outside_the_update_path_are_not_sent_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << "../etc/passwd";
        // Starts in a normal folder but climbs two levels, so looking at the beginning of the name
        // would not be enough.
        QTest::newRow("inner parent") << "fw/../../x";
        QTest::newRow("query") << "fw.bin?x=1";
        QTest::newRow("fragment") << "fw.bin#x";
        QTest::newRow("absolute") << "/fw.bin";
        QTest::newRow("host") << "@evil.example/x";
        QTest::newRow("empty") << "";
        // Decoded, this would read fw/.., so a percent sign is refused as well.
        QTest::newRow("percent") << "fw%2F..";
    }

    void update_names_outside_the_update_path_are_not_sent() {
        QFETCH(QString, name);
        auto c = client();
        QCOMPARE(drive_to_end(c->get_update_file(name)), QByteArray());
        QCOMPARE(drive_to_end(c->get_update_md5(name)), QByteArray());
        QVERIFY(all_requests().isEmpty());
    }

    void oversized_reply_is_abandoned() {
        auto c = client();
        https_test_server::response big;
        // One MiB above the limit. The letter A is valid Base64, so an empty result comes from the
        // limit and not from a failed decoding.
        big.body = QByteArray(int(server_access_manager::max_reply_bytes + 1024 * 1024), 'A');
        update->set_response("GET", "/update/big.bin", big);
        QCOMPARE(drive_to_end(c->get_update_file("big.bin")), QByteArray());
        // An abandoned reply is traced with 0 like one that never came, not with the status the
        // server sent.
        QCOMPARE(traces->matching(dbg_line("get_update_file", 0)).size(), 2);
        QCOMPARE(traces->matching(R"(\(Exc\) .*reply larger than)").size(), 1);
    }
};

// Runs the tests with a core application, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(tst_web_nam)
#include "tst_web_nam.moc"
