/*
 * Drives the connect panel over pseudo-terminals and checks what comes out: the serial ports that
 * the station core opens, the settings file on disk, the button's text and state, and the signals
 * sent. A test writes the settings file first and then builds a station_config_file and a
 * panel_rig on it, because the panel is expected to offer the stored ports from the start. A click
 * then goes through the wiring into the core's links, and the tests look at both ends. The
 * settings file lies beside the executable and is shared by the tests, so two runs from one
 * directory would disturb each other.
 */
#include <QComboBox>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <ctime>

#include "app/connect_panel_wiring.h"
#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "config/station_settings.h"
#include "link/meter_link.h"
#include "link/vudodiv5_frame.h"
#include "link/widget_connect.h"
#include "logging/trace.h"
#include "panel_test_util.h"
#include "pty_pair.h"
#include "settings_file.h"
#include "station/station_core.h"

namespace {

// The panel with the station core behind it, wired as the station wires them.
struct panel_rig {
    // Declared before the panel so that it is built first and destroyed last: the panel never
    // outlives the core it is wired to.
    station_core core;
    widget_connect w;
    // The wiring is done in the constructor body, when both members exist; a test can click as
    // soon as the rig is built.
    panel_rig(bool otc, station_config_file& config) : w(otc, config) { wire_connect_panel(w, core); }
    // Reaches past the link to the QSerialPort it owns as a child object, so that tests can see
    // the line settings and the open state. The number is 1 or 2, as on the panel.
    QSerialPort* port(int n) const { return core.link(n)->findChild<QSerialPort*>(); }
};

// Picks a port by the path stored as item data, not by the visible text, which can differ from the
// path (see the missing port item below). A failed QVERIFY here returns from this helper only: the
// test is marked as failed but its body runs on with the old choice.
void select(widget_connect& w, const char* box, const QString& path) {
    QComboBox* b = child<QComboBox>(w, box);
    const int i = b->findData(path);
    QVERIFY(i >= 0);
    b->setCurrentIndex(i);
}

// CPU time used by the whole process, all threads together, not wall-clock time. Only the
// difference of two readings means something. One second and 250000000 ns give 1.25.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The 10-second lock after a click, run out at once.
void unlock(widget_connect& w) {
    // The interval must be checked before start(0), because that call replaces 10000 with 0. With
    // 0 the timer fires on the next turn of the event loop, which QTRY_VERIFY runs while it waits.
    // A second unlock() in the same test therefore also proves that the panel sets the 10 seconds
    // anew on the click in between.
    QPushButton* button = child<QPushButton>(w, "pushButton_connect");
    QTimer* lock = w.findChild<QTimer*>("button_lock");
    QVERIFY(lock);
    QVERIFY(lock->isActive());
    QVERIFY(lock->isSingleShot());
    QCOMPARE(lock->interval(), 10000);
    lock->start(0);
    QTRY_VERIFY(button->isEnabled());
}

}  // namespace

// Each test function, and each data row, gets its own two ptys: init() makes them, cleanup()
// deletes them and sets the pointers back to null. Tests and settings() use their paths, so they
// depend on init() having run.
class tst_widget_connect_pty : public QObject {
    Q_OBJECT

    pty_pair* a = nullptr;
    pty_pair* b = nullptr;

    // Settings naming both pty slaves as extra ports, with the given keys added.
    QByteArray settings(QVariantMap keys) const {
        // The map was passed by value, so the caller's keys are not touched; an "extra_ports"
        // among them would be replaced here. Both ptys are named even when a test stores just one,
        // because select() fails on a path that the box does not offer.
        keys.insert("extra_ports", QVariantList{a->path(), b->path()});
        return json(keys);
    }

private slots:
    // Removing the settings file here as well covers a run that was broken off before its
    // cleanup(). If a check fails in init(), Qt Test skips the test function itself.
    void init() {
        a = new pty_pair;
        b = new pty_pair;
        QVERIFY(a->ok() && b->ok());
        QFile::remove(station_paths::beside_executable());
    }
    // Runs after a failed test too. The rig is a local of the test function and is already gone,
    // so the serial ports are closed before their ptys are deleted.
    void cleanup() {
        QFile::remove(station_paths::beside_executable());
        delete a;
        delete b;
        a = b = nullptr;
    }

