#include <QRegularExpression>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <memory>

#include "../link/pty_pair.h"
#include "../server/drive_task.h"
#include "async/virtual_clock.h"
#include "calibration/calib_sequence.h"
#include "link/meter_link.h"
#include "link/vudodiv5_frame.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/meter_bench.h"
#include "station/station_core.h"

namespace {

// Two virtual meters on ptys, the core's ports 1 and 2, with a meter object on each.
struct two_meters {
    meter_bench bench;
    station_core core;
    device_calib* dev_1 = new device_calib(&core);
    device_calib* dev_2 = new device_calib(&core);

    bool start() {
        bench_config config;
        QString error;
        const QByteArray meters = R"({"meters": [{"hardware": "0x11", "modem": 501},
                                                {"hardware": "0x13", "modem": 502}]})";
        if (!bench_file::parse(meters, &config, &error) || !bench.start(config, &error)) {
            qWarning() << "bench did not start:" << error;
            return false;
        }
        core.attach_meter(1, dev_1);
        core.attach_meter(2, dev_2);
        return bench.count() == 2;
    }
    QStringList ptys() const { return {bench.pty_path(0), bench.pty_path(1)}; }
};

// Two ptys the test plays the meters on, the core's ports 1 and 2, with a meter object on each.
struct two_lines {
    pty_pair a;
    pty_pair b;
    std::unique_ptr<station_core> core;
    device_calib* dev_1 = nullptr;
    device_calib* dev_2 = nullptr;

    // A new core (as after a restart) with its meter objects, the ports not yet open.
    void new_core() {
        core = std::make_unique<station_core>();
        dev_1 = new device_calib(core.get());
        dev_2 = new device_calib(core.get());
        core->attach_meter(1, dev_1);
        core->attach_meter(2, dev_2);
    }
    bool open() {
        QSignalSpy opened(core.get(), &station_core::signal_ports_opened);
        core->slot_open_ports({a.path(), b.path()});
        return opened.count() == 1 && core->link(1)->is_open() && core->link(2)->is_open();
    }
    QSerialPort* port(int n) const { return core->link(n)->findChild<QSerialPort*>(); }
};

}  // namespace

