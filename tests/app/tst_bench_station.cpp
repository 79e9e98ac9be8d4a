// The calibration station on a bench of several positions, as main() builds it from a settings file
// with serial_3 and up: "Калибровать" calibrates every position at once against the one reference, the
// tiles show each verdict, and the bench's end gives the button back. Real time: the bench's links are
// the station's own serial links.

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "../calibration/sequence_drive.h"
#include "app/mainwindow.h"
#include "app/position_tile.h"
#include "app/widget_bench.h"
#include "config/station_command_line.h"
#include "link/widget_connect.h"
#include "logging/trace.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/bench_positions.h"
#include "sim/meter/meter_bench.h"
#include "standin_fixture.h"
#include "station_fixture.h"

using namespace station_test;

class tst_bench_station : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { debug_level = 0; }

    void a_bench_calibrates_every_position_data() {
        QTest::addColumn<QString>("circuit");
        QTest::newRow("isolated") << "isolated";
    }
    void a_bench_calibrates_every_position() {
        QFETCH(QString, circuit);
        QTemporaryDir dir;
        bench_config config;
        QString error;
        QVERIFY2(bench_file::parse(R"({"station_id": 7, "restart_ms": 300, "meters": [
            {"name": "etalon", "reference": true, "hardware": "0x11", "revision": "0x20", "modem": 1000011},
            {"name": "meter", "hardware": "0x13", "revision": "0x40", "software": "6.07", "modem": 2000001}]})",
                                   &config, &error) &&
                     bench_positions::expand(&config, 3, &error),
                 qPrintable(error));
        // The reference on the last port: the search finds it.
        config.meters.append(config.meters.takeFirst());
        meter_bench bench;
        QVERIFY2(bench.start(config, &error), qPrintable(error));
        auto server = start_standin(dir.filePath(QStringLiteral("standin")),
                                    QStringLiteral(TARVEL_STATION_SEEDS "/bench.json"), &bench);
        QVERIFY(server);
        settings_file file;
        QVariantMap s = sign_in_settings(*server, QStringLiteral("cal"));
        QVariantList extra;
        for (int i = 0; i < bench.count(); ++i) {
            s.insert(QStringLiteral("serial_%1").arg(i + 1), bench.pty_path(i));
            extra << bench.pty_path(i);
        }
        s.insert(QStringLiteral("extra_ports"), extra);
        s.insert(QStringLiteral("bs_id"), QStringLiteral("7"));
        s.insert(QStringLiteral("circuit"), circuit);
        QVERIFY(file.write(s));
        modal_watcher watcher;
        MainWindow window(station_command_line::parse(QCoreApplication::arguments()));
        auto* view = window.findChild<widget_bench*>();
        auto* link = window.findChild<widget_connect*>();
        QVERIFY(view && link);
        window.show();
        auto* button = link->findChild<QPushButton*>(QStringLiteral("pushButton_connect"));
        QVERIFY(button);
        link->click_pushButton();
        QVERIFY(button->isChecked());
        // Ports 1 to 3 are the positions, port 4 the reference.
        STATION_TRY_VERIFY(view->all_tiles().size() == 3 && !button->isChecked(), 120000);
        for (int port = 1; port <= 3; ++port) {
            position_tile* t = view->tile(port);
            QVERIFY(t);
            QVERIFY2(t->verdict_text() == QStringLiteral("Годен"), qPrintable(t->verdict_text()));
            QCOMPARE(server->store().actions(bench.meter(port - 1)->modem()).size(), 1);
        }
        QVERIFY(!view->tile(4));
        QVERIFY(watcher.boxes.isEmpty());
    }
};

QTEST_MAIN(tst_bench_station)
#include "tst_bench_station.moc"
