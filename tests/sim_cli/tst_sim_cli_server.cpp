#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QLineEdit>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "../server/drive_task.h"
#include "../sim/sim_test_util.h"
#include "demo_copies.h"
#include "server/server_sign_in.h"
#include "server/web_nam.h"
#include "server/widget_user.h"
#include "sim_process.h"

namespace {

// The demo bench as copied for this test: the meter under calibration starts on another base
// station and with another frequency offset than the seed's record of it, so that what the server
// reports can be told apart from what the bench says.
constexpr quint32 kMeter = 1234567;
constexpr quint32 kEtalon = 1000001;
constexpr int kFirstStation = 3;
constexpr int kBenchOffset = 222;

}  // namespace

// station_sim with the bench and the production-server stand-in, talked to by the station's own
// server client and sign-in panel, and by a serial port on the meter's link.
class tst_sim_cli_server : public QObject {
    Q_OBJECT

private:
    // Members are destroyed from the last to the first: the client goes before the server it talks
    // to, and the simulator before its folder.
    QTemporaryDir dir_;
    std::unique_ptr<sim_process> sim_;
    std::unique_ptr<web_nam> client_;
    QString meter_link_;

    // The port is opened for one exchange and closed on return. A failure gives an empty answer,
    // which no expected reply equals, and the warning tells why.
    QByteArray ask_meter(const QByteArray& hex) {
        QSerialPort port;
        if (!sim_test::open_port(port, meter_link_)) {
            qWarning() << "cannot open" << meter_link_ << port.errorString();
            return {};
        }
        return sim_test::exchange(port, hex).toHex().toUpper();
    }

    // The first base-station record the server has for the meter.
    QVariantMap first_station() {
        const QVariantMap info = drive_to_end(client_->get_modem_info(kMeter, false));
        // An empty or foreign reply reads as another number, so the callers get an empty map and
        // their comparisons fail.
        if (info.value("modem_id").toUInt() != kMeter) {
            qWarning() << "device reply" << info;
            return {};
        }
        return info.value("bs_data").toList().value(0).toMap();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QJsonObject bench = demo_copies::bench(dir_.path());
        bench.insert("station_id", kFirstStation);
        // Replaces the meter's whole station list; the check stops the test if the demo bench no
        // longer has a meter named "meter".
        QVERIFY(demo_copies::set_meter_key(
            bench, "meter", "stations",
            QJsonArray{
                QJsonObject{{"f_offset", kBenchOffset}, {"aver_rssi", -58.0}, {"aver_dl_rssi", -71.0}}}));
        const QString bench_path = demo_copies::write(dir_.path(), "bench.json", bench);
        const QString seed_path = demo_copies::seed(dir_.path());
        QVERIFY(!bench_path.isEmpty() && !seed_path.isEmpty());

        sim_ = std::make_unique<sim_process>();
        QString why;
        // Port 0 lets the system pick a free one, so tests running side by side do not compete for
        // it; the real port is read from the announced url.
        QVERIFY2(sim_->launch({"--bench", bench_path, "--server", "--seed", seed_path, "--data",
                               dir_.filePath("standin"), "--port", "0"},
                              dir_.path(), &why),
                 qPrintable(why));
        // Checked before the index below. The meter under calibration is announced second, after
        // the etalon.
        QCOMPARE(sim_->meters.size(), 2);
        meter_link_ = sim_->meters[1].link;

        client_ = std::make_unique<web_nam>();
        const QVariantMap settings{{"server_url", sim_->url}, {"ca_file", sim_->ca_file}};
        QString error;
        QVERIFY2(client_->configure(settings, &error), qPrintable(error));
    }

    void cleanupTestCase() {
        // The client is closed first, while its server is still running.
        client_.reset();
        if (!sim_) {
            return;
        }
        const QStringList links = sim_->links();
        QString why;
        QVERIFY2(sim_->stop(&why), qPrintable(why));
        // A script that waits for the stand-in's end reads it.
        QVERIFY2(sim_->standin_stopped, sim_->out_text.constData());
        // Must be the very last line, so nothing is printed once a waiting script has read it.
        QVERIFY(sim_->out_text.endsWith("standin stopped\n"));
        for (const QString& link : links) {
            QVERIFY2(!QFileInfo(link).isSymLink(), qPrintable(link + " left behind"));
        }
        QVERIFY(!sim_->err_text.contains("operator-demo"));
    }

    void announces_the_stand_in_and_the_meters() {
        QVERIFY2(sim_->url.startsWith("https://127.0.0.1:"), qPrintable(sim_->url));
        QVERIFY(sim_->url.section(':', 2).toInt() > 0);
        QCOMPARE(QFileInfo(sim_->ca_file).absoluteFilePath(), dir_.filePath("standin/ca.pem"));
        QVERIFY(QFileInfo(sim_->ca_file).isFile());
        // What a script waits for before it reads the two lines above, and before the meters' lines.
        QVERIFY2(sim_->standin_ready, sim_->out_text.constData());
        // Compares positions in the output. standin_ready was checked above, so the first search
        // cannot be the one that finds nothing.
        QVERIFY(sim_->out_text.indexOf("standin ready\n") < sim_->out_text.indexOf("meter "));
        QVERIFY(!sim_->standin_stopped);
        QCOMPARE(sim_->ready_count, 2);
        QCOMPARE(sim_->meters.size(), 2);
        const struct {
            const char* name;
            quint32 modem;
            const char* link;
        } expected[] = {{"etalon", kEtalon, "links/etalon"}, {"meter", kMeter, "links/meter"}};
        for (int i = 0; i < 2; ++i) {
            const sim_process::meter_line& m = sim_->meters[i];
            QCOMPARE(m.name, QString(expected[i].name));
            QCOMPARE(m.modem, expected[i].modem);
            QVERIFY(m.pty.startsWith("/dev/pts/"));
            QCOMPARE(m.link, dir_.filePath(expected[i].link));
            QCOMPARE(QFileInfo(m.link).symLinkTarget(), m.pty);
        }
    }