    // The frames on the open links are the core's (tst_station_core); the panel opens and closes them.
    void connect_and_disconnect() {
        // The exact bytes are kept, not just the values, so that even a rewrite with equal content
        // in another layout would be noticed after the click.
        const QByteArray file =
            settings({{"serial_1", a->path()}, {"serial_2", b->path()}, {"users", QVariantList{"op"}}});
        QVERIFY(settings_file::put(file));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        QPushButton* button = child<QPushButton>(w, "pushButton_connect");
        QSignalSpy connected(&w, &widget_connect::signal_connect);
        // Checked before the click: the boxes must show the stored ports by themselves.
        QCOMPARE(child<QComboBox>(w, "comboBox_com_port_1")->currentData().toString(), a->path());
        QCOMPARE(child<QComboBox>(w, "comboBox_com_port_2")->currentData().toString(), b->path());

        // The checks that follow do not run the event loop, so the ports must be open and the
        // signal sent by the time this call returns.
        w.click_pushButton();
        QCOMPARE(connected.count(), 1);
        QVERIFY(button->isChecked());
        QCOMPARE(button->text(), QString("Отмена"));
        QVERIFY(r.port(1)->isOpen());
        QVERIFY(r.port(2)->isOpen());
        QCOMPARE(r.port(1)->baudRate(), 9600);
        QCOMPARE(r.port(1)->dataBits(), QSerialPort::Data8);
        QCOMPARE(r.port(1)->parity(), QSerialPort::NoParity);
        QCOMPARE(r.port(1)->stopBits(), QSerialPort::OneStop);
        QCOMPARE(r.port(1)->flowControl(), QSerialPort::NoFlowControl);
        QCOMPARE(settings_file::bytes(), file);  // the same ports as stored: file untouched

        // Differs from a cancel by click: this closes the ports, and it works although the button
        // is still locked from the click above. Nor does it send signal_connect again, hence the
        // count of 1 at the end.
        w.slot_disconnect();
        QVERIFY(!button->isChecked());
        QCOMPARE(button->text(), QString("Калибровать"));
        QVERIFY(!r.port(1)->isOpen());
        QVERIFY(!r.port(2)->isOpen());
        QCOMPARE(connected.count(), 1);
    }