// The station core between the meter objects and their ports: it opens and closes the links when told,
// hands each port's messages to the meter object of that port and back, and reports a lost port.
class tst_station_core : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { debug_level = 2; }

    void relays_each_meter_to_its_port() {
        two_meters m;
        QVERIFY(m.start());
        QSignalSpy opened(&m.core, &station_core::signal_ports_opened);
        m.core.slot_open_ports(m.ptys());
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.at(0).at(0).toStringList(), m.ptys());
        QVERIFY(m.core.link(1)->is_open() && m.core.link(2)->is_open());
        QCOMPARE(m.core.link(1)->port_name(), m.bench.pty_path(0));

        // A message reaches its meter object on a later turn, not inside the link's signal.
        bool seen_inside = false;
        connect(m.core.link(2), &meter_link::signal_message, this,
                [&m, &seen_inside] { seen_inside = seen_inside || !m.dev_2->rx_buf.isEmpty(); });
        QSignalSpy exchanges(&m.bench, &meter_bench::signal_exchange);
        QVERIFY(!drive_to_end(m.dev_2->request("EF06", 3000)).isEmpty());
        QCOMPARE(m.dev_2->id().modem, 502u);
        QVERIFY(!seen_inside);
        QCOMPARE(m.dev_1->id().modem, 0u);  // port 1's meter object heard nothing of it
        QVERIFY(!drive_to_end(m.dev_1->request("EF06", 3000)).isEmpty());
        QCOMPARE(m.dev_1->id().modem, 501u);
        QCOMPARE(m.dev_2->id().modem, 502u);
        QCOMPARE(exchanges.count(), 2);
        QCOMPARE(exchanges.at(0).at(0).toString(), m.bench.meter(1)->name());
        QCOMPARE(exchanges.at(1).at(0).toString(), m.bench.meter(0)->name());

        // Closed, the ports send and receive nothing.
        m.core.slot_close_ports();
        QVERIFY(!m.core.link(1)->is_open() && !m.core.link(2)->is_open());
        QVERIFY(drive_to_end(m.dev_1->request_once("EF06", 300)).isEmpty());
        QCOMPARE(exchanges.count(), 2);
    }

    // The core makes one meter object per port, attached at once; a sequence given them is not attached
    // a second time: each command goes out once and each reply comes in once.
    void own_meters_handed_to_a_sequence() {
        two_meters m;
        QVERIFY(m.start());
        device_calib* own_1 = m.core.meter(1);
        device_calib* own_2 = m.core.meter(2);
        QVERIFY(own_1 && own_2 && own_1 != own_2);
        QCOMPARE(m.core.meter(1), own_1);
        QCOMPARE(own_2->parent(), &m.core);
        QVERIFY(!m.core.meter(0) && !m.core.meter(3));
        calib_sequence seq(nullptr, own_1, own_2);
        QCOMPARE(seq.device_1(), own_1);
        QCOMPARE(seq.device_2(), own_2);
        m.core.attach_calibration(&seq);
        m.core.slot_open_ports(m.ptys());
        QSignalSpy exchanges(&m.bench, &meter_bench::signal_exchange);
        QSignalSpy heard(own_2, &device_calib::signal_vudodiv5_from_device);
        QVERIFY(!drive_to_end(own_2->request("EF06", 3000)).isEmpty());
        QVERIFY(!drive_to_end(own_2->request("EF06", 3000)).isEmpty());
        QCOMPARE(own_2->id().modem, 502u);
        QCOMPARE(own_1->id().modem, 0u);
        QCOMPARE(exchanges.count(), 2);
        QCOMPARE(heard.count(), 2);
    }

    void frames_on_the_lines() {
        two_lines t;
        QVERIFY(t.a.ok() && t.b.ok());
        t.new_core();
        QVERIFY(t.open());
        QCOMPARE(t.port(1)->baudRate(), 9600);
        QCOMPARE(t.port(1)->dataBits(), QSerialPort::Data8);
        QCOMPARE(t.port(1)->parity(), QSerialPort::NoParity);
        QCOMPARE(t.port(1)->stopBits(), QSerialPort::OneStop);
        QCOMPARE(t.port(1)->flowControl(), QSerialPort::NoFlowControl);
        QSignalSpy from_1(t.dev_1, &device_calib::signal_vudodiv5_from_device);
        QSignalSpy from_2(t.dev_2, &device_calib::signal_vudodiv5_from_device);

        emit t.dev_1->signal_vudodiv5_to_device(QByteArray::fromHex("EF4901"));
        QCOMPARE(t.a.read(9).toHex(), QByteArray("7ec007ef4901b0107e"));
        emit t.dev_2->signal_vudodiv5_to_device(QByteArray::fromHex("EF06"));
        QCOMPARE(t.b.read(8), VUDODIV5_to_HDLC(QByteArray::fromHex("EF06")));

        // Two frames in one write, with a flag inside the first: both delivered, in order.
        const QByteArray m1 = QByteArray::fromHex("EF7E0102"), m2 = QByteArray::fromHex("EF06AABBCC");
        QVERIFY(t.a.write(VUDODIV5_to_HDLC(m1) + VUDODIV5_to_HDLC(m2)));
        QTRY_COMPARE(from_1.count(), 2);
        QCOMPARE(from_1.at(0).at(0).toByteArray(), m1);
        QCOMPARE(from_1.at(1).at(0).toByteArray(), m2);
        // A frame split over two writes arrives once, on its own port.
        const QByteArray f3 = VUDODIV5_to_HDLC(QByteArray::fromHex("0102030405"));
        QVERIFY(t.b.write(f3.left(4)));
        QTest::qWait(20);
        QCOMPARE(from_2.count(), 0);
        QVERIFY(t.b.write(f3.mid(4)));
        QTRY_COMPARE(from_2.count(), 1);
        QCOMPARE(from_2.at(0).at(0).toByteArray(), QByteArray::fromHex("0102030405"));
        QCOMPARE(from_1.count(), 2);

        // A message for a closed port is dropped.
        t.core->slot_close_ports();
        QVERIFY(!t.port(1)->isOpen() && !t.port(2)->isOpen());
        emit t.dev_1->signal_vudodiv5_to_device(QByteArray::fromHex("EF06"));
        QTest::qWait(20);
        QVERIFY(t.a.drain().isEmpty());
    }

    // A frame cut off when the station stopped must not cost the first frame of the next connection.
    void stop_mid_frame_then_reopen_data() {
        QTest::addColumn<bool>("new_core");
        QTest::newRow("same core") << false;
        QTest::newRow("new core") << true;
    }
    void stop_mid_frame_then_reopen() {
        QFETCH(bool, new_core);
        two_lines t;
        QVERIFY(t.a.ok() && t.b.ok());
        t.new_core();
        QVERIFY(t.open());
        const QByteArray cut = VUDODIV5_to_HDLC(QByteArray::fromHex("EF06AABBCCDD"));
        QVERIFY(t.a.write(cut.left(5)));
        QVERIFY(t.b.write(cut.left(5)));
        QTest::qWait(50);  // the half frames reach the receivers
        t.core->slot_close_ports();
        QVERIFY(!t.core->link(1)->is_open() && !t.core->link(2)->is_open());
        if (new_core) {
            t.new_core();
        }
        QSignalSpy from_1(t.dev_1, &device_calib::signal_vudodiv5_from_device);
        QSignalSpy from_2(t.dev_2, &device_calib::signal_vudodiv5_from_device);
        QVERIFY(t.open());
        const QByteArray next = QByteArray::fromHex("EF0601");
        QVERIFY(t.a.write(VUDODIV5_to_HDLC(next)));
        QVERIFY(t.b.write(VUDODIV5_to_HDLC(next)));
        QTRY_COMPARE(from_1.count(), 1);
        QTRY_COMPARE(from_2.count(), 1);
        QCOMPARE(from_1.at(0).at(0).toByteArray(), next);
        QCOMPARE(from_2.at(0).at(0).toByteArray(), next);
        t.core->slot_close_ports();
    }

    void lost_port_closes_both_and_is_reported_data() {
        QTest::addColumn<int>("lost");
        QTest::newRow("port 1") << 1;
        QTest::newRow("port 2") << 2;
    }
    void lost_port_closes_both_and_is_reported() {
        QFETCH(int, lost);
        two_lines t;
        QVERIFY(t.a.ok() && t.b.ok());
        t.new_core();
        QVERIFY(t.open());
        QSignalSpy lost_spy(t.core.get(), &station_core::signal_port_lost);
        pty_pair& gone = lost == 1 ? t.a : t.b;
        const QString path = gone.path();
        gone.close_master();
        QTRY_COMPARE_WITH_TIMEOUT(lost_spy.size(), 1, 5000);
        QCOMPARE(lost_spy.at(0).at(0).toString(), path);
        QVERIFY(!t.core->link(1)->is_open());
        QVERIFY(!t.core->link(2)->is_open());
        QTest::qWait(200);
        QCOMPARE(lost_spy.size(), 1);
        // An ordinary close is no loss.
        pty_pair& kept = lost == 1 ? t.b : t.a;
        t.core->slot_open_ports({kept.path()});
        t.core->slot_close_ports();
        QTest::qWait(50);
        QCOMPARE(lost_spy.size(), 1);
    }

    void open_data() {
        QTest::addColumn<int>("unusable");  // 0: none, else the port given a file that is no tty
        QTest::addColumn<int>("named");     // ports named in the request
        QTest::addColumn<bool>("opened");
        QTest::addColumn<bool>("port_2_open");
        QTest::newRow("both") << 0 << 2 << true << true;
        QTest::newRow("port 1 only: port 2 left alone") << 0 << 1 << true << false;
        QTest::newRow("port 2 unusable: opened all the same") << 2 << 2 << true << false;
        QTest::newRow("port 1 unusable: port 2 not tried") << 1 << 2 << false << false;
    }
    void open() {
        QFETCH(int, unusable);
        QFETCH(int, named);
        QFETCH(bool, opened);
        QFETCH(bool, port_2_open);
        two_lines t;
        QVERIFY(t.a.ok() && t.b.ok());
        t.new_core();
        QTemporaryFile not_a_tty;
        QVERIFY(not_a_tty.open());
        QStringList names{unusable == 1 ? not_a_tty.fileName() : t.a.path(),
                          unusable == 2 ? not_a_tty.fileName() : t.b.path()};
        names = names.mid(0, named);
        QSignalSpy opened_spy(t.core.get(), &station_core::signal_ports_opened);
        QSignalSpy not_opened(t.core.get(), &station_core::signal_port_not_opened);
        if (unusable == 1) {
            QTest::ignoreMessage(QtDebugMsg,
                                 QRegularExpression(QStringLiteral("\\(Exc\\) .* cant open \"%1\"$")
                                                        .arg(QRegularExpression::escape(names[0]))));
        }
        t.core->slot_open_ports(names);
        QCOMPARE(opened_spy.count(), opened ? 1 : 0);
        QCOMPARE(t.core->link(1)->is_open(), opened);
        QCOMPARE(t.core->link(2)->is_open(), port_2_open);
        if (named == 1 || unusable == 1) {
            QVERIFY(t.core->link(2)->port_name().isEmpty());  // never even named
        }
        // The port that did not open is reported by number and name.
        QCOMPARE(not_opened.count(), unusable == 0 ? 0 : 1);
        if (unusable != 0) {
            QCOMPARE(not_opened.at(0).at(0).toInt(), unusable);
            QCOMPARE(not_opened.at(0).at(1).toString(), names[unusable - 1]);
        }
    }

    // The server's requests hold the station's clock: a virtual clock given to the core is the one.
    void clock_data() {
        QTest::addColumn<bool>("virtual_time");
        QTest::newRow("real") << false;
        QTest::newRow("virtual") << true;
    }
    void clock() {
        QFETCH(bool, virtual_time);
        virtual_clock time;
        station_core core(virtual_time ? &time : nullptr);
        QVERIFY(core.clock());
        QCOMPARE(core.clock() == &time, virtual_time);
        QVERIFY(core.server());
        QCOMPARE(core.server()->parent(), &core);
        auto* access = qobject_cast<server_access_manager*>(core.server()->access_manager());
        QVERIFY(access);
        QCOMPARE(access->clock(), core.clock());
    }
};

QTEST_GUILESS_MAIN(tst_station_core)
#include "tst_station_core.moc"