    // Has to run before the sign-in slot, because the client is shared. A refusal shows as an
    // empty answer or as false.
    void production_requests_need_the_sign_in() {
        QVERIFY(drive_to_end(client_->get_permissions()).isEmpty());
        QVERIFY(drive_to_end(client_->get_etalons()).isEmpty());
        QVERIFY(!drive_to_end(client_->send_modem_dl_no_ack(kMeter, "EF413C007900", 7)));
    }

    void signs_in_through_the_sign_in_panel() {
        // The test types no user name; this file names "operator" as the last user.
        const QString settings_file = demo_copies::write(
            dir_.path(), "station.json",
            QJsonObject{{"users", QJsonObject{{"operator", 1}, {"otc", 1}}}, {"last_user", "operator"}});
        QVERIFY(!settings_file.isEmpty());
        server_sign_in sign(client_.get());
        widget_user panel(&sign, nullptr, settings_file);
        QSignalSpy connected(&panel, &widget_user::signal_connected);
        // This signal ends an attempt either way, while the panel's signal_connected is expected
        // for a success alone. Waiting on this one lets the wrong password be checked without
        // sitting out a time-out.
        QSignalSpy finished(&sign, &server_sign_in::signal_attempt_finished);
        auto* pass = panel.findChild<QLineEdit*>("lineEdit_pass");
        QVERIFY(pass);

        pass->setText("operator-wrong");
        panel.on_pushButton_sign_clicked();
        QVERIFY(finished.wait(20000));
        QCOMPARE(connected.count(), 0);
        // The failed attempt must not have opened a session on the client.
        QVERIFY(drive_to_end(client_->get_permissions()).isEmpty());

        pass->setText("operator-demo");
        // The session belongs to client_, so it outlasts the panel, and the slots below work
        // signed in.
        panel.on_pushButton_sign_clicked();
        QVERIFY(finished.wait(20000));
        QCOMPARE(connected.count(), 1);
        QCOMPARE(panel.user_caption, QStringLiteral("Оператор Иванов"));
    }

    void serves_the_calibration_station() {
        QVERIFY(drive_to_end(client_->get_permissions()).contains("workman"));

        const QVariantMap etalons = drive_to_end(client_->get_etalons());
        const QJsonObject seed =
            demo_copies::read_object(demo_copies::source_file("sim/server/seeds/demo.json"));
        const QString seeded_cal = seed.value("etalons").toArray().at(0).toObject().value("cal").toString();
        // An empty text here would equal a missing answer and make the comparison below pass for
        // nothing.
        QVERIFY(!seeded_cal.isEmpty());
        QVERIFY2(etalons.contains(QString::number(kEtalon)), qPrintable(etalons.keys().join(',')));
        QCOMPARE(etalons.value(QString::number(kEtalon)).toString(), seeded_cal);

        // One modem the server knows and one it does not: the unknown one must be missing from the
        // answer, not listed as false.
        const QVariantMap check = drive_to_end(client_->get_devices_check_action({kMeter, 7654321}, 4));
        QCOMPARE(check.value(QString::number(kMeter)), QVariant(true));
        QVERIFY(!check.contains("7654321"));
    }

    void a_downlink_reaches_the_virtual_meter() {
        const QVariantMap before = first_station();
        // These are the bench's values, 3 and 222, so the server reports the running meter and not
        // the seed's record of it.
        QCOMPARE(before.value("bs_id").toInt(), kFirstStation);
        QCOMPARE(before.value("f_offset").toInt(), kBenchOffset);
        // Nothing follows the command code yet, so the data read after the downlink must have come
        // from it.
        QCOMPARE(ask_meter("EF41"), QByteArray("EF41"));

        QVERIFY(drive_to_end(client_->send_modem_dl_no_ack(kMeter, "EF413C007900", 7)));

        QCOMPARE(ask_meter("EF41"), QByteArray("EF413C007900"));
        // The meter's own radio record: station of the last downlink at bytes 12..15 after EF 4A 34.
        const QByteArray radio = QByteArray::fromHex(ask_meter("EF4A"));
        // Three leading bytes and then 52 of data; the third byte, 0x34, is that length.
        QCOMPARE(radio.size(), 3 + 52);
        // Station 7 is stored low byte first, as 07 00 00 00 from offset 15.
        QCOMPARE(sim_test::le32(radio, 3 + 12), 7u);

        const QVariantMap after = first_station();
        QCOMPARE(after.value("bs_id").toInt(), 7);
        // The downlink moves the meter to station 7 but leaves its frequency offset alone.
        QCOMPARE(after.value("f_offset").toInt(), kBenchOffset);
        const qint64 heard = after.value("last_hb_ts").toLongLong();
        // The time is in seconds since 1970; ten minutes either way tells a fresh record from an
        // old one in the seed.
        QVERIFY2(qAbs(QDateTime::currentSecsSinceEpoch() - heard) < 600, qPrintable(QString::number(heard)));
    }

    void a_downlink_to_a_modem_nobody_knows_fails() {
        QVERIFY(!drive_to_end(client_->send_modem_dl_no_ack(7654321, "EF413C007900", 7)));
        // The meter still holds the payload of the slot above, so the failed downlink did not
        // reach it instead.
        QCOMPARE(ask_meter("EF41"), QByteArray("EF413C007900"));
    }
};

// The panel and its line edit are widgets and need the full application object, which the GUI-less
// main of the other tests does not create.
QTEST_MAIN(tst_sim_cli_server)
#include "tst_sim_cli_server.moc"
