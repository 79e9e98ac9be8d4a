/*
 * Drives the main window's calibration-log action against a local HTTPS server with canned
 * replies. Each test serves the start-up requests, writes a settings file pointing at that server
 * and builds a MainWindow, which signs in from the file. A repeating timer then plays the operator
 * in the modem-number dialog, while the test waits on the requests the server saw and on the text
 * in the log view. The settings file lies at one fixed path, so the tests depend on running one
 * after another and on its removal in between.
 */
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <cstdlib>
#include <ctime>

#include "app/mainwindow.h"
#include "calibration/widget_calib.h"
#include "config/station_paths.h"
#include "config/station_settings.h"
#include "https_test_server.h"
#include "test_certificates.h"
#include "trace_capture.h"

namespace {

// The viewer's server: signs in, lets the user work in the given role, and lists calibration log
// entries in an order that is neither by time nor by anything the station could sort by.
void serve_station(https_test_server& server, const QByteArray& permissions) {
    // These replies take the window through its whole start-up. The text after "=" in the sign-in
    // reply becomes the caption.
    https_test_server::response auth;
    auth.content_type = "text/plain";
    auth.headers = {{"Set-Cookie", "KELMAR_JWT=t0ken; Path=/; HttpOnly"}};
    auth.body = QString::fromUtf8("user=Оператор").toUtf8();
    server.set_response("POST", "/auth", auth);
    https_test_server::response r;
    // This minimum must not exceed the window's own build stamp, or start-up ends before the
    // permissions are asked and no role widget appears.
    r.body = R"({"data":{"tarvel_calib_ts_build":1666341652}})";
    server.set_response("POST", "/api/get_settings", r);
    // The permissions are pasted in as raw JSON, so the caller passes a complete array such as
    // ["workman"].
    r.body = R"({"data":)" + permissions + "}";
    server.set_response("POST", "/api/get_permissions", r);
    r.body = R"({"data":[]})";
    server.set_response("POST", "/api/get_etalons", r);
    r.body = R"({"data":{}})";
    server.set_response("POST", "/api/add_calib_log", r);
    // The last three entries each lack one member: first the timestamp, then the modem_id, then
    // the log. Sorting by time would put 3600 before 7322, so a reordered view fails the test.
    r.body = QString::fromUtf8(R"({"data":[
        {"modem_id":1234567,"timestamp":7322,"log":"второй <b>жирный</b>"},
        {"modem_id":1234567,"timestamp":3600,"log":"первый"},
        {"modem_id":1234567,"log":"без времени"},
        {"timestamp":59,"log":"без модема"},
        {"modem_id":123456789,"timestamp":86399}
    ]})")
                 .toUtf8();
    server.set_response("POST", "/api/get_calib_logs", r);
}

// Bodies of the requests to one path, in the order the server lists them; empty when the path was
// not asked for. The HTTP method is not looked at.
QList<QByteArray> bodies_of(const https_test_server& server, const QByteArray& path) {
    QList<QByteArray> out;
    for (const auto& req : server.requests()) {
        if (req.path == path) {
            out << req.body;
        }
    }
    return out;
}

}  // namespace

// The calibration-log viewer of the main window, against a server with canned replies.
class tst_calib_log_viewer : public QObject {
    Q_OBJECT

private:
    test_certificates certs_;

    // With last_user and pass in the file the window signs in without an operator. Call it before
    // the MainWindow is built, and with the server already running, since base_url() goes into the
    // file.
    static bool write_settings(const https_test_server& server, const QString& ca) {
        // The old file goes first, so no setting of an earlier test can carry over.
        QFile::remove(station_paths::beside_executable());
        return station_settings::write(station_paths::beside_executable(),
                                       QVariantMap{{QStringLiteral("server_url"), server.base_url()},
                                                   {QStringLiteral("ca_file"), ca},
                                                   {QStringLiteral("last_user"), QStringLiteral("op")},
                                                   {QStringLiteral("pass"), QStringLiteral("pw")}});
    }

private slots:
    // A failure here makes QtTest skip every test function, none of which could serve HTTPS
    // without the certificates.
    void initTestCase() { QVERIFY2(certs_.is_valid(), qPrintable(certs_.error())); }
    // QtTest calls this after each test function and each data row, also after a failed one.
    void cleanup() { QFile::remove(station_paths::beside_executable()); }

