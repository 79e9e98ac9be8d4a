/*
 * Drives the real main window through start-up and its own inputs, with a local server in place of
 * the production one and pseudo-terminal meters in place of the serial ports. A test that gets as
 * far as sign-in first starts the server from a seed, then writes settings that point at it, then
 * creates the watcher for modal dialogs, and constructs MainWindow last, because sign-in runs
 * inside that constructor. Where start-up is refused, the test shows the window, runs the event
 * loop and checks the exit code: 1 for a settings fault, 0 for a refusal after sign-in or a closed
 * dialog. Where it succeeds, the test finds child widgets by type or object name and works on them
 * directly. The server is a member that is dropped after each test function or data row, while the
 * scratch folder it runs in lasts for the whole run.
 */
#include <unistd.h>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/mainwindow.h"
#include "async/virtual_clock.h"
#include "calibration/widget_calib.h"
#include "config/station_command_line.h"
#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "link/widget_connect.h"
#include "logging/Logger.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "station/station_core.h"
#include "station_fixture.h"

using namespace station_test;

namespace {

// The build stamp 1666341652 as local time, with TZ=UTC (set in main).
const QString kTitle = QStringLiteral("Tarvel_calib (2022.10.21 08:40:52)");

// TARVEL_APP_SEEDS has to be a string literal set by the build, since it is joined to the slash at
// compile time.
QString seed(const char* name) {
    return QStringLiteral(TARVEL_APP_SEEDS "/") + QLatin1String(name);
}

// What the process writes to standard error while the object lives (the log handler takes every
// toolkit message, so this is only what is written there directly).
class stderr_capture {
public:
    // Descriptor 2 itself is redirected, so writes that bypass stdio are caught as well. If the
    // temporary file does not open, nothing is redirected and saved_ stays -1, which turns
    // restore() into a no-op.
    stderr_capture() {
        if (file_.open()) {
            // Text buffered before this point belongs to the real standard error, so it is flushed
            // before the descriptor changes its target.
            std::fflush(stderr);
            // Keeps a second descriptor on the original target; without it there would be nothing
            // to switch back to.
            saved_ = ::dup(2);
            ::dup2(file_.handle(), 2);
        }
    }
    ~stderr_capture() { restore(); }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    // Ends the capture before reading, so whatever is written afterwards, such as a failure
    // report, goes to the real standard error again.
    QString text() {
        restore();
        // The duplicated descriptor shares its file offset with file_, so the captured writes have
        // left it at the end of the text.
        file_.seek(0);
        return QString::fromUtf8(file_.readAll());
    }

private:
    // Can be called repeatedly: text() and then the destructor both come here, and the -1 set at
    // the end makes the second call do nothing. The flush comes first so that buffered text still
    // lands in the capture file.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }

    // Closed and removed only after the destructor body has run, so descriptor 2 is already back
    // on its old target by then.
    QTemporaryFile file_;
    // Copy of the original standard error descriptor, or -1 while nothing is redirected.
    int saved_ = -1;
};

// Points one environment variable elsewhere while the object lives.
class scoped_env {
public:
    // The old value is read in the initialiser list, before the body overwrites it.
    scoped_env(const char* name, const QString& value)
        : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, QFile::encodeName(value));
    }
    ~scoped_env() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            // A variable that was unset has to be removed again; putting back the empty old_ would
            // leave it set but empty, which a reader may treat differently.
            qunsetenv(name_);
        }
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    QByteArray old_;
    // Needed beside old_ because qgetenv returns an empty array both for an unset variable and for
    // an empty one.
    bool had_;
};

// Reads the item data, which holds the device path, and not the visible text, which for a missing
// or virtual port is worded differently from the bare path.
QStringList combo_paths(QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) {
        out << box->itemData(i).toString();
    }
    return out;
}

}  // namespace