    // While connected, the panel shows each port that waits for its meter and for how long; a port whose
    // meter has spoken leaves the list, and a cancel clears it.
    void waiting_ports_are_shown() {
        QVERIFY(settings_file::put(settings({{"serial_1", a->path()}, {"serial_2", b->path()}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        QVERIFY(w.waiting_text().isEmpty());
        w.click_pushButton();
        // The text is matched up to "0:0", which fits 0:00 to 0:09, so a slow machine does not
        // fail the test by showing 0:01 first.
        QTRY_VERIFY_WITH_TIMEOUT(
            w.waiting_text().contains(QStringLiteral("Порт 2 (%1): нет ответа 0:0").arg(b->path())), 3000);
        // No waiting here: the text that names port 2 must name port 1 as well.
        QVERIFY2(w.waiting_text().contains(QStringLiteral("Порт 1 (%1): нет ответа 0:0").arg(a->path())),
                 qPrintable(w.waiting_text()));
        // The meter on port 1 answers: only port 2 still waits, and its time goes on.
        QVERIFY(a->write(VUDODIV5_to_HDLC(QByteArray::fromHex("EF0601"))));
        // The frame was written to the master side of the pty, so port 1 receives it as if a meter
        // had sent it.
        QTRY_VERIFY_WITH_TIMEOUT(!w.waiting_text().contains(QStringLiteral("Порт 1")), 3000);
        // Port 2 reaches 0:02 counted from the connect. An answer on port 1 that restarted the
        // clock of both would show up here as a delay.
        QTRY_VERIFY_WITH_TIMEOUT(w.waiting_text().contains(QStringLiteral("нет ответа 0:02")), 4000);
        // A negative value stands for a port whose meter has spoken; otherwise the value is the
        // waiting time in milliseconds, so a shown 0:02 means at least 2000.
        QVERIFY(r.core.silent_ms(1) < 0);
        QVERIFY(r.core.silent_ms(2) >= 2000);
        // The lock from the first click is still running, and a click during it does nothing, so
        // the cancel needs this.
        unlock(w);
        w.click_pushButton();
        QVERIFY(w.waiting_text().isEmpty());
    }

    // A port lost while connected: both ports close, the button goes back, the station hears which port
    // and stops as on a cancel. After a cancel the loss is still shown but stops nothing more.
    void lost_port_returns_to_disconnected_data() {
        QTest::addColumn<bool>("cancelled_first");
        QTest::addColumn<int>("lost");  // which pty goes away
        QTest::newRow("port 1 lost while running") << false << 1;
        QTest::newRow("port 2 lost while running") << false << 2;
        QTest::newRow("port 1 lost after a cancel") << true << 1;
    }
    // The count of signal_disconnect carries the difference between the rows. While running it is
    // 0 until the loss adds 1; after a cancel it is already 1 and the loss must add nothing. Both
    // cases end at 1.
    void lost_port_returns_to_disconnected() {
        QFETCH(bool, cancelled_first);
        QFETCH(int, lost);
        QVERIFY(settings_file::put(settings({{"serial_1", a->path()}, {"serial_2", b->path()}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        QPushButton* button = child<QPushButton>(w, "pushButton_connect");
        QSignalSpy lost_spy(&r.core, &station_core::signal_port_lost);
        QSignalSpy disconnected(&w, &widget_connect::signal_disconnect);
        w.click_pushButton();
        QVERIFY(r.port(1)->isOpen() && r.port(2)->isOpen());
        // A cancel leaves the ports open, which is why a loss can still be noticed afterwards.
        if (cancelled_first) {
            unlock(w);
            w.click_pushButton();
            QCOMPARE(disconnected.size(), 1);
        }
        pty_pair* gone = lost == 1 ? a : b;
        const QString path = gone->path();
        // With its master closed the slave can no longer be read, which the serial port meets like
        // an unplugged device.
        gone->close_master();
        QTRY_COMPARE_WITH_TIMEOUT(lost_spy.size(), 1, 5000);
        // The signal carries the path of the port that went away, not its number.
        QCOMPARE(lost_spy.at(0).at(0).toString(), path);
        QVERIFY(!r.port(1)->isOpen());
        QVERIFY(!r.port(2)->isOpen());
        // The panel hears of the loss on the next turn, after the station panels.
        QTRY_VERIFY(!button->isChecked());
        QCOMPARE(button->text(), QString("Калибровать"));
        QCOMPARE(disconnected.size(), 1);
        // Nothing is left polling the vanished device: the process stays near idle afterwards (a port
        // left open spins a whole core on reads that fail at once).
        const double before = cpu_seconds();
        // qWait runs the event loop, so a socket notifier left behind would get its turns and show
        // up in the CPU time. A plain sleep would block the loop and hide it.
        QTest::qWait(2000);
        const double used = cpu_seconds() - before;
        // Half a second in two is a quarter of one core: well below a spinning loop, which would
        // use close to 2 s, yet with room for a slow machine.
        QVERIFY2(used < 0.5, qPrintable(QString("%1 s of CPU in 2 s after the loss").arg(used)));
    }

    // The file starts with the two ports the other way round, so both keys have to change while
    // the four others stay as they were.
    void other_ports_rewrite_the_file_keeping_other_keys() {
        QVERIFY(settings_file::put(settings({{"serial_1", b->path()},
                                             {"serial_2", a->path()},
                                             {"users", QVariantList{"op"}},
                                             {"pass", "secret"},
                                             {"module_type", 1}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        // After this line both boxes name the same port for a moment. The click is what stores the
        // choice, once the second box is set as well.
        select(w, "comboBox_com_port_1", a->path());
        select(w, "comboBox_com_port_2", b->path());
        QSignalSpy connected(&w, &widget_connect::signal_connect);
        w.click_pushButton();
        QCOMPARE(connected.count(), 1);
        // Read again from disk rather than taken from the config object, so that the check covers
        // what was really written.
        const QVariantMap m = station_settings::read(station_paths::beside_executable());
        QCOMPARE(m.value("serial_1").toString(), a->path());
        QCOMPARE(m.value("serial_2").toString(), b->path());
        QCOMPARE(m.value("users").toStringList(), QStringList{"op"});
        QCOMPARE(m.value("pass").toString(), QString("secret"));
        QCOMPARE(m.value("module_type").toInt(), 1);
        QCOMPARE(m.value("extra_ports").toStringList(), QStringList({a->path(), b->path()}));
        // The file holds the value of "pass", so after the rewrite it must still not be readable
        // by others.
        QVERIFY(!station_settings::readableByOthers(station_paths::beside_executable()));
        w.slot_disconnect();
    }

    // The settings are read once, but storing the ports keeps what was edited by hand meanwhile.
    void hand_edit_while_running_survives_new_ports() {
        QVERIFY(settings_file::put(settings({{"serial_1", b->path()}, {"serial_2", a->path()}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        // The edit falls between loading the settings and storing the ports. Writing back the copy
        // loaded at the start would drop both added keys, so the new ports have to be merged into
        // the file as it is at the click.
        QVariantMap edited = station_settings::read(station_paths::beside_executable());
        edited.insert("bs_id", "4242");
        edited.insert("operator_note", "checked");
        QVERIFY(settings_file::put(json(edited)));
        select(w, "comboBox_com_port_1", a->path());
        select(w, "comboBox_com_port_2", b->path());
        w.click_pushButton();
        QVERIFY(r.core.link(1)->is_open());
        const QVariantMap m = station_settings::read(station_paths::beside_executable());
        QCOMPARE(m.value("serial_1").toString(), a->path());
        QCOMPARE(m.value("serial_2").toString(), b->path());
        QCOMPARE(m.value("bs_id").toString(), QString("4242"));
        QCOMPARE(m.value("operator_note").toString(), QString("checked"));
        // The loaded settings must follow as well, or they would go on naming the old port after
        // the file has changed.
        QCOMPARE(config.config().serial_1, a->path());
        w.slot_disconnect();
    }

    // Walks through connect, a click during the lock, cancel and connect again. Both kinds of
    // click start the lock, so an unlock() stands before each click that is meant to take effect.
    void every_click_locks_the_button() {
        QVERIFY(settings_file::put(settings({{"serial_1", a->path()}, {"serial_2", b->path()}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        QPushButton* button = child<QPushButton>(w, "pushButton_connect");
        QSignalSpy connected(&w, &widget_connect::signal_connect);
        QSignalSpy cancelled(&w, &widget_connect::signal_disconnect);

        w.click_pushButton();
        QCOMPARE(connected.count(), 1);
        QVERIFY(!button->isEnabled());
        // The method is called directly, past the widget's own refusal of mouse input while
        // disabled, so the panel itself has to check the lock.
        w.click_pushButton();  // locked: nothing happens
        QVERIFY(button->isChecked());
        QCOMPARE(cancelled.count(), 0);
        unlock(w);

        // Cancel: role text back, signal out, ports left open.
        w.click_pushButton();
        QCOMPARE(cancelled.count(), 1);
        QVERIFY(!button->isChecked());
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->text(), QString("Калибровать"));
        QVERIFY(r.port(1)->isOpen());
        QVERIFY(r.port(2)->isOpen());
        unlock(w);

        // Connecting again closes and reopens the ports.
        w.click_pushButton();
        QCOMPARE(connected.count(), 2);
        QVERIFY(r.port(1)->isOpen());
        // The lock from the last click is still running, and the disconnect goes through all the
        // same: the lock holds back clicks, not the station.
        w.slot_disconnect();
        QVERIFY(!r.port(1)->isOpen());
        QVERIFY(!r.port(2)->isOpen());
        QCOMPARE(button->text(), QString("Калибровать"));
    }

    void port_1_that_fails_to_open() {
        // An ordinary file exists and can be opened for reading, but it is not a terminal, so
        // opening it as a serial port fails. The absent device is covered in the next test.
        QTemporaryFile not_a_tty;
        QVERIFY(not_a_tty.open());
        QVERIFY(settings_file::put(json({{"extra_ports", QVariantList{not_a_tty.fileName(), b->path()}},
                                         {"serial_1", not_a_tty.fileName()},
                                         {"serial_2", b->path()}})));
        const QByteArray before = settings_file::bytes();
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        QPushButton* button = child<QPushButton>(w, "pushButton_connect");
        QSignalSpy connected(&w, &widget_connect::signal_connect);
        QSignalSpy station(&w, &widget_connect::signal_station_id_entered);
        QSignalSpy cancelled(&w, &widget_connect::signal_disconnect);
        // A valid station number is entered so that the missing station signal further down can
        // only come from the failed port, not from the input.
        child<QLineEdit>(w, "bsid_lineEdit")->setText("77");
        debug_level = 2;
        // This is also an expectation: Qt Test fails the test if no such message arrives. It must
        // be set before the click, and the file name is escaped because a dot in it would
        // otherwise match any character.
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("\\(Exc\\) .* cant open \"%1\"$")
                                                    .arg(QRegularExpression::escape(not_a_tty.fileName()))));
        QSignalSpy not_opened(&r.core, &station_core::signal_port_not_opened);
        w.click_pushButton();
        QCOMPARE(connected.count(), 0);
        QCOMPARE(station.count(), 0);
        QVERIFY(!r.port(1)->isOpen());
        QVERIFY(!r.port(2)->isOpen());  // port 2 is not tried either
        QCOMPARE(settings_file::bytes(), before);
        // Nothing runs, so the button is back at once, and the station hears why.
        QCOMPARE(not_opened.size(), 1);
        // The third argument is the reason given for the failure; its wording is left open, but it
        // must not be empty.
        QVERIFY(!not_opened.at(0).at(2).toString().isEmpty());
        QTRY_VERIFY(!button->isChecked());
        QCOMPARE(button->text(), QString("Калибровать"));
        // Nothing was connected, so going back to the idle button must not be reported as a
        // disconnect.
        QCOMPARE(cancelled.count(), 0);
    }

    // A saved port that is not there: connecting with it changes nothing in the file; only a connect
    // with another port the operator picked replaces it.
    void absent_saved_port_is_kept_until_another_is_chosen() {
        const QString gone = QStringLiteral("/dev/ttyTARVEL_GONE_1");
        QVERIFY(settings_file::put(settings({{"serial_1", gone}, {"serial_2", b->path()}, {"bs_id", "7"}})));
        const QByteArray before = settings_file::bytes();
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        // A missing port still gets an item of its own. Its data is the bare path, so it can be
        // stored and compared like any other, while its text comes from missing_port_item_text().
        QComboBox* box_1 = child<QComboBox>(w, "comboBox_com_port_1");
        QCOMPARE(box_1->currentData().toString(), gone);
        QCOMPARE(box_1->currentText(), widget_connect::missing_port_item_text(gone));
        QSignalSpy connected(&w, &widget_connect::signal_connect);
        debug_level = 2;
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("cant open \"%1\"$").arg(gone)));
        w.click_pushButton();
        QCOMPARE(connected.count(), 0);
        QCOMPARE(settings_file::bytes(), before);
        unlock(w);
        w.click_pushButton();  // cancel
        unlock(w);
        select(w, "comboBox_com_port_1", a->path());
        w.click_pushButton();
        // The failed attempt sent no signal, so the first connect that works brings the count to
        // 1.
        QCOMPARE(connected.count(), 1);
        QCOMPARE(station_settings::read(station_paths::beside_executable()).value("serial_1").toString(),
                 a->path());
        QCOMPARE(station_settings::read(station_paths::beside_executable()).value("bs_id").toString(),
                 QString("7"));
        w.slot_disconnect();
    }

    void station_number_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("id");  // 0: none sent
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("letters") << "abc" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("negative") << "-5" << 0;
        // This is 2 to the power of 32, one more than the largest 32-bit unsigned number, so it
        // has to be refused rather than wrap round to 0.
        QTest::newRow("too large") << "4294967296" << 0;
        QTest::newRow("number") << "123" << 123;
    }
    // A number that cannot be used does not stop the connect: signal_connect comes in each row,
    // and only the station signal is left out.
    void station_number() {
        QFETCH(QString, text);
        QFETCH(int, id);
        QVERIFY(settings_file::put(settings({{"serial_1", a->path()}, {"serial_2", b->path()}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        child<QLineEdit>(w, "bsid_lineEdit")->setText(text);
        QSignalSpy connected(&w, &widget_connect::signal_connect);
        QSignalSpy station(&w, &widget_connect::signal_station_id_entered);
        w.click_pushButton();
        QCOMPARE(connected.count(), 1);
        QCOMPARE(station.count(), id ? 1 : 0);
        if (id) {
            QCOMPARE(station.at(0).at(0).toUInt(), uint(id));
        }
        w.slot_disconnect();
    }

    // Nothing is typed here, so the number must come from the file, where it is stored as a JSON
    // number. The test counts the station signal alone and leaves open what becomes of port 2, for
    // which no name is stored.
    void station_number_from_the_file() {
        QVERIFY(settings_file::put(settings({{"serial_1", a->path()}, {"bs_id", 4711}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(false, config);
        widget_connect& w = r.w;
        QSignalSpy station(&w, &widget_connect::signal_station_id_entered);
        w.click_pushButton();
        QCOMPARE(station.count(), 1);
        QCOMPARE(station.at(0).at(0).toUInt(), 4711u);
        w.slot_disconnect();
    }

    void inspection_uses_port_1_only() {
        QVERIFY(settings_file::put(settings({{"serial_1", b->path()}, {"serial_2", "COM9"}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(true, config);
        widget_connect& w = r.w;
        QPushButton* button = child<QPushButton>(w, "pushButton_connect");
        QCOMPARE(button->text(), QString("ОТК"));
        // The rig never shows the panel, so isVisible() would be false for any child. isHidden()
        // tells whether this box was hidden on purpose.
        QVERIFY(child<QComboBox>(w, "comboBox_com_port_2")->isHidden());
        select(w, "comboBox_com_port_1", a->path());
        QSignalSpy connected(&w, &widget_connect::signal_connect);
        w.click_pushButton();
        QCOMPARE(connected.count(), 1);
        QVERIFY(r.port(1)->isOpen());
        QVERIFY(!r.port(2)->isOpen());
        QVERIFY(r.port(2)->portName().isEmpty());  // never even named
        const QVariantMap m = station_settings::read(station_paths::beside_executable());
        QCOMPARE(m.value("serial_1").toString(), a->path());
        // The stored name of port 2 must survive although the panel neither shows nor uses it in
        // this mode.
        QCOMPARE(m.value("serial_2").toString(), QString("COM9"));
        // Port 2 is told to send first and port 1 after it. Once the frame from port 1 has been
        // read, which is 8 bytes long for these two, anything sent by port 2 had its chance to
        // arrive, so the empty pty b means something.
        r.core.link(2)->slot_send(QByteArray::fromHex("EF06"));
        r.core.link(1)->slot_send(QByteArray::fromHex("EF06"));
        QCOMPARE(a->read(8), VUDODIV5_to_HDLC(QByteArray::fromHex("EF06")));
        QVERIFY(b->drain().isEmpty());
        w.slot_disconnect();
        QCOMPARE(button->text(), QString("ОТК"));
        QVERIFY(!r.port(1)->isOpen());
    }

    // Covers a settings file that never named a second port: the connect must still work, with
    // port 2 left closed.
    void inspection_without_serial_2_stored() {
        QVERIFY(settings_file::put(settings({{"serial_1", a->path()}})));
        station_config_file config(station_paths::beside_executable());
        panel_rig r(true, config);
        widget_connect& w = r.w;
        w.click_pushButton();
        QVERIFY(r.port(1)->isOpen());
        QVERIFY(!r.port(2)->isOpen());
        // Both keys are written together; port 2 keeps its default name.
        QCOMPARE(station_settings::read(station_paths::beside_executable()).value("serial_2").toString(),
                 QString("COM4"));
        w.slot_disconnect();
    }
};

// With the widgets module in use this macro creates a QApplication, which widgets need. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(tst_widget_connect_pty)
#include "tst_widget_connect_pty.moc"
