/*
 * Tests for the connect panel, its port list and its modem settings, driven through the widget as
 * an operator would use it. Most tests put JSON beside the executable, build a station_config_file
 * from that path, then build widget_connect on that config and find child widgets by object name
 * to compare their text, index or enabled state. The order matters: the config holds what it read
 * when it was built, so a file put later goes unseen until reload(). Storing runs the other way,
 * from the widgets through module_to_vmap() back to the file, which is then compared as bytes and
 * as a map. Tests with a _data slot run once per row of it.
 */
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "config/station_settings.h"
#include "link/port_combo_box.h"
#include "link/widget_connect.h"
#include "panel_test_util.h"
#include "settings_file.h"

Q_DECLARE_METATYPE(widget_connect::module_t)

class tst_widget_connect : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and every data row, so a file left by one row
    // can't become the input of the next. The result of remove() is ignored because some tests
    // leave no file to delete.
    void cleanup() { QFile::remove(station_paths::beside_executable()); }

    // Nothing is put into the file here, so the values below are the fallbacks used when there is
    // nothing to read.
    void defaults_without_a_settings_file() {
        settings_file file;
        station_config_file config(station_paths::beside_executable());
        widget_connect w(false, config);
        QCOMPARE(child<QLineEdit>(w, "ul_rssi_lineEdit")->text(), QString("-65"));
        QCOMPARE(child<QLineEdit>(w, "dl_rssi_lineEdit")->text(), QString("-80"));
        QVERIFY(!child<QLineEdit>(w, "ul_rssi_lineEdit")->isEnabled());
        QVERIFY(!child<QLineEdit>(w, "dl_rssi_lineEdit")->isEnabled());
        QVERIFY(child<QLineEdit>(w, "bsid_lineEdit")->text().isEmpty());
        const widget_connect::module_t m = w.get_module();
        QVERIFY(!m.enabled);
        // The type is reported as the text of its box, while sim, ant and auth are box indices, so
        // 0 means the first item.
        QCOMPARE(m.type, QString("2G"));
        QCOMPARE(m.sim, 0);
        QCOMPARE(m.ant, 0);
        QCOMPARE(m.auth, 0);
        QVERIFY(m.apn.isEmpty() && m.login.isEmpty() && m.pass.isEmpty());
        QCOMPARE(child<QLineEdit>(w, "lineEdit_pass")->echoMode(), QLineEdit::Password);
        QVERIFY(!settings_file::exists());  // reading never creates the file
    }

    // The file column holds raw bytes rather than a built object, so rows can carry malformed JSON
    // or a particular number format. An empty expected bsid stands for a station number that was
    // not given.
    void stored_fields_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("bsid");
        QTest::addColumn<QString>("ul");
        QTest::addColumn<QString>("dl");
        QTest::newRow("numbers") << QByteArray(R"({"bs_id": 123, "ul_rssi": -70.5, "dl_rssi": -100})")
                                 << "123"
                                 << "-70.5"
                                 << "-100";
        // A station number stored as text keeps its leading zero, which a conversion to a number
        // and back would lose. The two absent levels fall back to -65 and -80.
        QTest::newRow("station as text") << QByteArray(R"({"bs_id": "0456"})") << "0456"
                                         << "-65"
                                         << "-80";
        // Numbers are shown with six significant digits, not six decimals: -65.123456 becomes
        // -65.1235.
        QTest::newRow("six digits") << QByteArray(R"({"ul_rssi": -65.123456})") << ""
                                    << "-65.1235"
                                    << "-80";
        // The closing brace is missing, so the whole document fails to parse. The bs_id that could
        // be made out is not used, and all three fields show defaults.
        QTest::newRow("broken file gives defaults") << QByteArray("{\"bs_id\": 1") << ""
                                                    << "-65"
                                                    << "-80";
    }
    void stored_fields() {
        QFETCH(QByteArray, file);
        QFETCH(QString, bsid);
        QFETCH(QString, ul);
        QFETCH(QString, dl);
        settings_file sf;
        // The file has to be in place before the config on the next line is built, since that is
        // when it is read.
        QVERIFY(settings_file::put(file));
        station_config_file config(station_paths::beside_executable());
        widget_connect w(false, config);
        QCOMPARE(child<QLineEdit>(w, "bsid_lineEdit")->text(), bsid);
        QCOMPARE(child<QLineEdit>(w, "ul_rssi_lineEdit")->text(), ul);
        QCOMPARE(child<QLineEdit>(w, "dl_rssi_lineEdit")->text(), dl);
    }

    // The panel shows what the station read at start; the file is not read again behind it.
    void values_come_from_the_config_not_the_file() {
        settings_file sf;
        // The first content, which the config reads. The second put below changes the same keys,
        // so a panel that went back to the file would show 2, -71 and "b" instead of 1, -70 and
        // "a".
        QVERIFY(settings_file::put(json({{"bs_id", 1}, {"ul_rssi", -70}, {"module_apn", "a"}})));
        station_config_file config(station_paths::beside_executable());
        // A temporary file stands in for a serial port: an extra port is listed only if its path
        // exists, and this one exists as long as the object does.
        QTemporaryFile port;
        QVERIFY(port.open());
        QVERIFY(settings_file::put(json({{"bs_id", 2},
                                         {"ul_rssi", -71},
                                         {"module_apn", "b"},
                                         {"extra_ports", QVariantList{port.fileName()}}})));
        widget_connect w(false, config);
        QCOMPARE(child<QLineEdit>(w, "bsid_lineEdit")->text(), QString("1"));
        QCOMPARE(child<QLineEdit>(w, "ul_rssi_lineEdit")->text(), QString("-70"));
        QCOMPARE(w.get_module().apn, QString("a"));
        // Refreshing alone must not find the new port, because the list is built from the config,
        // which still has the first content without "extra_ports". findData() gives -1 for a value
        // that is not in the box.
        w.update_com_ports();
        QCOMPARE(child<QComboBox>(w, "comboBox_com_port_1")->findData(port.fileName()), -1);
        // After a reload of the config a refresh lists the new port.
        QCOMPARE(config.reload(), station_config_file::status::ok);
        w.update_com_ports();
        QVERIFY(child<QComboBox>(w, "comboBox_com_port_1")->findData(port.fileName()) >= 0);
    }

    void role_data() {
        QTest::addColumn<bool>("otc");
        QTest::newRow("calibration") << false;
        QTest::newRow("inspection") << true;
    }
    void role() {
        QFETCH(bool, otc);
        settings_file sf;
        station_config_file config(station_paths::beside_executable());
        widget_connect w(otc, config);
        // The panel is never shown in this test, so isVisible() would be false for all its
        // children. isHidden() tells whether a widget was hidden explicitly, which is what the
        // role decides.
        QCOMPARE(child<QComboBox>(w, "comboBox_com_port_2")->isHidden(), otc);
        QCOMPARE(child<QCheckBox>(w, "checkBox_freq")->isHidden(), !otc);
        QCOMPARE(child<QComboBox>(w, "comboBox_freq")->isHidden(), !otc);
        QVERIFY(!child<QComboBox>(w, "comboBox_com_port_1")->isHidden());
        QPushButton* button = child<QPushButton>(w, "pushButton_connect");
        QCOMPARE(button->text(), otc ? QString("ОТК") : QString("Калибровать"));
        QVERIFY(button->isCheckable());
        QVERIFY(!button->isChecked());
    }

    void display_frequency_data() {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("freq");
        QTest::newRow("off") << false << 0 << QString();
        // The check box decides before the frequency box does: with it off, a chosen 433 still
        // gives no frequency.
        QTest::newRow("off, 433 chosen") << false << 1 << QString();
        QTest::newRow("448") << true << 0 << "448";
        QTest::newRow("433") << true << 1 << "433";
    }
    void display_frequency() {
        QFETCH(bool, checked);
        QFETCH(int, index);
        QFETCH(QString, freq);
        settings_file sf;
        station_config_file config(station_paths::beside_executable());
        widget_connect w(true, config);
        child<QCheckBox>(w, "checkBox_freq")->setChecked(checked);
        child<QComboBox>(w, "comboBox_freq")->setCurrentIndex(index);
        QCOMPARE(w.get_freq(), freq);
        // QCOMPARE treats a null and an empty QString as equal, so the line above can't tell them
        // apart. Being null is the sign for "no frequency", hence this separate check.
        QCOMPARE(w.get_freq().isNull(), !checked);
    }

    void port_item_text_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("manufacturer");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("product");
        QTest::addColumn<int>("vendor");
        QTest::addColumn<QString>("text");
        // The name is padded to 10 characters, then manufacturer, serial, product and vendor
        // follow, parted by single blanks. "ttyUSB0" has 7 characters and gets 3 blanks. The ids
        // are hexadecimal without leading zeros, so 0x0403 reads 403.
        QTest::newRow("usb, both ids") << "ttyUSB0"
                                       << "FTDI"
                                       << "A10K" << 0x6001 << 0x0403 << "ttyUSB0   FTDI A10K 6001 403";
        // An id of -1 means the port has none and adds nothing to the text. The six blanks are
        // five of padding after "ttyS0" and the one that parts the empty manufacturer from the
        // empty serial.
        QTest::newRow("no ids") << "ttyS0"
                                << ""
                                << "" << -1 << -1 << "ttyS0      ";
        // With one id absent the other is still shown, and nothing marks which of the two it is.
        // Hex letters are upper case.
        QTest::newRow("product only") << "ttyACM0"
                                      << "m"
                                      << "s" << 0xabc << -1 << "ttyACM0   m s ABC";
        QTest::newRow("vendor only") << "ttyACM0"
                                     << "m"
                                     << "s" << -1 << 0x1a86 << "ttyACM0   m s 1A86";
        // Ten is a minimum width, not a column limit: a 12-character name is kept whole and the
        // manufacturer follows it without a blank.
        QTest::newRow("long name, not cut") << "ttyUSB_long0"
                                            << "x"
                                            << "y" << -1 << -1 << "ttyUSB_long0x y";
        // Zero is a real id and is printed, unlike -1. A name of exactly 10 characters gets no
        // padding, so here too the manufacturer follows directly.
        QTest::newRow("exactly 10") << "ttyUSB1234"
                                    << "x"
                                    << "y" << 0 << 0 << "ttyUSB1234x y 0 0";
    }
    void port_item_text() {
        QFETCH(QString, name);
        QFETCH(QString, manufacturer);
        QFETCH(QString, serial);
        QFETCH(int, product);
        QFETCH(int, vendor);
        QFETCH(QString, text);
        QCOMPARE(widget_connect::port_item_text(name, manufacturer, serial, product, vendor), text);
    }

    // A blank always parts the path from "virtual", also for a path of 10 characters or more.
    void virtual_port_item_text_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        // Six characters and four blanks make the same 10-character column as in port_item_text.
        QTest::newRow("short, padded") << "/dev/x"
                                       << "/dev/x    virtual";
        QTest::newRow("9 characters") << "/dev/null"
                                      << "/dev/null virtual";
        // Here padding to 10 would add nothing, so the blank has to come from elsewhere, and
        // "virtual" starts one place further right than in the two rows above.
        QTest::newRow("10 characters") << "/dev/ttyV0"
                                       << "/dev/ttyV0 virtual";
        QTest::newRow("long, one blank") << "/tmp/tarvel-demo/etalon"
                                         << "/tmp/tarvel-demo/etalon virtual";
    }
    void virtual_port_item_text() {
        QFETCH(QString, path);
        QFETCH(QString, text);
        QCOMPARE(widget_connect::virtual_port_item_text(path), text);
    }

    void extra_ports_data() {
        QTest::addColumn<bool>("otc");
        QTest::newRow("calibration") << false;
        QTest::newRow("inspection") << true;
    }
    void extra_ports() {
        QFETCH(bool, otc);
        settings_file sf;
        QTemporaryFile port;
        QVERIFY(port.open());
        const QString path = port.fileName();
        // Of the four extra entries only "/dev/null" and the temporary file should be listed: the
        // nonexistent path and the number 7 are dropped. The saved serial_1 and serial_2 name the
        // two that remain, in reverse order, so the selections can be told from a plain "first
        // item".
        QVERIFY(settings_file::put(
            json({{"extra_ports", QVariantList{"/dev/null", "/nonexistent/ttyV0", 7, path}},
                  {"serial_1", path},
                  {"serial_2", "/dev/null"}})));
        station_config_file config(station_paths::beside_executable());
        widget_connect w(otc, config);
        // The number of real serial ports depends on the machine, so positions are counted from
        // it. Extra ports come after the detected ones: with 3 real ports, "/dev/null" is at index
        // 3 and the temporary file at index 4.
        const int detected = QSerialPortInfo::availablePorts().size();
        for (const char* name : {"comboBox_com_port_1", "comboBox_com_port_2"}) {
            // Both boxes are checked in both roles, since box 2 gets its items in the inspection
            // role as well, where it is hidden.
            QComboBox* box = child<QComboBox>(w, name);
            QCOMPARE(box->count(), detected + 2);
            QCOMPARE(box->itemText(detected), QString("/dev/null virtual"));
            // The item data carries the bare path, while the text has " virtual" added. Lookups
            // and saved ports work on the data, so the text can change without breaking them.
            QCOMPARE(box->itemData(detected).toString(), QString("/dev/null"));
            QCOMPARE(box->itemText(detected + 1), path + " virtual");
            QCOMPARE(box->itemData(detected + 1).toString(), path);
        }
        QComboBox* box_1 = child<QComboBox>(w, "comboBox_com_port_1");
        QComboBox* box_2 = child<QComboBox>(w, "comboBox_com_port_2");
        QCOMPARE(box_1->currentData().toString(), path);
        // Box 2 follows "serial_2" only in the calibration role.
        QCOMPARE(box_2->currentIndex(), otc ? 0 : detected);

        // A refresh goes back to the ports last connected, not to what the operator picked since.
        box_1->setCurrentIndex(detected);
        w.update_com_ports();
        QCOMPARE(box_1->count(), detected + 2);
        QCOMPARE(box_1->currentData().toString(), path);

        // A saved port that disappeared stays the choice, shown as missing, so that a connect cannot
        // replace it with whatever port comes first.
        port.close();
        // The path must be gone from the disk before the refresh, because that is when the
        // existence of the extra ports is checked again.
        QVERIFY(QFile::remove(path));
        w.update_com_ports();
        // The count stays the same because one item goes and one comes: the temporary file leaves
        // the extra ports and the entry for the missing port is put first. With no real ports the
        // box goes from "/dev/null", path to missing path, "/dev/null".
        QCOMPARE(box_1->count(), detected + 2);
        QCOMPARE(box_1->currentIndex(), 0);
        QCOMPARE(box_1->currentData().toString(), path);
        QCOMPARE(box_1->currentText(), widget_connect::missing_port_item_text(path));
        // The entry put at index 0 moves the others down by one, so "/dev/null" is now at detected
        // + 1 instead of detected.
        QCOMPARE(box_1->itemData(detected + 1).toString(), QString("/dev/null"));
    }

    // The module editor's captions are shown whole, also beside long port names in the boxes above.
    void module_captions_fit() {
        settings_file sf;
        // The long name makes an item wide enough to press on the panel's width. Qt replaces the
        // XXXXXX with characters that make the name unique.
        QTemporaryFile port(QDir::tempPath() + "/tarvel-demo-virtual-meter-port-XXXXXX");
        QVERIFY(port.open());
        QVERIFY(settings_file::put(json({{"extra_ports", QVariantList{port.fileName()}}})));
        // The panel goes on using this config after construction, so the config is declared before
        // the window. Locals are destroyed in reverse order: the window deletes its child panel
        // first, and the config goes after it.
        station_config_file config(station_paths::beside_executable());
        // In a layout, as in the main window, the panel keeps to its maximum width.
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* panel = new widget_connect(false, config, &window);
        layout->addWidget(panel);
        widget_connect& w = *panel;
        window.show();
        // Widths are final only after the layout has run for a shown window, so they must not be
        // read before this.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(w.width() <= 250);
        QCOMPARE(child<QLabel>(w, "label_auth")->text(), QString("Аутентификации"));
        for (const char* name : {"label_apn", "label_login", "label_pass", "label_auth"}) {
            // A label narrower than its size hint would have its caption clipped. The name passed
            // to QVERIFY2 tells which caption failed.
            QLabel* label = child<QLabel>(w, name);
            QVERIFY2(label->width() >= label->sizeHint().width(), name);
        }
        for (const char* name : {"checkBox_module", "checkBox_sim", "checkBox_ant"}) {
            QCheckBox* box = child<QCheckBox>(w, name);
            QVERIFY2(box->width() >= box->sizeHint().width(), name);
        }
    }

    // A long port path is cut in the middle, never at its end, which tells the two meters' ports apart;
    // the whole of it is in the tooltip and in the opened list.
    void long_port_path_shown_whole() {
        settings_file sf;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder =
            dir.filePath("serial/by-path/pci-0000:00:14.0-usb-0:2.1:1.0-port0-with-a-long-name");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/etalon-port";
        QFile port(path);
        // Opening for writing creates the empty file, so that the path exists and gets listed.
        // Closing it doesn't remove it; the temporary directory deletes it with the rest at the
        // end.
        QVERIFY(port.open(QIODevice::WriteOnly));
        port.close();
        QVERIFY(settings_file::put(json({{"extra_ports", QVariantList{"/dev/null", path}},
                                         {"serial_1", path},
                                         {"serial_2", "/dev/null"}})));
        station_config_file config(station_paths::beside_executable());
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* panel = new widget_connect(false, config, &window);
        layout->addWidget(panel);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // shown_text() belongs to port_combo_box, so the box found as a QComboBox is cast. The
        // cast gives null if the panel holds a plain combo box, which the QVERIFY below catches
        // before any use.
        auto* box_1 = qobject_cast<port_combo_box*>(child<QComboBox>(*panel, "comboBox_com_port_1"));
        auto* box_2 = qobject_cast<port_combo_box*>(child<QComboBox>(*panel, "comboBox_com_port_2"));
        QVERIFY(box_1 && box_2);
        const QString full = widget_connect::virtual_port_item_text(path);
        // Only the painted text is shortened. currentText() and the item text keep the full
        // string, so code that reads the box never sees an ellipsis.
        QCOMPARE(box_1->currentText(), full);
        QCOMPARE(box_1->toolTip(), full);
        for (int i = 0; i < box_1->count(); ++i) {
            QCOMPARE(box_1->itemData(i, Qt::ToolTipRole).toString(), box_1->itemText(i));
        }

        // U+2026 is the ellipsis. What stands before it must be a non-empty beginning of the path,
        // and what follows must be the whole last part, "/etalon-port virtual". Together these
        // checks rule out a cut at the start or at the end.
        const QString shown = box_1->shown_text();
        QVERIFY2(shown != full && shown.contains(QChar(0x2026)), qPrintable(shown));
        const QString head = shown.left(shown.indexOf(QChar(0x2026)));
        QVERIFY2(!head.isEmpty() && path.startsWith(head), qPrintable(shown));
        QVERIFY2(shown.endsWith(QChar(0x2026) + QString("/etalon-port virtual")), qPrintable(shown));
        // The shortened text has to fit the box it is painted in, or it would be clipped after
        // all. The limit is the full width of the box, its arrow included.
        QVERIFY(box_1->fontMetrics().horizontalAdvance(shown) < box_1->width());
        // A short one stays as it is.
        QCOMPARE(box_2->shown_text(), QString("/dev/null virtual"));
        QCOMPARE(box_2->toolTip(), QString("/dev/null virtual"));

        // Another choice brings its own tooltip.
        box_2->setCurrentIndex(box_2->findData(path));
        QCOMPARE(box_2->toolTip(), full);

        // The opened list is wide enough for the whole path where the screen has the room.
        box_1->showPopup();
        QAbstractItemView* list = box_1->view();
        // Showing the popup may take a few turns of the event loop, so this polls instead of
        // checking once; the width is read only after that.
        QTRY_VERIFY(list->isVisible());
        const int needed = list->fontMetrics().horizontalAdvance(full);
        // The list needs the full text width or, on a small screen, the available width less 50
        // pixels. A text of 900 pixels asks for 900 on a screen 1920 wide, but for 750 on one 800
        // wide.
        QVERIFY2(list->width() >= qMin(needed, window.screen()->availableGeometry().width() - 50),
                 qPrintable(QString("%1 < %2").arg(list->width()).arg(needed)));
        box_1->hidePopup();
    }

    void focus_bs() {
        settings_file sf;
        station_config_file config(station_paths::beside_executable());
        widget_connect w(false, config);
        w.show();
        w.activateWindow();
        // Keyboard focus is given only within an active window, so hasFocus() would stay false
        // without this wait.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Focus starts on another widget, so that finding it in the station field later can only
        // be the work of focus_bs().
        child<QComboBox>(w, "comboBox_com_port_1")->setFocus();
        w.focus_bs();
        QLineEdit* bs = child<QLineEdit>(w, "bsid_lineEdit");
        // focus_bs() doesn't move the focus at once: it is still elsewhere when the call returns
        // and arrives when the event loop runs, which QTRY_VERIFY lets happen.
        QVERIFY(!bs->hasFocus());
        QTRY_VERIFY(bs->hasFocus());
    }

    // The editor's enabled states after the operator's steps; steps are "check", "uncheck" and
    // "pick:<type>" (the operator choosing a type in the box).
    void module_editor_rules_data() {
        // stored_type is the index in the type box: 0 is 2G, 1 is 4G, 2 is NB-IOT. ant_auth is the
        // expected state of the antenna and authentication boxes, others that of the remaining
        // five fields. The two differ only while the module is checked and ant_auth is off.
        QTest::addColumn<int>("stored_type");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("ant_auth");
        QTest::addColumn<bool>("others");
        QTest::newRow("start, 2G") << 0 << QStringList{} << false << false;
        QTest::newRow("start, 4G") << 1 << QStringList{} << false << false;
        QTest::newRow("2G, check") << 0 << QStringList{"check"} << false << true;
        QTest::newRow("4G, check") << 1 << QStringList{"check"} << true << true;
        QTest::newRow("NB-IOT, check") << 2 << QStringList{"check"} << true << true;
        // Picking NB-IOT leaves the antenna and authentication boxes as they were. Here 4G turns
        // them on at the check, 2G turns them off, and NB-IOT keeps them off; in the next row they
        // are on from 4G and stay on.
        QTest::newRow("2G then NB-IOT")
            << 1 << QStringList{"check", "pick:2G", "pick:NB-IOT"} << false << true;
        QTest::newRow("4G then NB-IOT")
            << 0 << QStringList{"check", "pick:4G", "pick:NB-IOT"} << true << true;
        QTest::newRow("4G then 2G") << 1 << QStringList{"check", "pick:2G"} << false << true;
        QTest::newRow("2G, uncheck") << 0 << QStringList{"check", "uncheck"} << false << false;
        QTest::newRow("4G, uncheck") << 1 << QStringList{"check", "uncheck"} << false << false;
        QTest::newRow("4G then 2G, uncheck, check")
            << 1 << QStringList{"check", "pick:2G", "uncheck", "check"} << false << true;
        // Checking the module, unlike picking a type, decides from the current type. NB-IOT picked
        // after 2G leaves the two boxes off, but unchecking and checking again with NB-IOT in the
        // box turns them on.
        QTest::newRow("2G then NB-IOT, uncheck, check")
            << 0 << QStringList{"check", "pick:NB-IOT", "uncheck", "check"} << true << true;
    }
    void module_editor_rules() {
        QFETCH(int, stored_type);
        QFETCH(QStringList, steps);
        QFETCH(bool, ant_auth);
        QFETCH(bool, others);
        settings_file sf;
        QVERIFY(settings_file::put(json({{"module_type", stored_type}})));
        station_config_file config(station_paths::beside_executable());
        widget_connect w(false, config);
        QCheckBox* on = child<QCheckBox>(w, "checkBox_module");
        QComboBox* type = child<QComboBox>(w, "comboBox_module");
        for (const QString& step : steps) {
            if (step == "check" || step == "uncheck") {
                on->setChecked(step == "check");
            } else {
                // Drops the five characters of "pick:", so "pick:4G" looks up "4G". The check
                // after it stops the row if the box has no such type.
                const int i = type->findText(step.mid(5));
                QVERIFY(i >= 0);
                type->setCurrentIndex(i);
                // Qt emits activated() only when a user picks an item, not on setCurrentIndex(),
                // so the test emits it itself to run the rules tied to the operator's choice.
                emit type->activated(i);
            }
        }
        QCOMPARE(child<QComboBox>(w, "comboBox_ant")->isEnabled(), ant_auth);
        QCOMPARE(child<QComboBox>(w, "comboBox_auth")->isEnabled(), ant_auth);
        for (const char* name :
             {"comboBox_module", "comboBox_sim", "lineEdit_apn", "lineEdit_login", "lineEdit_pass"}) {
            QVERIFY2(child<QWidget>(w, name)->isEnabled() == others, name);
        }
        // The two test check boxes stay usable in every row: they don't depend on the module being
        // checked or on its type.
        QVERIFY(child<QCheckBox>(w, "checkBox_sim")->isEnabled());
        QVERIFY(child<QCheckBox>(w, "checkBox_ant")->isEnabled());
    }

    void module_record_from_the_file() {
        settings_file sf;
        QVERIFY(settings_file::put(json({{"module_type", 2},
                                         {"module_auth", 1},
                                         {"module_ant", 1},
                                         {"module_sim", 1},
                                         {"module_apn", "internet"},
                                         {"module_login", "u"},
                                         {"module_pass", "p"}})));
        station_config_file config(station_paths::beside_executable());
        widget_connect w(false, config);
        QCOMPARE(child<QComboBox>(w, "comboBox_module")->currentText(), QString("NB-IOT"));
        // The file supplies the values but not these three switches, which the test has to set by
        // hand.
        child<QCheckBox>(w, "checkBox_module")->setChecked(true);
        child<QCheckBox>(w, "checkBox_sim")->setChecked(true);
        child<QCheckBox>(w, "checkBox_ant")->setChecked(true);
        widget_connect::module_t m = w.get_module();
        QVERIFY(m.enabled && m.sim_test && m.ant_test);
        QCOMPARE(m.type, QString("NB-IOT"));
        QCOMPARE(m.sim, 1);
        QCOMPARE(m.ant, 1);
        QCOMPARE(m.auth, 1);
        QCOMPARE(m.apn, QString("internet"));
        QCOMPARE(m.login, QString("u"));
        QCOMPARE(m.pass, QString("p"));
        // Unchecking turns the settings off but keeps their values.
        child<QCheckBox>(w, "checkBox_module")->setChecked(false);
        m = w.get_module();
        QVERIFY(!m.enabled);
        QCOMPARE(m.type, QString("NB-IOT"));
        QCOMPARE(m.apn, QString("internet"));
        QCOMPARE(m.pass, QString("p"));
        QCOMPARE(m.auth, 1);
    }

    void module_index_outside_the_box() {
        settings_file sf;
        // One index past the end of the box and one below zero. Both end as "nothing selected",
        // index -1 with an empty type text, and not as the first item, which would pass for a real
        // choice.
        QVERIFY(settings_file::put(json({{"module_type", 7}, {"module_sim", -1}})));
        station_config_file config(station_paths::beside_executable());
        widget_connect w(false, config);
        QCOMPARE(child<QComboBox>(w, "comboBox_module")->currentIndex(), -1);
        QCOMPARE(w.get_module().type, QString());
        QCOMPARE(w.get_module().sim, -1);
    }

    void module_to_vmap_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("new_pass");  // null: no edit
        QTest::addColumn<bool>("rewritten");
        // Besides the module keys this holds serial_1, users and pass, which a module store must
        // carry over untouched.
        const QByteArray full = json({{"module_type", 1},
                                      {"module_auth", 1},
                                      {"module_ant", 0},
                                      {"module_sim", 1},
                                      {"module_apn", "internet"},
                                      {"module_login", "user"},
                                      {"module_pass", "old"},
                                      {"serial_1", "ttyUSB0"},
                                      {"users", QVariantList{"a", "b"}},
                                      {"pass", "secret"}});
        QTest::newRow("unchanged") << full << QString() << false;
        // A missing key counts as 0 or empty text, which is what the panel then shows, so nothing
        // differs and the keys are not added to the file.
        QTest::newRow("absent keys count as defaults")
            << json({{"serial_1", "ttyUSB0"}}) << QString() << false;
        // The text "1" and the number 1.0 both read as the integer 1. A comparison of the raw
        // values would see a change and rewrite the file for nothing.
        QTest::newRow("numbers as text compare as integers")
            << QByteArray(R"({"module_type":"1","module_auth":1.0})") << QString() << false;
        QTest::newRow("only the password changed") << full << "new" << true;
        QTest::newRow("password set, keys absent") << json({{"serial_1", "ttyUSB0"}}) << "new" << true;
    }
    void module_to_vmap() {
        QFETCH(QByteArray, file);
        QFETCH(QString, new_pass);
        QFETCH(bool, rewritten);
        settings_file sf;
        QVERIFY(settings_file::put(file));
        // Read before the store, as the reference for what must survive it.
        const QVariantMap before = station_settings::read(station_paths::beside_executable());
        station_config_file config(station_paths::beside_executable());
        widget_connect w(false, config);
        if (!new_pass.isNull()) {
            child<QLineEdit>(w, "lineEdit_pass")->setText(new_pass);
        }
        w.module_to_vmap();
        if (!rewritten) {
            // Comparing bytes is stricter than comparing values: it also catches a rewrite with
            // the same content but another layout or key order.
            QCOMPARE(settings_file::bytes(), file);
            return;
        }
        QVERIFY(settings_file::bytes() != file);
        // The file holds passwords, so after being rewritten it must not be readable by other
        // users.
        QVERIFY(!station_settings::readableByOthers(station_paths::beside_executable()));
        const QVariantMap after = station_settings::read(station_paths::beside_executable());
        // Every key that was there before must come back with an equal value, the ones the panel
        // knows nothing of included. The password is left out because it is the one that was
        // changed.
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (it.key() != "module_pass") {
                QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
            }
        }
        QCOMPARE(after.value("module_pass").toString(), new_pass);
        for (const char* key : {"module_type", "module_auth", "module_ant", "module_sim"}) {
            // Once something has changed, all the module keys are written, also those the file
            // lacked. In the row with only serial_1, module_type appears with the value 0, the
            // default that stood for it before.
            QVERIFY2(after.contains(key), key);
            QCOMPARE(after.value(key).toInt(), before.value(key, 0).toInt());
        }
        for (const char* key : {"module_apn", "module_login"}) {
            QCOMPARE(after.value(key).toString(), before.value(key).toString());
        }
        // A second store with nothing changed leaves the new file alone.
        const QByteArray now = settings_file::bytes();
        w.module_to_vmap();
        QCOMPARE(settings_file::bytes(), now);
    }

    void module_type_stored_as_index() {
        settings_file sf;
        QVERIFY(settings_file::put("{}"));
        station_config_file config(station_paths::beside_executable());
        widget_connect w(false, config);
        child<QComboBox>(w, "comboBox_module")->setCurrentIndex(2);
        w.module_to_vmap();
        const QVariantMap after = station_settings::read(station_paths::beside_executable());
        // toInt() would also turn the text "2" into 2, so this alone doesn't show how the value is
        // stored; the raw JSON is looked at next.
        QCOMPARE(after.value("module_type").toInt(), 2);
        // A JSON number, not text.
        QVERIFY(QJsonDocument::fromJson(settings_file::bytes()).object().value("module_type").isDouble());
        QVariantMap loaded = after;
        // A second config and panel are built from the rewritten file, so the result can't come
        // from the state of the first panel. Index 2 written there must lead back to "NB-IOT"
        // here.
        station_config_file config_again(station_paths::beside_executable());
        widget_connect again(false, config_again);
        again.module_from_vmap(loaded);
        QCOMPARE(again.get_module().type, QString("NB-IOT"));
    }
};

// Supplies main() with the application object that widgets need. The .moc include after it is
// required because a class with Q_OBJECT is defined in a .cpp file; Qt Test finds the slots
// through that generated code.
QTEST_MAIN(tst_widget_connect)
#include "tst_widget_connect.moc"