// The start-up sequence of the main window against the production-server stand-in: every outcome of
// sign-in, version check and permissions, the refused server address, and the window's own inputs.
class tst_startup : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<standin_server> server_;

    bool start_server(const char* seed_name, bench_link* bench = nullptr) {
        // The old server has to be gone before the next one starts in the same folder. The
        // assignment alone would build the new one while the old one was still alive.
        server_.reset();
        server_ = start_standin(dir_.filePath(QStringLiteral("standin")), seed(seed_name), bench);
        return server_ != nullptr;
    }

    // Start-up ends before sign-in with one box naming the whole path of the settings file (and the
    // given text), the same on standard error, and the exit code 1.
    void check_settings_fault(const QString& text) {
        const QString path = station_settings::path();
        QVERIFY(QFileInfo(path).isAbsolute());
        // Both the capture and the watcher must exist before the window, because the fault is
        // found inside the MainWindow constructor.
        stderr_capture err;
        modal_watcher watcher;
        MainWindow w;
        // No sign-in dialog and no connection panel shows that start-up stopped at the settings
        // and went no further.
        QCOMPARE(watcher.sign_in_dialogs, 0);
        QVERIFY(!w.findChild<widget_connect*>());
        QCOMPARE(w.windowTitle(), kTitle);
        w.show();
        // The box is open without a nested loop: the watcher closes it once the event loop runs.
        int code = -1;
        QVERIFY2(run_event_loop(10000, &code), "the quit path did not end the event loop");
        QCOMPARE(code, 1);
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Ошибка"));
        QVERIFY2(watcher.boxes[0].text.contains(text), qPrintable(watcher.boxes[0].text));
        QVERIFY2(watcher.boxes[0].text.contains(path), qPrintable(watcher.boxes[0].text));
        const QString written = err.text();
        QVERIFY2(written.contains(path) && written.contains(text), qPrintable(written));
    }

