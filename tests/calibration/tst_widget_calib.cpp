#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <cstdlib>
#include <ctime>

#include "../app/station_fixture.h"
#include "calibration/widget_calib.h"
#include "link/station_config_file.h"
#include "link/widget_connect.h"
#include "meter/device_calib.h"
#include "server/web_nam.h"

using namespace station_test;

namespace {

// A meter that answers every command at once with the command itself.
struct echo_meter {
    explicit echo_meter(device_calib* dev) {
        QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, dev, [this, dev](QByteArray cmd) {
            sent << cmd.toHex().toUpper();
            dev->slot_vudodiv5_from_device(cmd);
        });
    }
    QList<QByteArray> sent;
};

QByteArray hex(const QByteArray& bytes) {
    return bytes.toHex().toUpper();
}

QByteArray quoted(const QByteArray& text) {
    return '"' + text + '"';
}

QStringList server_logs(standin_server& server, quint32 modem) {
    QStringList out;
    for (const QJsonValue& v : server.store().calib_logs(modem)) {
        out << v.toObject().value(QStringLiteral("log")).toString();
    }
    return out;
}

QString last_line(QTextBrowser* log) {
    return log->toPlainText().split(QLatin1Char('\n')).last();
}

}  // namespace

// The calibration panel on its own: log lines, the server copy, the module settings, the reference
// choice and the step driver. The server is the stand-in, signed in once for the whole case.
class tst_widget_calib : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<standin_server> server_;
    std::unique_ptr<settings_file> file_;
    std::unique_ptr<QObject> owner_;  // parent of the server client, like the main window
    std::unique_ptr<station_config_file> config_;
    std::unique_ptr<widget_connect> connect_panel_;

    static QTextBrowser* log_of(widget_calib& panel) {
        return panel.findChild<QTextBrowser*>(QStringLiteral("textBrowser_log"));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        server_ = start_standin(dir_.filePath(QStringLiteral("standin")),
                                QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json"));
        QVERIFY(server_);
        file_ = std::make_unique<settings_file>();
        QVERIFY(file_->write(sign_in_settings(*server_, QStringLiteral("cal"))));
        owner_ = std::make_unique<QObject>();
        auto* client = new web_nam(owner_.get());
        QString error;
        QVERIFY2(client->configure(station_settings::read(), &error), qPrintable(error));
        config_ = std::make_unique<station_config_file>(station_settings::path());
        widget_user user(client->access_manager(), *config_);
        QSignalSpy signed_in(&user, &widget_user::signal_connected);
        QVERIFY(signed_in.wait(10000));
        connect_panel_ = std::make_unique<widget_connect>(false, *config_);
    }
    void cleanupTestCase() {
        connect_panel_.reset();
        config_.reset();
        server_.reset();
        file_.reset();
    }

    void construction() {
        widget_calib panel(*connect_panel_);
        QCOMPARE(panel.objectName(), QStringLiteral("widget_calib"));
        QVERIFY(log_of(panel));
        QVERIFY(log_of(panel)->openExternalLinks());
        QVERIFY(panel.device_1() && panel.device_2() && panel.device_1() != panel.device_2());
        QCOMPARE(panel.device_1()->parent(), &panel);
        QCOMPARE(panel.current_step(), 0);
        QCOMPARE(panel.station_id(), 0u);
    }

    void add_text_log_data() {
        QTest::addColumn<int>("modem");
        QTest::addColumn<uint>("ts");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("modem padded to 7 digits") << 5 << 3661u << "текст"
                                                  << "0000005 01:01:01 текст";
        QTest::newRow("modem 0 at time 0") << 0 << 0u << "x"
                                           << "0000000 00:00:00 x";
        QTest::newRow("7 digits") << 1234567 << 86399u << "y"
                                  << "1234567 23:59:59 y";
        QTest::newRow("more than 7 digits in full") << 123456789 << 43200u << "z"
                                                    << "123456789 12:00:00 z";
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
        widget_calib panel(*connect_panel_);
        QTextBrowser* log = log_of(panel);
        const int before = server_logs(*server_, quint32(modem)).size();
        panel.add_text_log(modem, ts, QStringLiteral("первая"));
        panel.add_text_log(modem, ts, text);
        QCOMPARE(log->document()->blockCount(), 2);
        QCOMPARE(last_line(log), line);
        if (text.contains(QLatin1String("<b>"))) {
            QVERIFY(log->toHtml().contains(QStringLiteral("font-weight")));
            QVERIFY(log->toHtml().contains(QStringLiteral("#ff0000")));
        }
        // The view only: nothing goes to the server.
        QCOMPARE(server_logs(*server_, quint32(modem)).size(), before);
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
        QTest::newRow("'>' before the first '<'") << true << "a > b <c> d"
                                                  << "a c> d"
                                                  << "a > b d";
        // The view reads the text as HTML, the server copy keeps it.
        QTest::newRow("'<' alone") << true << "x < y"
                                   << "x < y"
                                   << "x ";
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
        widget_calib panel(*connect_panel_);
        device_calib* dev = with_meter ? panel.device_2() : nullptr;
        const quint32 modem = with_meter ? 1234567u : 0u;
        if (dev) {
            dev->modem = modem;
        }
        const QStringList before = server_logs(*server_, modem);
        panel.slot_log(dev, text);
        QCOMPARE(server_logs(*server_, modem), before + QStringList{server_copy});
        const QString line = last_line(log_of(panel));
        QVERIFY2(line.startsWith(QStringLiteral("%1 ").arg(modem, 7, 10, QLatin1Char('0'))),
                 qPrintable(line));
        QCOMPARE(line.mid(line.indexOf(QLatin1Char(' '), 8) + 1), shown);
    }

    void slot_log_with_the_server_down() {
        widget_calib panel(*connect_panel_);
        QString error;
        QVariantMap s = station_settings::read();
        s.insert(QStringLiteral("server_url"), QStringLiteral("https://127.0.0.1:1"));
        QVERIFY(wnam->configure(s, &error));
        panel.slot_log(nullptr, QStringLiteral("<b>без сервера</b>"));
        QVERIFY(wnam->configure(station_settings::read(), &error));
        QVERIFY(last_line(log_of(panel)).endsWith(QStringLiteral(" без сервера")));
        QVERIFY(!QApplication::activeModalWidget());
    }

    void set_module_data() {
        QTest::addColumn<int>("sim");
        QTest::addColumn<int>("ant");
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("apn");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<QByteArrayList>("commands");
        QTest::addColumn<QString>("logged");

        QTest::newRow("2G: SIM 1, antenna 0, CHAP")
            << 1 << 0 << 1 << "2G"
            << "internet"
            << "gdata"
            << "secret"
            << QByteArrayList{"EF4800000005",
                              hex("\xEF\x46\x02" + quoted("internet") + "," + quoted("gdata") + "," +
                                  quoted("secret") + QByteArray(1, '\0'))}
            << "Настройки модуля 2G применены";
        QTest::newRow("4G: password before login")
            << 1 << 1 << 1 << "4G"
            << "iot.apn"
            << "user"
            << "pw"
            << QByteArrayList{"EF4800000007", hex("\xEF\x46\x05" + quoted("iot.apn") + "\n" + quoted("pw") +
                                                  "," + quoted("user") + "\n" + QByteArray(1, '\0'))}
            << "Настройки модуля 4G применены";
        QTest::newRow("4G: texts as Latin-1")
            << 0 << 1 << 0 << "4G" << QString::fromUtf8("café") << ""
            << ""
            << QByteArrayList{"EF4800000002", hex("\xEF\x46\x05" + quoted("caf\xE9") + "\n" + quoted("") +
                                                  "," + quoted("") + "\n" + QByteArray(1, '\0'))}
            << "Настройки модуля 4G применены";
        QTest::newRow("NB-IOT: mode bits only") << 0 << 1 << 0 << "NB-IOT"
                                                << "apn"
                                                << "l"
                                                << "p" << QByteArrayList{"EF4800000002"} << "";
        QTest::newRow("antenna 1 alone: 2") << 0 << 1 << 0 << ""
                                            << ""
                                            << ""
                                            << "" << QByteArrayList{"EF4800000002"} << "";
        QTest::newRow("auth 1 alone: 4") << 0 << 0 << 1 << "NB-IOT"
                                         << ""
                                         << ""
                                         << "" << QByteArrayList{"EF4800000004"} << "";
    }
    void set_module() {
        QFETCH(int, sim);
        QFETCH(int, ant);
        QFETCH(int, auth);
        QFETCH(QString, type);
        QFETCH(QString, apn);
        QFETCH(QString, login);
        QFETCH(QString, pass);
        QFETCH(QByteArrayList, commands);
        QFETCH(QString, logged);
        widget_calib panel(*connect_panel_);
        device_calib* dev = panel.device_1();
        dev->modem = 4321;
        echo_meter meter(dev);
        widget_connect::module_t m;
        m.enabled = true;
        m.sim = sim;
        m.ant = ant;
        m.auth = auth;
        m.type = type;
        m.apn = apn;
        m.login = login;
        m.pass = pass;
        const int server_before = server_logs(*server_, 4321).size();
        panel.set_module(dev, m);
        QCOMPARE(meter.sent, commands);
        const QString text = log_of(panel)->toPlainText();
        if (logged.isEmpty()) {
            QVERIFY(text.isEmpty());
        } else {
            QVERIFY2(text.startsWith(QStringLiteral("0004321 ")) && text.endsWith(logged), qPrintable(text));
            QVERIFY(log_of(panel)->toHtml().contains(QStringLiteral("#ff0000")));
        }
        // These lines are for the operator only.
        QCOMPARE(server_logs(*server_, 4321).size(), server_before);
    }

    void etalon_and_other_data() {
        QTest::addColumn<bool>("ref_1");
        QTest::addColumn<bool>("ref_2");
        QTest::addColumn<int>("etalon");  // 1, 2, or 0 for none
        QTest::addColumn<int>("other");
        QTest::newRow("no reference") << false << false << 0 << 1;
        QTest::newRow("reference on port 1") << true << false << 1 << 2;
        QTest::newRow("reference on port 2") << false << true << 2 << 1;
        QTest::newRow("two references") << true << true << 1 << 0;
    }
    void etalon_and_other() {
        QFETCH(bool, ref_1);
        QFETCH(bool, ref_2);
        QFETCH(int, etalon);
        QFETCH(int, other);
        widget_calib panel(*connect_panel_);
        panel.device_1()->is_reference = ref_1;
        panel.device_2()->is_reference = ref_2;
        const auto pick = [&](int n) {
            return n == 1 ? panel.device_1() : n == 2 ? panel.device_2() : nullptr;
        };
        QCOMPARE(panel.get_etalon(), pick(etalon));
        QCOMPARE(panel.get_other(), pick(other));
    }

    void step_driver_and_probe() {
        widget_calib panel(*connect_panel_);
        QTextBrowser* log = log_of(panel);
        panel.setStationId(7);
        QCOMPARE(panel.station_id(), 7u);
        QSignalSpy sent_1(panel.device_1(), &device_calib::signal_vudodiv5_to_device);
        QSignalSpy sent_2(panel.device_2(), &device_calib::signal_vudodiv5_to_device);
        QSignalSpy disconnected(&panel, &widget_calib::signal_disconnect);

        // The step already current is not run again: no stop line at start.
        panel.slot_to_state(0);
        panel.slot_disconnect();
        QTest::qWait(20);
        QVERIFY(log->toPlainText().isEmpty());
        QCOMPARE(disconnected.size(), 0);

        // An identity reply outside the search is decoded but starts nothing.
        panel.device_1()->slot_vudodiv5_from_device(QByteArray::fromHex("EE00134000670000004D"));
        QCOMPARE(panel.device_1()->modem, 77u);
        QTest::qWait(20);
        QVERIFY(log->toPlainText().isEmpty());

        panel.slot_connect();
        QCOMPARE(panel.device_1()->modem, 0u);  // cleared for a new search
        QCOMPARE(panel.current_step(), 0);      // the step runs on a later turn
        QTRY_COMPARE(panel.current_step(), 1);
        QCOMPARE(log->toPlainText().count(QStringLiteral("Поиск устройств начат")), 1);
        QCOMPARE(sent_1.size(), 1);
        QCOMPARE(sent_1.at(0).at(0).toByteArray(), QByteArray::fromHex("EF06"));
        QCOMPARE(sent_2.size(), 1);
        panel.slot_to_state(1);
        QCOMPARE(log->toPlainText().count(QStringLiteral("Поиск устройств начат")), 1);

        // Unidentified meters are probed again every second.
        QTRY_VERIFY_WITH_TIMEOUT(sent_1.size() >= 2 && sent_2.size() >= 2, 3000);

        // Steps beyond the search do nothing yet, and a number outside the table is only recorded.
        panel.slot_to_state(11);
        QCOMPARE(panel.current_step(), 11);
        panel.slot_to_state(1);

        panel.slot_disconnect();
        QTRY_COMPARE(panel.current_step(), 0);
        QCOMPARE(disconnected.size(), 1);
        QVERIFY(last_line(log).endsWith(QStringLiteral("_____!!!_____ Стоп _____!!!_____")));
        QVERIFY(last_line(log).startsWith(QStringLiteral("0000000 ")));
        const int probes = sent_1.size();
        QTest::qWait(1300);
        QCOMPARE(sent_1.size(), probes);  // the connect timer is stopped
    }

    void only_an_identity_starts_the_preparation() {
        widget_calib panel(*connect_panel_);
        QTextBrowser* log = log_of(panel);
        panel.setStationId(7);
        panel.slot_connect();
        QTRY_COMPARE(panel.current_step(), 1);
        device_calib* dev = panel.device_1();

        // A stray reply during the search leaves the meter to the next probe.
        dev->slot_vudodiv5_from_device(QByteArray::fromHex("ED4060030A041107"));
        QTest::qWait(20);
        QCOMPARE(log->document()->blockCount(), 1);
        QVERIFY(dev->identity_pending);
        QCOMPARE(panel.current_step(), 1);

        // The identity of a meter the server does not know: found, refused, stopped.
        dev->slot_vudodiv5_from_device(QByteArray::fromHex("EE00134000670000004D"));
        QTRY_COMPARE_WITH_TIMEOUT(panel.current_step(), 0, 10000);
        QStringList texts;
        for (const QString& l : log->toPlainText().split(QLatin1Char('\n'))) {
            texts << l.mid(l.indexOf(QLatin1Char(' '), 8) + 1);
        }
        QCOMPARE(texts, (QStringList{"Поиск устройств начат", "Счетчик найден HW:1.3.4.0 SW:0.0.6.7 ID:77",
                                     "Нет разрешения на калибровку модема, см 77",
                                     "_____!!!_____ Стоп _____!!!_____"}));
        QVERIFY(log->toHtml().contains(
            QStringLiteral("href=\"%1/device?modem_id=77\"").arg(server_->base_url())));
        QVERIFY(
            server_logs(*server_, 77).endsWith(QStringLiteral("Нет разрешения на калибровку модема, см 77")));
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_widget_calib t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_widget_calib.moc"
