/*
 * Builds a real MainWindow against a local HTTPS server and checks whether the minimum build in
 * the settings reply lets the station open. Each row sets canned replies for sign-in, settings and
 * permissions, then writes a settings file beside the test program with the server's address and a
 * stored user and password. The window reads that file as it is constructed, so server, replies
 * and file must be ready first. A widget_calib child marks a pass; a refusal must show one message
 * box.
 */
#include <QApplication>
#include <QTest>

#include "app/mainwindow.h"
#include "calibration/widget_calib.h"
#include "config/station_paths.h"
#include "config/station_settings.h"
#include "https_test_server.h"
#include "station_fixture.h"
#include "test_certificates.h"

using namespace station_test;

// The minimum build as the server may send it, against the build stamp 1666341652, with canned replies
// (the stand-in only ever holds a well-formed number).
class tst_version_check : public QObject {
    Q_OBJECT

private:
    // Shared by the rows: the server is set up with these certificates, and the settings file
    // names their CA file so that the station accepts it.
    test_certificates certs_;

private slots:
    void initTestCase() { QVERIFY2(certs_.is_valid(), qPrintable(certs_.error())); }
    // The file lies beside the test program, outside a temporary folder, so it is removed after
    // each row, also a failed one.
    void cleanup() { QFile::remove(station_paths::beside_executable()); }

    void minimum_build_data() {
        QTest::addColumn<QByteArray>("settings");  // the "data" member of the reply
        QTest::addColumn<bool>("passes");
        // The limit is inclusive: a minimum equal to the stamp passes, and one second more is
        // refused.
        QTest::newRow("equal") << QByteArray(R"({"tarvel_calib_ts_build":1666341652})") << true;
        QTest::newRow("one second below") << QByteArray(R"({"tarvel_calib_ts_build":1666341651})") << true;
        QTest::newRow("zero") << QByteArray(R"({"tarvel_calib_ts_build":0})") << true;
        QTest::newRow("as decimal text") << QByteArray(R"({"tarvel_calib_ts_build":"1666341652"})") << true;
        QTest::newRow("one second above") << QByteArray(R"({"tarvel_calib_ts_build":1666341653})") << false;
        QTest::newRow("largest") << QByteArray(R"({"tarvel_calib_ts_build":4294967295})") << false;
        // Beyond 32 bits it must not wrap around to a small number.
        QTest::newRow("above 32 bits") << QByteArray(R"({"tarvel_calib_ts_build":5000000000})") << false;
        // Numerically -1 is below the stamp, yet it is refused. From here on the rows hold values
        // that are no usable minimum, and a missing or unreadable one must not count as no limit.
        QTest::newRow("negative") << QByteArray(R"({"tarvel_calib_ts_build":-1})") << false;
        QTest::newRow("text") << QByteArray(R"({"tarvel_calib_ts_build":"new"})") << false;
        QTest::newRow("true") << QByteArray(R"({"tarvel_calib_ts_build":true})") << false;
        QTest::newRow("null") << QByteArray(R"({"tarvel_calib_ts_build":null})") << false;
        QTest::newRow("absent") << QByteArray(R"({"other":1})") << false;
        // Here data is an array and not an object, so there is no key to look up.
        QTest::newRow("no settings") << QByteArray("[]") << false;
    }
    void minimum_build() {
        QFETCH(QByteArray, settings);
        QFETCH(bool, passes);
        https_test_server server(certs_);
        QVERIFY(server.is_running());
        https_test_server::response auth;
        auth.content_type = "text/plain";
        auth.headers = {{"Set-Cookie", "KELMAR_JWT=t; Path=/"}};
        auth.body = "user=u";
        server.set_response("POST", "/auth", auth);
        https_test_server::response r;
        r.body = R"({"data":)" + settings + "}";
        server.set_response("POST", "/api/get_settings", r);
        // The permission is granted in each row, so a refusal can only come from the minimum
        // build.
        r.body = R"({"data":["workman"]})";
        server.set_response("POST", "/api/get_permissions", r);
        QFile::remove(station_paths::beside_executable());
        QVERIFY(station_settings::write(station_paths::beside_executable(),
                                        QVariantMap{{QStringLiteral("server_url"), server.base_url()},
                                                    {QStringLiteral("ca_file"), certs_.ca_file()},
                                                    {QStringLiteral("last_user"), QStringLiteral("u")},
                                                    {QStringLiteral("pass"), QStringLiteral("p")}}));
        // Created before the window, so that it is already watching while the constructor runs.
        modal_watcher watcher;
        MainWindow w;
        // Checked straight after construction, before the event loop is run here, so the decision
        // has to be made by then.
        QCOMPARE(bool(w.findChild<widget_calib*>()), passes);
        if (passes) {
            QVERIFY(watcher.boxes.isEmpty());
        } else {
            // The refusal box is looked for after the event loop has run; exactly one is accepted,
            // with the text for a version below the minimum.
            QVERIFY(run_event_loop(10000));
            QCOMPARE(watcher.boxes.size(), 1);
            QCOMPARE(watcher.boxes[0].text, QStringLiteral("Версия ниже допустимой"));
        }
    }
};

QTEST_MAIN(tst_version_check)
#include "tst_version_check.moc"