private slots:
    // A failure here makes Qt Test skip the test functions, all of which may rely on the scratch
    // folder.
    void initTestCase() { QVERIFY(dir_.isValid()); }
    // Qt Test calls this after every test function and every data row, also after a failed one, so
    // no server carries over into the next case.
    void cleanup() { server_.reset(); }

    void outcome_data() {
        QTest::addColumn<QString>("seed_name");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("message");  // empty: start-up goes through
        QTest::addColumn<QString>("role");     // "calibration", "inspection" or "none"

        // The minimum is inclusive: a build stamped 1666341652 passes a minimum of 1666341652,
        // while the row with a minimum one second higher is refused.
        QTest::newRow("workman: calibration, minimum build equal to the stamp") << "roles.json"
                                                                                << "cal"
                                                                                << "Калибровщик Сидоров"
                                                                                << ""
                                                                                << "calibration";
        QTest::newRow("otc: inspection") << "roles.json"
                                         << "otc"
                                         << "Контролёр Петрова"
                                         << ""
                                         << "inspection";
        // A user with both permissions gets the inspection form, so the otc permission outweighs
        // the workman one.
        QTest::newRow("workman and otc: inspection") << "roles.json"
                                                     << "both"
                                                     << "Мастер Орлов"
                                                     << ""
                                                     << "inspection";
        QTest::newRow("no station permission") << "roles.json"
                                               << "none"
                                               << "Гость"
                                               << "Нет прав доступа"
                                               << "none";
        QTest::newRow("permission names are exact") << "roles.json"
                                                    << "cased"
                                                    << "Регистр"
                                                    << "Нет прав доступа"
                                                    << "none";
        QTest::newRow("minimum build one second above the stamp") << "build_newer.json"
                                                                  << "cal"
                                                                  << "Калибровщик Сидоров"
                                                                  << "Версия ниже допустимой"
                                                                  << "none";
        // A server that names no minimum build is treated like one that demands a newer build:
        // start-up is refused, not let through.
        QTest::newRow("no minimum build") << "build_absent.json"
                                          << "cal"
                                          << "Калибровщик Сидоров"
                                          << "Версия ниже допустимой"
                                          << "none";
    }
    // One body serves both kinds of row. A non-empty message means sign-in worked but the station
    // was refused, which ends in one box and exit code 0; an empty one means the panels must be
    // there and the station must keep running.
    void outcome() {
        QFETCH(QString, seed_name);
        QFETCH(QString, user);
        QFETCH(QString, caption);
        QFETCH(QString, message);
        QFETCH(QString, role);
        QVERIFY(start_server(qPrintable(seed_name)));
        settings_file file;
        QVERIFY(file.write(sign_in_settings(*server_, user)));

        modal_watcher watcher;
        MainWindow w;
        QCOMPARE(watcher.sign_in_dialogs, 1);
        // The user's caption is in the title even on refused rows, because it is known from
        // sign-in, before the version and permission checks decide.
        QCOMPARE(w.windowTitle(), kTitle + QLatin1Char(' ') + caption);

        auto* connect_panel = w.findChild<widget_connect*>();
        auto* calib = w.findChild<widget_calib*>();
        if (!message.isEmpty()) {
            // On a refusal the panels are never built, not merely hidden.
            QVERIFY(!connect_panel);
            QVERIFY(!calib);
            w.show();
            // Starts at -1, so a loop that ended without delivering a code could not pass for exit
            // code 0.
            int code = -1;
            QVERIFY2(run_event_loop(10000, &code), "the quit path did not end the event loop");
            QCOMPARE(code, 0);
            QCOMPARE(watcher.boxes.size(), 1);
            QCOMPARE(watcher.boxes[0].title, QStringLiteral("Ошибка"));
            QCOMPARE(watcher.boxes[0].text, message);
            return;
        }

        QVERIFY(watcher.boxes.isEmpty());
        QVERIFY(connect_panel);
        QVERIFY(w.isAncestorOf(connect_panel));
        auto* left = w.findChild<QVBoxLayout*>(QStringLiteral("leftLayout"));
        auto* main_layout = w.findChild<QHBoxLayout*>(QStringLiteral("mainLayout"));
        QVERIFY(left && main_layout);
        QCOMPARE(left->indexOf(connect_panel), 0);
        auto* button = connect_panel->findChild<QPushButton*>(QStringLiteral("pushButton_connect"));
        auto* port_2 = connect_panel->findChild<QComboBox*>(QStringLiteral("comboBox_com_port_2"));
        QVERIFY(button && port_2);
        if (role == QLatin1String("calibration")) {
            QVERIFY(calib);
            QVERIFY(w.isAncestorOf(calib));
            QCOMPARE(main_layout->indexOf(calib), 1);
            // The window has not been shown yet, so isVisible() would be false in both roles;
            // isHidden() can tell them apart.
            QVERIFY(!port_2->isHidden());
        } else {
            QVERIFY(!calib);
            // The inspection form of the connection panel: one port.
            QVERIFY(port_2->isHidden());
            QCOMPARE(button->text(), QStringLiteral("ОТК"));
        }
        // Focus given to the window is passed on to the connection panel, which is what
        // focus_lands_in_the_station_field relies on.
        QCOMPARE(w.focusProxy(), connect_panel);
        w.show();
        // Here running out of time is the success: the loop must still be going after 400 ms.
        QVERIFY2(!run_event_loop(400), "a running station quit by itself");
    }

    // The whole station on a virtual clock, as the whole-station tests build it: start-up goes through
    // (its server requests hold the clock), and the core and the server's requests are on that clock.
    void whole_station_on_a_virtual_clock() {
        QVERIFY(start_server("roles.json"));
        settings_file file;
        QVERIFY(file.write(sign_in_settings(*server_, QStringLiteral("cal"))));
        modal_watcher watcher;
        // Declared before the window so that it is destroyed after it; the window and its core
        // hold a pointer to this clock.
        virtual_clock clock;
        MainWindow w(station_command_line::parse(QCoreApplication::arguments()), &clock);
        QVERIFY(w.findChild<widget_calib*>());
        QVERIFY(watcher.boxes.isEmpty());
        QCOMPARE(w.station()->clock(), &clock);
        // The cast gives null if the access manager is of another class, so the check below it
        // also proves the type.
        auto* access = qobject_cast<server_access_manager*>(w.station()->server()->access_manager());
        QVERIFY(access);
        QCOMPARE(access->clock(), &clock);
    }

    void sign_in_dialog_closed() {
        QVERIFY(start_server("roles.json"));
        settings_file file;
        QVariantMap s = sign_in_settings(*server_, QStringLiteral("cal"));
        s.remove(QStringLiteral("pass"));
        QVERIFY(file.write(s));

        modal_watcher watcher;
        // Must be set before the window is constructed, since the dialog opens and is closed
        // within the constructor.
        watcher.reject_sign_in = true;
        MainWindow w;
        QCOMPARE(watcher.sign_in_dialogs, 1);
        // Closing the dialog is the user's choice and not an error: no message box, no caption in
        // the title, and exit code 0.
        QVERIFY(watcher.boxes.isEmpty());
        QCOMPARE(w.windowTitle(), kTitle);
        QVERIFY(!w.findChild<widget_connect*>());
        QVERIFY(!w.findChild<widget_calib*>());
        // Nothing is left of the dialog.
        QVERIFY(!w.findChild<QDialog*>());
        w.show();
        int code = -1;
        QVERIFY2(run_event_loop(10000, &code), "the quit path did not end the event loop");
        QCOMPARE(code, 0);
    }

    void server_address_refused_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");  // invalid: key absent
        QTest::newRow("server_url missing") << "server_url" << QVariant();
        // A QVariant that holds a null QString is still valid, so this row writes the key with an
        // empty value, whereas the row before it leaves the key out altogether.
        QTest::newRow("server_url empty") << "server_url" << QVariant(QString());
        QTest::newRow("server_url over http")
            << "server_url" << QVariant(QStringLiteral("http://127.0.0.1:1"));
        QTest::newRow("server_url with a path")
            << "server_url" << QVariant(QStringLiteral("https://127.0.0.1:1/api"));
        // A value of the wrong JSON type must be refused like a bad address, not converted to
        // text.
        QTest::newRow("server_url a number") << "server_url" << QVariant(443);
        QTest::newRow("update_url over http")
            << "update_url" << QVariant(QStringLiteral("http://127.0.0.1:1"));
    }
    void server_address_refused() {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QVERIFY(start_server("roles.json"));
        settings_file file;
        QVariantMap s = sign_in_settings(*server_, QStringLiteral("cal"));
        // Starts from settings that work and changes just the one key, so the fault can come from
        // nowhere else. A row with an invalid value stops after this removal.
        s.remove(key);
        if (value.isValid()) {
            s.insert(key, value);
        }
        QVERIFY(file.write(s));

        // The quotes are part of the expected text: the message has to name the key as it is
        // written in the file.
        check_settings_fault(QLatin1Char('"') + key + QLatin1Char('"'));
    }

    // A station set up without a usable settings file says which file, on the screen and on
    // standard error, and ends with exit code 1.
    void unusable_settings_file_data() {
        QTest::addColumn<QByteArray>("bytes");  // empty: no file
        QTest::addColumn<QString>("text");
        QTest::newRow("missing") << QByteArray() << "Нет файла настроек";
        // The reader says what is wrong with the file, not that a key is missing.
        QTest::newRow("truncated") << QByteArray("{\"server_url\": \"https:") << "не читается";
        // The column is one past the end of the input: the text has 22 characters, the opening
        // quote of the value is the 16th, and the string is still open when the reader looks for
        // character 23.
        QTest::newRow("truncated: where")
            << QByteArray("{\"server_url\": \"https:") << "(unterminated string at line 1, column 23)";
        QTest::newRow("not an object") << QByteArray("[\"server_url\"]") << "не читается";
        // Refused although each of the two entries would be well formed alone; neither the first
        // nor the last value is silently preferred.
        QTest::newRow("repeated key")
            << QByteArray("{\"server_url\": \"https://a\", \"server_url\": \"https://b\"}")
            << "(an object names a key twice)";
        // Same input as the earlier row, since a row can look for only one piece of text: that one
        // checks the general wording, this one the reason in brackets.
        QTest::newRow("not an object: why")
            << QByteArray("[\"server_url\"]") << "(the document is not a JSON object)";
    }
    void unusable_settings_file() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        settings_file file;
        if (!bytes.isEmpty()) {
            // The bytes are written raw because settings_file::write takes a map of settings, and
            // a map cannot express truncated JSON or a repeated key.
            QFile f(station_paths::beside_executable());
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(bytes), bytes.size());
        }
        check_settings_fault(text);
        // Never overwritten with defaults.
        QFile f(station_paths::beside_executable());
        // With no file at the start there must be none afterwards either, so start-up does not
        // create one to fill the gap.
        QCOMPARE(f.exists(), !bytes.isEmpty());
        if (!bytes.isEmpty()) {
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), bytes);
        }
    }

    // With logging off the station makes no log folder and writes no log file; the folder of the
    // settings file is made as before. The user's folders are a scratch folder of this test, so that
    // no other log is seen, and the log file of earlier tests is closed first.
    void log_folder_only_with_logging_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("settings");  // the user has a settings file
        QTest::addColumn<bool>("logging");
        QTest::newRow("level 0") << QStringList{"prog", "--log_level", "0"} << true << false;
        // A level that does not parse as a number turns logging off, the same as 0, while leaving
        // the option out turns it on.
        QTest::newRow("not a number") << QStringList{"prog", "--log_level", "x"} << true << false;
        QTest::newRow("level 0, no settings file")
            << QStringList{"prog", "--log_level", "0"} << false << false;
        QTest::newRow("level 1") << QStringList{"prog", "--log_level", "1"} << true << true;
        QTest::newRow("no option") << QStringList{"prog"} << true << true;
        QTest::newRow("no option, no settings file") << QStringList{"prog"} << false << true;
    }
    void log_folder_only_with_logging() {
        QFETCH(QStringList, args);
        QFETCH(bool, settings);
        QFETCH(bool, logging);
        QVERIFY(start_server("roles.json"));
        // Declared before the two environment overrides, so the variables are put back before the
        // folder they point to is deleted.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const scoped_env config_home("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")));
        const scoped_env data_home("XDG_DATA_HOME", home.filePath(QStringLiteral("data")));
        const QString app = QCoreApplication::applicationName();
        // The expected layout is config/<application>/<application>.json for the settings and
        // data/<application>/log for the logs, both under the scratch folder.
        const QString settings_folder = home.filePath(QStringLiteral("config/")) + app;
        const QString data_folder = home.filePath(QStringLiteral("data/")) + app;
        settings_file none_beside;  // so that the station takes the user's folders
        if (settings) {
            // Made here only for rows with a settings file; in the others the folder must come
            // from the station itself, which the isDir check further down confirms.
            QVERIFY(QDir().mkpath(settings_folder));
            QFile f(settings_folder + QLatin1Char('/') + app + QStringLiteral(".json"));
            const QByteArray bytes =
                QJsonDocument(QJsonObject::fromVariantMap(sign_in_settings(*server_, QStringLiteral("cal"))))
                    .toJson();
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
            // Closing flushes the buffered bytes to disk; otherwise the station could read an
            // incomplete file.
            f.close();
        }
        Logger::shutdownLogger();
        {
            // Keeps the fault message of the rows without settings out of the test output; its
            // text is not examined here. The inner block ends the capture and destroys the window
            // before the folders are inspected.
            stderr_capture err;
            modal_watcher watcher;
            MainWindow w(station_command_line::parse(args));
            // With settings the constructor alone takes start-up to the calibration panel, so no
            // event loop is needed. Without them the usual settings fault follows: one box and
            // exit code 1.
            if (settings) {
                QVERIFY(w.findChild<widget_calib*>());
            } else {
                w.show();
                int code = -1;
                QVERIFY2(run_event_loop(10000, &code), "the quit path did not end the event loop");
                QCOMPARE(code, 1);
                QCOMPARE(watcher.boxes.size(), 1);
            }
        }
        Logger::shutdownLogger();
        QVERIFY(QFileInfo(settings_folder).isDir());
        QCOMPARE(QFileInfo::exists(data_folder + QStringLiteral("/log")), logging);
        if (logging) {
            const QStringList files =
                QDir(data_folder + QStringLiteral("/log")).entryList({"*.log"}, QDir::Files);
            QCOMPARE(files.size(), 1);
        } else {
            // Stricter than a missing log folder: with logging off, not even the application's
            // data folder may appear.
            QVERIFY(!QFileInfo::exists(data_folder));
        }
    }

    void focus_lands_in_the_station_field_data() {
        QTest::addColumn<QString>("user");
        QTest::newRow("calibration") << "cal";
        QTest::newRow("inspection") << "otc";
    }
    void focus_lands_in_the_station_field() {
        QFETCH(QString, user);
        QVERIFY(start_server("roles.json"));
        settings_file file;
        QVERIFY(file.write(sign_in_settings(*server_, user)));
        modal_watcher watcher;
        MainWindow w;
        QVERIFY(w.findChild<widget_connect*>());
        w.show();
        // Keyboard focus exists only in an active window, so the window is activated and waited
        // for before focus is looked at.
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Waits for a non-null focus widget first, because the next check dereferences it.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget()->objectName(), QStringLiteral("bsid_lineEdit"),
                                  2000);
    }

    void menu_holds_the_three_actions() {
        QVERIFY(start_server("roles.json"));
        settings_file file;
        QVERIFY(file.write(sign_in_settings(*server_, QStringLiteral("cal"))));
        modal_watcher watcher;
        MainWindow w;
        auto* menu = w.findChild<QMenu*>(QStringLiteral("menu"));
        QVERIFY(menu);
        QCOMPARE(menu->title(), QStringLiteral("Опции"));
        QStringList names;
        QStringList texts;
        for (QAction* a : menu->actions()) {
            names << a->objectName();
            texts << a->text();
        }
        // The lists are compared in order, so moving an action in the menu fails the test as well
        // as renaming one.
        QCOMPARE(names, (QStringList{"action_update_COM", "action_exit", "action_read_calib_log"}));
        QCOMPARE(texts, (QStringList{"Обновить COM порты", "Выйти", "Лог калибровки для модема"}));
        QCOMPARE(menu->actions().first()->shortcut(), QKeySequence(Qt::Key_F5));
    }

    // Separates two things that must both happen before a new port shows up: the settings are
    // reloaded, and F5 refills the lists. The first F5 comes before the reload and must leave port
    // 2 missing; the second comes after it and must find the port.
    void f5_refills_the_port_lists() {
        auto bench = start_bench(R"([{"hardware": "0x13", "modem": 501, "faults": ["no_answer"]},
                                     {"hardware": "0x13", "modem": 502, "faults": ["no_answer"]}])");
        QCOMPARE(bench->count(), 2);
        const QString pty_1 = bench->pty_path(0);
        const QString pty_2 = bench->pty_path(1);
        QVERIFY(start_server("roles.json"));
        settings_file file;
        QVariantMap s = sign_in_settings(*server_, QStringLiteral("cal"));
        // Only the first port is announced although serial_2 names the second, which gives a saved
        // choice whose port is not in the list.
        s.insert(QStringLiteral("extra_ports"), QVariantList{pty_1});
        s.insert(QStringLiteral("serial_1"), pty_1);
        s.insert(QStringLiteral("serial_2"), pty_2);
        QVERIFY(file.write(s));

        modal_watcher watcher;
        MainWindow w;
        auto* connect_panel = w.findChild<widget_connect*>();
        QVERIFY(connect_panel);
        auto* box_1 = connect_panel->findChild<QComboBox*>(QStringLiteral("comboBox_com_port_1"));
        auto* box_2 = connect_panel->findChild<QComboBox*>(QStringLiteral("comboBox_com_port_2"));
        QVERIFY(combo_paths(box_1).contains(pty_1));
        // The saved port 2 is not among the ports yet: it stays the choice, shown as missing.
        QCOMPARE(box_2->currentText(), widget_connect::missing_port_item_text(pty_2));
        QCOMPARE(box_1->currentData().toString(), pty_1);

        // The station reads its settings once; a port added to the file since counts after a reload.
        QVERIFY(station_settings::write(
            station_paths::beside_executable(),
            QVariantMap{{QStringLiteral("extra_ports"), QVariantList{pty_1, pty_2}}}));
        auto* config = w.findChild<station_config_file*>();
        QVERIFY(config);
        w.show();
        // A window-level shortcut fires only in the active window, so without this the F5 key
        // press would be lost.
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Clears the choice so that F5 leaves a visible trace: the lists are refilled and the
        // saved port is selected again.
        box_1->setCurrentIndex(-1);
        QTest::keyClick(&w, Qt::Key_F5);
        QCOMPARE(box_1->currentData().toString(), pty_1);  // F5 went through
        QCOMPARE(box_2->currentText(), widget_connect::missing_port_item_text(pty_2));
        QCOMPARE(config->reload(), station_config_file::status::ok);
        QTest::keyClick(&w, Qt::Key_F5);
        QTRY_COMPARE_WITH_TIMEOUT(box_2->currentText(), widget_connect::virtual_port_item_text(pty_2), 2000);
        QVERIFY(combo_paths(box_1).contains(pty_2));
        // The stored choices come back where their ports exist.
        QCOMPARE(box_1->currentData().toString(), pty_1);
        QCOMPARE(box_2->currentData().toString(), pty_2);
    }

    // Follows one full cycle of the middle button: connect, a press ignored during the lock, then
    // disconnect. The meters are set not to answer, so calibration cannot run ahead while the
    // steps are checked.
    void middle_button_clicks_connect() {
        auto bench = start_bench(R"([{"hardware": "0x13", "modem": 501, "faults": ["no_answer"]},
                                     {"hardware": "0x13", "modem": 502, "faults": ["no_answer"]}])");
        QCOMPARE(bench->count(), 2);
        QVERIFY(start_server("roles.json"));
        settings_file file;
        QVariantMap s = sign_in_settings(*server_, QStringLiteral("cal"));
        s.insert(QStringLiteral("extra_ports"), QVariantList{bench->pty_path(0), bench->pty_path(1)});
        s.insert(QStringLiteral("serial_1"), bench->pty_path(0));
        s.insert(QStringLiteral("serial_2"), bench->pty_path(1));
        // Written as text in the settings and expected further down as the number 7 in the
        // calibration panel.
        s.insert(QStringLiteral("bs_id"), QStringLiteral("7"));
        QVERIFY(file.write(s));

        modal_watcher watcher;
        MainWindow w;
        auto* connect_panel = w.findChild<widget_connect*>();
        auto* calib = w.findChild<widget_calib*>();
        QVERIFY(connect_panel && calib);
        auto* button = connect_panel->findChild<QPushButton*>(QStringLiteral("pushButton_connect"));
        QVERIFY(button);
        w.show();
        // Attached before the press so that the very first exchange is recorded too.
        QSignalSpy exchanges(bench.get(), &meter_bench::signal_exchange);
        const QPoint spot(w.width() / 2, w.height() - 5);

        // The presses are sent to the window itself and not to the button, so only the window's
        // own handling can check it. The short wait lets queued work run before the test concludes
        // that nothing happened.
        QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, spot);
        QTest::mousePress(&w, Qt::RightButton, Qt::NoModifier, spot);
        QTest::qWait(50);
        QVERIFY(!button->isChecked());
        QCOMPARE(calib->current_step(), 0);

        QTest::mousePress(&w, Qt::MiddleButton, Qt::NoModifier, spot);
        QVERIFY(button->isChecked());
        QCOMPARE(button->text(), QStringLiteral("Отмена"));
        // The connection reaches the calibration panel, which probes both meters through the ports.
        QTRY_COMPARE_WITH_TIMEOUT(calib->current_step(), 1, 2000);
        QCOMPARE(calib->station_id(), 7u);
        // At least two, not exactly two, because silent meters may be probed again while the test
        // waits.
        QTRY_VERIFY_WITH_TIMEOUT(exchanges.size() >= 2, 3000);
        // A set counts different meters: two probes of the same port would give size 1 and fail.
        QSet<QString> probed;
        for (const auto& e : exchanges) {
            QCOMPARE(e.at(1).toByteArray().toHex().toUpper(), QByteArray("EF06"));
            probed << e.at(0).toString();
        }
        QCOMPARE(probed.size(), 2);

        // The button stays locked for a while after a click: a press meanwhile does nothing.
        QTest::mousePress(&w, Qt::MiddleButton, Qt::NoModifier, spot);
        QVERIFY(button->isChecked());
        auto* lock = connect_panel->findChild<QTimer*>(QStringLiteral("button_lock"));
        QVERIFY(lock);
        // Restarting the lock timer with a zero interval makes it fire on the next pass of the
        // event loop, so the test need not sit out the real lock time.
        lock->start(0);
        QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 2000);

        // Now that the button is enabled, the same press undoes the connection, returns
        // calibration to step 0 and leaves a stop line in its log.
        QTest::mousePress(&w, Qt::MiddleButton, Qt::NoModifier, spot);
        QVERIFY(!button->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(calib->current_step(), 0, 2000);
        auto* log = calib->findChild<QTextBrowser*>(QStringLiteral("textBrowser_log"));
        QVERIFY(log->toPlainText().contains(QStringLiteral("Стоп")));
        QVERIFY(watcher.boxes.isEmpty());
    }

    void exit_action_quits() {
        QVERIFY(start_server("roles.json"));
        settings_file file;
        QVERIFY(file.write(sign_in_settings(*server_, QStringLiteral("cal"))));
        modal_watcher watcher;
        MainWindow w;
        auto* exit = w.findChild<QAction*>(QStringLiteral("action_exit"));
        QVERIFY(exit);
        w.show();
        // The trigger is queued so that it fires once the loop is running; a quit requested before
        // the loop starts would have no effect and the test would time out.
        QTimer::singleShot(0, exit, &QAction::trigger);
        int code = -1;
        QVERIFY2(run_event_loop(10000, &code), "\"Выйти\" did not end the event loop");
        QCOMPARE(code, 0);
    }
};

// The zone has to be set before the application and any conversion to local time. Stamp 1666341652
// is 08:40:52 in UTC, and in a zone three hours ahead the title would read 11:40:52 and no longer
// match kTitle.
int main(int argc, char** argv) {
    // Local time in the title and the log lines is then UTC.
    qputenv("TZ", "UTC");
    // Makes the C library take up the TZ value just placed in the environment.
    tzset();
    QApplication app(argc, argv);
    tst_startup t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_startup.moc"