    void entries_in_server_order_data() {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QByteArray>("asked");
        QTest::newRow("modem entered") << true << QByteArray(R"({"modem_id":1234567})");
        // Cancelling gives the initial value, which is asked for all the same.
        QTest::newRow("dialog cancelled") << false << QByteArray(R"({"modem_id":0})");
    }
    void entries_in_server_order() {
        QFETCH(bool, confirm);
        QFETCH(QByteArray, asked);
        https_test_server server(certs_);
        QVERIFY(server.is_running());
        serve_station(server, R"(["workman"])");
        QVERIFY(write_settings(server, certs_.ca_file()));

        MainWindow w;
        auto* calib = w.findChild<widget_calib*>();
        // Looked up straight after the constructor with no wait, so sign-in and the choice of role
        // must be over by the time it returns.
        QVERIFY(calib);
        auto* log = calib->findChild<QTextBrowser*>(QStringLiteral("textBrowser_log"));
        auto* action = w.findChild<QAction*>(QStringLiteral("action_read_calib_log"));
        QVERIFY(log && action);
        QCOMPARE(action->text(), QStringLiteral("Лог калибровки для модема"));
        // Start-up may have left lines in the view; the later comparison is of the whole text.
        log->clear();
        const int logged_before = bodies_of(server, "/api/add_calib_log").size();

        QString title;
        QString label;
        // Starts at -1 because the expected initial value is 0: a value that was not read from the
        // dialog cannot pass.
        int value = -1;
        int minimum = 0;
        int maximum = 0;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                return;
            }
            // Stopped before the dialog is answered, so a later tick cannot overwrite what was
            // read from it.
            closer.stop();
            title = dialog->windowTitle();
            label = dialog->labelText();
            // Read before setIntValue() below, which would replace the initial value with 1234567.
            value = dialog->intValue();
            minimum = dialog->intMinimum();
            maximum = dialog->intMaximum();
            if (confirm) {
                dialog->setIntValue(1234567);
                dialog->accept();
            } else {
                dialog->reject();
            }
        });
        closer.start(10);
        // The dialog is opened without a nested loop and the entries come in later.
        action->trigger();

        // The title is filled in by a timer tick, so this has to wait. The other values come from
        // the same tick, and plain comparisons do for them.
        QTRY_COMPARE(title, QStringLiteral("Лог калибровки"));
        QCOMPARE(label, QStringLiteral("Введите номер модема в DEC"));
        QCOMPARE(value, 0);
        // The default range of QInputDialog for integers; its lower end is one above the smallest
        // 32-bit int.
        QCOMPARE(minimum, -2147483647);
        QCOMPARE(maximum, 2147483647);
        // Comparing the whole list checks the exact body and also that a single request was made.
        QTRY_COMPARE(bodies_of(server, "/api/get_calib_logs"), QList<QByteArray>{asked});

        // One line per entry in the order listed; missing members read as 0 and as empty text.
        QTRY_COMPARE(log->toPlainText().split(QLatin1Char('\n')),
                     (QStringList{
                         QStringLiteral("1234567 02:02:02 второй <b>жирный</b>"),
                         QStringLiteral("1234567 01:00:00 первый"),
                         QStringLiteral("1234567 00:00:00 без времени"),
                         QStringLiteral("0000000 00:00:59 без модема"),
                         QStringLiteral("123456789 23:59:59 "),
                     }));
        // What was read back is not written to the server again.
        QCOMPARE(bodies_of(server, "/api/add_calib_log").size(), logged_before);
    }

    // Entries are the server's copy of text that came from meters: mark-up in them is shown as typed.
    void server_text_shown_as_text() {
        // Each sample would read differently if the view took it as rich text: "&amp;" would
        // shrink to "&" and tags would drop out. None may hold a line break, because the check
        // splits the view's text at line breaks and expects one line per sample.
        const QStringList texts{
            QStringLiteral("<b>x</b>"),
            QStringLiteral("a &amp; b &lt;c&gt;"),
            QStringLiteral("<a href=\"https://example.org/\">ссылка</a>"),
            QStringLiteral("<img src=\"x.png\"> <font color=red>красный</font>"),
            QStringLiteral("1 < 2 > 0 \"q\" 'r'"),
            QStringLiteral("<table><tr><td>ячейка</td></tr></table>"),
        };
        https_test_server server(certs_);
        serve_station(server, R"(["workman"])");
        QJsonArray entries;
        for (const QString& t : texts) {
            entries.append(QJsonObject{{"modem_id", 1234567}, {"timestamp", 3600}, {"log", t}});
        }
        https_test_server::response r;
        r.body = QJsonDocument(QJsonObject{{"data", entries}}).toJson(QJsonDocument::Compact);
        // Has to come after serve_station(), which sets its own reply for the same path.
        server.set_response("POST", "/api/get_calib_logs", r);
        QVERIFY(write_settings(server, certs_.ca_file()));
        MainWindow w;
        auto* calib = w.findChild<widget_calib*>();
        QVERIFY(calib);
        auto* log = calib->findChild<QTextBrowser*>(QStringLiteral("textBrowser_log"));
        log->clear();
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [] {
            if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                dialog->setIntValue(1234567);
                dialog->accept();
            }
        });
        // This timer is not stopped by its handler, so it would answer a second number dialog as
        // well.
        closer.start(10);
        w.findChild<QAction*>(QStringLiteral("action_read_calib_log"))->trigger();
        QStringList expected;
        for (const QString& t : texts) {
            // 3600 seconds after the epoch shows as 01:00:00, given the UTC zone set in main().
            expected << QStringLiteral("1234567 01:00:00 ") + t;
        }
        QTRY_COMPARE(log->toPlainText().split(QLatin1Char('\n')), expected);
        // Nothing became a link, a picture or a table.
        const QString html = log->toHtml();
        // toHtml() writes a typed "<" as "&lt;", so a bare "<a href" could come only from a real
        // link element; the same holds for the two checks below.
        QVERIFY(!html.contains(QStringLiteral("<a href")));
        QVERIFY(!html.contains(QStringLiteral("<img")));
        QVERIFY(!html.contains(QStringLiteral("<table")));
    }

    void nothing_shown_without_entries() {
        https_test_server server(certs_);
        serve_station(server, R"(["workman"])");
        https_test_server::response none;
        // Both the status and the body are unusable, so there is no entry list to read from this
        // reply.
        none.status = 500;
        none.body = "not json";
        server.set_response("POST", "/api/get_calib_logs", none);
        QVERIFY(write_settings(server, certs_.ca_file()));
        MainWindow w;
        auto* calib = w.findChild<widget_calib*>();
        QVERIFY(calib);
        auto* log = calib->findChild<QTextBrowser*>(QStringLiteral("textBrowser_log"));
        log->clear();
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [] {
            if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                // Differs from the dialog's initial 0, so the request body shows that the entered
                // number was used.
                dialog->setIntValue(42);
                dialog->accept();
            }
        });
        closer.start(10);
        // Capturing starts before the action is triggered, so the request's trace lines cannot be
        // missed.
        trace_capture traces;
        w.findChild<QAction*>(QStringLiteral("action_read_calib_log"))->trigger();
        // This shows only that the server got the request. An empty view proves nothing until the
        // client has dealt with the reply, hence the further wait on its trace line.
        QTRY_COMPARE(bodies_of(server, "/api/get_calib_logs"), QList<QByteArray>{R"({"modem_id":42})"});
        // The client's last trace line of the request comes just before the entries would be shown.
        QTRY_COMPARE(traces.matching(QStringLiteral("\\(Dbg\\) .* get_calib_logs 500$")).size(), 1);
        QVERIFY(log->toPlainText().isEmpty());
        // No message box either: nothing modal is left.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void inspection_role_asks_nothing() {
        https_test_server server(certs_);
        serve_station(server, R"(["otc"])");
        QVERIFY(write_settings(server, certs_.ca_file()));
        MainWindow w;
        // Confirms that the "otc" permission led to another role before the action is tried.
        QVERIFY(!w.findChild<widget_calib*>());
        bool dialog_seen = false;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            // Matches every kind of QDialog, not just the number dialog, so a message box would
            // fail the test too. Rejecting it keeps the run from hanging on a modal box.
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialog_seen = true;
                dialog->reject();
            }
        });
        closer.start(10);
        w.findChild<QAction*>(QStringLiteral("action_read_calib_log"))->trigger();
        // There is no event to wait for when nothing should happen; 50 ms gives the 10 ms timer
        // about five chances to see a dialog.
        QTest::qWait(50);
        QVERIFY(!dialog_seen);
        QVERIFY(bodies_of(server, "/api/get_calib_logs").isEmpty());
    }
};

// Written out instead of QTEST_MAIN because the time zone must be set before the application
// starts. The expected clock texts, such as 02:02:02 for 7322, hold only in UTC.
int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    // Makes the C library take up the changed TZ.
    tzset();
    QApplication app(argc, argv);
    tst_calib_log_viewer t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_calib_log_viewer.moc"
