#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <cstdlib>
#include <ctime>

#include "../app/station_fixture.h"
#include "calibration/calib_sequence.h"
#include "calibration/widget_calib.h"
#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "link/widget_connect.h"
#include "logging/station_log.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "sequence_drive.h"
#include "server/calib_log_outbox.h"
#include "server/server_sign_in.h"
#include "server/web_nam.h"
#include "trace_capture.h"

using namespace station_test;

namespace {

QStringList server_logs(standin_server& server, quint32 modem) {
    QStringList out;
    for (const QJsonValue& v : server.store().calib_logs(modem)) {
        out << v.toObject().value(QStringLiteral("log")).toString();
    }
    return out;
}

// toPlainText() drops the formatting, so mark-up has to be checked through toHtml(). On an empty
// view the split still yields one empty string, so last() is valid.
QString last_line(QTextBrowser* log) {
    return log->toPlainText().split(QLatin1Char('\n')).last();
}

// The panel on the station's log path over a sequence of its own, its lines wired to it as the station
// core wires them.
struct panel_on_log : widget_calib {
    panel_on_log(widget_connect& connect_panel, web_nam* server, station_log* log)
        : widget_calib(connect_panel, new calib_sequence(server), log) {
        // The base initialiser creates the sequence without a parent; from here on the panel owns
        // it and deletes it.
        sequence()->setParent(this);
        QObject::connect(sequence(), &calib_sequence::signal_log, log, &station_log::add);
    }
};

}  // namespace

// The calibration panel as the renderer of its sequence: log lines in the view, their copy on the
// server through the outbox, and the trace. The server is the stand-in, signed in once for the case.
class tst_widget_calib : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<standin_server> server_;
    std::unique_ptr<settings_file> file_;
    std::unique_ptr<QObject> owner_;  // parent of the server client, like the main window
    std::unique_ptr<station_config_file> config_;
    // Owned by owner_, and not to be used once cleanupTestCase() has reset that.
    web_nam* client_ = nullptr;
    std::unique_ptr<widget_connect> connect_panel_;
    std::unique_ptr<calib_log_outbox> outbox_;
    std::unique_ptr<station_log> log_;

    static QTextBrowser* log_of(widget_calib& panel) {
        return panel.findChild<QTextBrowser*>(QStringLiteral("textBrowser_log"));
    }
    // True once the outbox holds no unsent line, false after 10 seconds. An outbox that was never
    // given a line passes too, so callers also compare the server's copy.
    bool delivered() const {
        return wait_until([this] { return outbox_->pending() == 0; }, 10000);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        server_ = start_standin(dir_.filePath(QStringLiteral("standin")),
                                QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json"));
        QVERIFY(server_);
        file_ = std::make_unique<settings_file>();
        // Written first, because configure() and station_config_file below read the settings from
        // beside the executable.
        QVERIFY(file_->write(sign_in_settings(*server_, QStringLiteral("cal"))));
        owner_ = std::make_unique<QObject>();
        client_ = new web_nam(owner_.get());
        QString error;
        QVERIFY2(client_->configure(station_settings::read(station_paths::beside_executable()), &error),
                 qPrintable(error));
        config_ = std::make_unique<station_config_file>(station_paths::beside_executable());
        // These two exist only during this function; the session they obtain stays with client_,
        // which the tests go on using.
        server_sign_in sign(client_);
        widget_user user(&sign, *config_);
        QSignalSpy signed_in(&user, &widget_user::signal_connected);
        // No button is pressed: creating widget_user is enough to start the sign-in, and wait()
        // runs the event loop in which it completes.
        QVERIFY(signed_in.wait(10000));
        connect_panel_ = std::make_unique<widget_connect>(false, *config_);
    }
    void init() {
        outbox_ = std::make_unique<calib_log_outbox>(client_, dir_.filePath(QStringLiteral("outbox.json")));
        // Both delays are far below the 10 seconds of delivered(), so a line that needs another
        // attempt still arrives in time.
        outbox_->set_retry_delays(50, 200);
        log_ = std::make_unique<station_log>();
        // The only link from the log to the outbox; without it lines would appear in the view and
        // never reach the server.
        QObject::connect(log_.get(), &station_log::signal_server, outbox_.get(), &calib_log_outbox::post);
    }
    void cleanup() {
        // The panel was local to the test and is gone by now; the log then goes before the outbox
        // it feeds.
        log_.reset();
        outbox_.reset();
    }
    void cleanupTestCase() {
        connect_panel_.reset();
        owner_.reset();
        config_.reset();
        server_.reset();
        file_.reset();
    }

    void construction() {
        panel_on_log panel(*connect_panel_, client_, log_.get());
        QCOMPARE(panel.objectName(), QStringLiteral("widget_calib"));
        QVERIFY(log_of(panel));
        QVERIFY(log_of(panel)->openExternalLinks());
        QVERIFY(panel.sequence());
        QCOMPARE(panel.sequence()->parent(), &panel);
        QCOMPARE(panel.device_1(), panel.sequence()->device_1());
        QCOMPARE(panel.device_2(), panel.sequence()->device_2());
        QCOMPARE(panel.current_step(), 0);
        QCOMPARE(panel.station_id(), 0u);
        panel.setStationId(9);
        QCOMPARE(panel.sequence()->station_id(), 9u);
        // The reference list comes with init(), not with the construction.
        QVERIFY(panel.sequence()->etalons().isEmpty());
        panel.init();
        // The list may come after init() has returned, hence the polling for up to 5 seconds.
        STATION_TRY_COMPARE(panel.sequence()->etalons().size(), 2, 5000);
    }

    void add_text_log_data() {
        QTest::addColumn<int>("modem");
        QTest::addColumn<uint>("ts");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        // 3661 s is 3600 + 60 + 1, shown as 01:01:01. The expected times hold because main() sets
        // the time zone to UTC.
        QTest::newRow("modem padded to 7 digits") << 5 << 3661u << "текст"
                                                  << "0000005 01:01:01 текст";
        QTest::newRow("modem 0 at time 0") << 0 << 0u << "x"
                                           << "0000000 00:00:00 x";
        QTest::newRow("7 digits") << 1234567 << 86399u << "y"
                                  << "1234567 23:59:59 y";
        QTest::newRow("more than 7 digits in full") << 123456789 << 43200u << "z"
                                                    << "123456789 12:00:00 z";
        // The int column stores 3000000000 as -1294967296; the view must show the same 32 bits
        // read as unsigned.
        QTest::newRow("modem above 2^31") << int(3000000000u) << 0u << "w"
                                          << "3000000000 00:00:00 w";
        QTest::newRow("mark-up kept for the view")
            << 42 << 60u << "<b>жирный</b> и <font color='red'>красный</font>"
            << "0000042 00:01:00 жирный и красный";
    }
    void add_text_log() {
        QFETCH(int, modem);
        QFETCH(uint, ts);
        QFETCH(QString, text);
        QFETCH(QString, line);
        panel_on_log panel(*connect_panel_, client_, log_.get());
        QTextBrowser* log = log_of(panel);
        panel.add_text_log(modem, ts, QStringLiteral("первая"));
        panel.add_text_log(modem, ts, text);
        // The earlier line is there to show that each call starts a paragraph of its own and does
        // not extend the last one.
        QCOMPARE(log->document()->blockCount(), 2);
        QCOMPARE(last_line(log), line);
        if (text.contains(QLatin1String("<b>"))) {
            QVERIFY(log->toHtml().contains(QStringLiteral("font-weight")));
            QVERIFY(log->toHtml().contains(QStringLiteral("#ff0000")));
        }
        // The view only: nothing goes to the server.
        QCOMPARE(outbox_->pending(), 0);
    }

    void slot_log_data() {
        QTest::addColumn<bool>("with_meter");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("server_copy");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain text") << true << "Поиск устройств начат"
                                    << "Поиск устройств начат"
                                    << "Поиск устройств начат";
        QTest::newRow("bold and font tags")
            << true << "HW:1.3.4.0 SW:<b><font color='red' size=20>0.0.6.7</font></b> ID:7"
            << "HW:1.3.4.0 SW:0.0.6.7 ID:7"
            << "HW:1.3.4.0 SW:0.0.6.7 ID:7";
        QTest::newRow("link") << true << "см <a href='https://h/device?modem_id=7'>7</a>"
                              << "см 7"
                              << "см 7";
        // The first '>' comes before the first '<', and the server copy loses the stretch between
        // them with both brackets: "a > b <c> d" minus "> b <" leaves "a c> d". The view instead
        // drops <c> as an unknown tag, and the two spaces around it collapse into one.
        QTest::newRow("'>' before the first '<'") << true << "a > b <c> d"
                                                  << "a c> d"
                                                  << "a > b d";
        // The view reads the text as HTML, the server copy keeps it.
        QTest::newRow("'<' alone") << true << "x < y"
                                   << "x < y"
                                   << "x ";
        // One bracket makes no pair, so the server copy stays whole, and a bare '>' is plain text
        // in HTML too.
        QTest::newRow("'>' alone") << true << "1 > 0"
                                   << "1 > 0"
                                   << "1 > 0";
        QTest::newRow("no meter: modem 0") << false << "_____!!!_____ <b>Стоп</b> _____!!!_____"
                                           << "_____!!!_____ Стоп _____!!!_____"
                                           << "_____!!!_____ Стоп _____!!!_____";
    }
    void slot_log() {
        QFETCH(bool, with_meter);
        QFETCH(QString, text);
        QFETCH(QString, server_copy);
        QFETCH(QString, shown);
        panel_on_log panel(*connect_panel_, client_, log_.get());
        device_calib* dev = with_meter ? panel.device_2() : nullptr;
        const quint32 modem = with_meter ? 1234567u : 0u;
        if (dev) {
            // Changes a copy of the identity and sets it back, so that only the modem number
            // differs.
            identity who = dev->id();
            who.modem = modem;
            dev->set_id(who);
        }
        // Rows share a modem number, so lines from earlier rows are already stored under it.
        const QStringList before = server_logs(*server_, modem);
        panel.slot_log(dev, text);
        // Shown at once; the server copy follows in the background.
        const QString line = last_line(log_of(panel));
        QVERIFY2(line.startsWith(QStringLiteral("%1 ").arg(modem, 7, 10, QLatin1Char('0'))),
                 qPrintable(line));
        // The modem takes columns 0 to 6 and the time starts at 8, so the first space found from 8
        // on is the one after the time, at 16; the text begins at 17.
        QCOMPARE(line.mid(line.indexOf(QLatin1Char(' '), 8) + 1), shown);
        QVERIFY(delivered());
        // An exact match of the lists also rules out a line posted twice.
        QCOMPARE(server_logs(*server_, modem), before + QStringList{server_copy});
    }

    void meter_text_is_escaped_in_the_view() {
        panel_on_log panel(*connect_panel_, client_, log_.get());
        const QStringList before = server_logs(*server_, 55);
        // Emitted by the sequence, so the line takes the connection made in panel_on_log and not
        // slot_log().
        emit panel.sequence()->signal_log(station_log_line(55, 0)
                                              .markup(QStringLiteral("<b>HW:</b>"))
                                              .meter_text(QStringLiteral("<i>1.3</i>&amp;"))
                                              .markup(QStringLiteral(" ID:55")));
        // The meter's mark-up is text; the station's stays mark-up.
        QCOMPARE(last_line(log_of(panel)), QStringLiteral("0000055 00:00:00 HW:<i>1.3</i>&amp; ID:55"));
        QVERIFY(log_of(panel)->toHtml().contains(QStringLiteral("font-weight")));
        QVERIFY(delivered());
        // The server copy loses the tags of both kinds of text, the meter's <i> included, but
        // entities are not decoded: "<i>1.3</i>&amp;" becomes "1.3&amp;".
        QCOMPARE(server_logs(*server_, 55), before + QStringList{"HW:1.3&amp; ID:55"});
    }

    void slot_log_with_the_server_down() {
        panel_on_log panel(*connect_panel_, client_, log_.get());
        QString error;
        QVariantMap s = station_settings::read(station_paths::beside_executable());
        // A loopback port where no server is expected, so posts fail quickly and do not wait for a
        // time-out.
        s.insert(QStringLiteral("server_url"), QStringLiteral("https://127.0.0.1:1"));
        // This redirects the client that all tests share, so the original settings must be put
        // back before the test ends.
        QVERIFY(client_->configure(s, &error));
        const QStringList before = server_logs(*server_, 0);
        panel.slot_log(nullptr, QStringLiteral("<b>без сервера</b>"));
        QVERIFY(last_line(log_of(panel)).endsWith(QStringLiteral(" без сервера")));
        // An unreachable server must not put a modal box in the operator's way.
        QVERIFY(!QApplication::activeModalWidget());
        // Longer than either retry delay (50 and 200 ms), so the line has to survive failed
        // attempts and still be pending, neither dropped nor duplicated.
        pass_ms(300);
        QCOMPARE(outbox_->pending(), 1);
        // Back on the server: the kept line goes out before the next one.
        QVERIFY(client_->configure(station_settings::read(station_paths::beside_executable()), &error));
        panel.slot_log(nullptr, QStringLiteral("снова"));
        QVERIFY(delivered());
        QCOMPARE(server_logs(*server_, 0), before + (QStringList{"без сервера", "снова"}));
    }

    // The panel path traces each reply once, through the meter object, which masks the module's
    // settings; neither the APN, the login nor the password reaches a trace line.
    void module_settings_echo_never_traced_in_clear() {
        panel_on_log panel(*connect_panel_, client_, log_.get());
        device_calib* dev = panel.device_1();
        identity who = dev->id();
        who.modem = 4321;
        dev->set_id(who);
        // Plays the meter by handing each command straight back as its own reply, which is the
        // echo set_module() gets here.
        QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, dev,
                         [dev](QByteArray cmd) { dev->slot_vudodiv5_from_device(cmd); });
        widget_connect::module_t m;
        m.enabled = true;
        m.type = QStringLiteral("2G");
        m.apn = QStringLiteral("apn.secret.example");
        m.login = QStringLiteral("login-secret");
        m.pass = QStringLiteral("pass-secret");
        // Set up before the settings are sent, so that the command and its echo are both captured.
        trace_capture traces;
        QVERIFY(run_to_end(panel.sequence()->set_module(dev, m)));
        // The search path sees the echo too.
        panel.setStationId(7);
        panel.slot_connect();
        // The late echo below must arrive once the search is under way, so wait for step 1 first.
        STATION_TRY_COMPARE(panel.current_step(), 1, 5000);
        dev->slot_vudodiv5_from_device(
            QByteArray::fromHex(meter_commands::module_settings(m.type, m.apn, m.login, m.pass)));
        // One RX line per echo (the settings command's and the late one), none from the panel.
        QCOMPARE(traces.matching(QStringLiteral(" RX .*EF4602")).size(), 2);
        // Each secret is looked for as text and as the hex of its bytes, since traces print bytes
        // in hex: "pass-secret" would appear as 706173732d736563726574. toHex() gives lower case,
        // so the hex comparison ignores case.
        for (const QString& secret : {m.apn, m.login, m.pass}) {
            const QString hex = QString::fromLatin1(secret.toLatin1().toHex());
            for (const QString& line : traces.lines()) {
                QVERIFY2(!line.contains(secret) && !line.contains(hex, Qt::CaseInsensitive),
                         qPrintable(line));
            }
        }
        // Shows that the echo was accepted as a reply, so the absence of secrets is not just the
        // result of nothing having happened.
        QVERIFY(log_of(panel)->toPlainText().contains(QStringLiteral("2G применены")));
    }
};

int main(int argc, char** argv) {
    // Set before any time is formatted; tzset() makes the C library take up the new value. The
    // clock times expected in the tables depend on it.
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_widget_calib t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_widget_calib.moc"
