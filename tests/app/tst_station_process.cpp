#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"
#include "station_fixture.h"

using namespace station_test;

namespace {

struct run_result {
    // Stays false when the process could not be started or was still running at the time limit.
    // The tests check it before the code, so that a hang is reported with whatever was on standard
    // error.
    bool finished = false;
    // -1 stands for an end without a usable exit code, such as a kill or a crash; it matches none
    // of the expected 0, 1 and 2.
    int code = -1;
    QString out;
    QString err;
};

}  // namespace

// The station program as a script or a service manager starts it: what it prints and its exit code
// when it cannot go on and nobody is there to answer a box, and its --help and --version.
class tst_station_process : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    // Set by copy_station; run starts whatever path is here, so the copy has to come first.
    QString exe_;
    // Held until cleanup so that the server outlives the station's run. It is null in tests
    // without a server, and one row drops it early to leave its port unserved.
    std::unique_ptr<standin_server> server_;

    // A copy of the station in a folder of its own, so that a settings file beside it is the one read.
    bool copy_station() {
        // The folder is made first because QFile::copy creates none. With TARVEL_BIN_DIR unset the
        // source would be looked for as /tarvel_calib; a failed copy fails initTestCase, and Qt
        // Test then runs none of the test functions.
        exe_ = dir_.filePath(QStringLiteral("station/tarvel_calib"));
        return QDir().mkpath(dir_.filePath(QStringLiteral("station"))) &&
               QFile::copy(qEnvironmentVariable("TARVEL_BIN_DIR") + QStringLiteral("/tarvel_calib"), exe_);
    }

    QString settings_path() const { return dir_.filePath(QStringLiteral("station/tarvel_calib.json")); }

    // A null array means no settings file and counts as success, while an empty but non-null one
    // would create an empty file. The old file is removed first in either case, so nothing of the
    // row before is read again.
    bool put_settings(const QByteArray& bytes) const {
        QFile::remove(settings_path());
        if (bytes.isNull()) {
            return true;
        }
        // Access is narrowed to the owner before the bytes go in, since they may include a
        // password. A failed step or a short write gives false. The file is closed when f goes out
        // of scope, so its contents are on disk before the station starts.
        QFile f(settings_path());
        return f.open(QIODevice::WriteOnly) &&
               f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
               f.write(bytes) == bytes.size();
    }

    // platform empty: none chosen and no display to connect to.
    run_result run(const QString& platform, const QStringList& args) const {
        // The child inherits the test's own environment, apart from what is changed here. The
        // display variables are removed even when a platform is named, so a developer's desktop
        // cannot change the outcome.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // The removal matters: a QT_QPA_PLATFORM set for the test itself would otherwise be
        // inherited and give the child a platform in the row that must have none.
        if (platform.isEmpty()) {
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        } else {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        }
        // Points the per-user and system-wide configuration and the user data into the temporary
        // folder, so that files on the machine running the test are neither found nor changed. The
        // expected messages and the checks for created folders use these same paths.
        const QString home = dir_.filePath(QStringLiteral("home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), home + QStringLiteral("/etc-xdg"));
        child_process p;
        p.setProcessEnvironment(env);
        // Kept apart because the tests require one channel to be empty while they read the other.
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(exe_, args);
        run_result r;
        // A station that waits on a box nobody can answer never ends: the bound only catches that.
        r.finished = p.waitForFinished(20000);
        if (!r.finished) {
            // The second wait lets the killed process be collected, so that its exit status and
            // its remaining output can be read below.
            p.kill();
            p.waitForFinished(5000);
        }
        // exitCode is meaningful only after a normal exit, so a killed or crashed station is
        // reported as -1.
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        // Decoded as UTF-8 because the expected messages contain Cyrillic text.
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY(copy_station());
    }
    // Runs after each data row, also after a failed one, so the next row starts its own server.
    void cleanup() { server_.reset(); }

    void nobody_to_answer_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QByteArray>("settings");  // null: no settings file anywhere
        QTest::addColumn<QString>("message");
        // With no file beside the program, the message names the place under XDG_CONFIG_HOME. As
        // run sets that to home/config, the path becomes
        // home/config/tarvel_calib/tarvel_calib.json.
        const QString none = QStringLiteral("tarvel_calib: Нет файла настроек: ") + dir_.filePath("home") +
                             QStringLiteral("/config/tarvel_calib/tarvel_calib.json");
        QTest::newRow("offscreen, no settings file") << "offscreen" << QByteArray() << none;
        QTest::newRow("minimal, no settings file") << "minimal" << QByteArray() << none;
        // Here a file exists but cannot be used, and the message has to carry the path beside the
        // copy, which shows that this file was the one read.
        QTest::newRow("offscreen, broken settings file")
            << "offscreen" << QByteArray("{\"server_url\": ")
            << "tarvel_calib: Файл настроек не читается как объект JSON: " + settings_path();
        QTest::newRow("offscreen, no server address")
            << "offscreen" << QByteArray("{\"serial_1\": \"ttyS0\"}")
            << "tarvel_calib: Не задан адрес сервера: ключ \"server_url\" в файле настроек. Файл настроек: " +
                   settings_path();
        // The empty platform makes run remove QT_QPA_PLATFORM too. The expected text stops after
        // the colon because the rest of that line is not compared.
        QTest::newRow("no display at all")
            << "" << QByteArray("{}") << "tarvel_calib: no display to show the station on: ";
    }
    void nobody_to_answer() {
        QFETCH(QString, platform);
        QFETCH(QByteArray, settings);
        QFETCH(QString, message);
        QVERIFY(put_settings(settings));
        const run_result r = run(platform, {QStringLiteral("--log_level"), QStringLiteral("0")});
        QVERIFY2(r.finished, qPrintable(r.err));
        // Status 1 is a start that could not go on; a command line that is refused gives 2, as
        // command_lines checks.
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        // The reason for stopping belongs on standard error alone, so a script that captures
        // standard output receives nothing.
        QVERIFY(r.out.isEmpty());
    }

    // The server's refusals have a box too; with nobody to close it, the same way out.
    void refusal_with_nobody_to_answer_data() {
        QTest::addColumn<QString>("seed_name");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("message");
        QTest::newRow("minimum build above the stamp") << "build_newer.json"
                                                       << "cal"
                                                       << "tarvel_calib: Версия ниже допустимой";
        QTest::newRow("no station permission") << "roles.json"
                                               << "none"
                                               << "tarvel_calib: Нет прав доступа";
    }
    void refusal_with_nobody_to_answer() {
        QFETCH(QString, seed_name);
        QFETCH(QString, user);
        QFETCH(QString, message);
        // The server has to be running before the settings are written, because sign_in_settings
        // builds them from it. The seed file named in the row decides what the server holds.
        server_ = start_standin(dir_.filePath(QStringLiteral("standin")),
                                QStringLiteral(TARVEL_APP_SEEDS "/") + seed_name);
        QVERIFY(server_);
        QVERIFY(put_settings(
            QJsonDocument(QJsonObject::fromVariantMap(sign_in_settings(*server_, user))).toJson()));
        const run_result r =
            run(QStringLiteral("offscreen"), {QStringLiteral("--log_level"), QStringLiteral("0")});
        QVERIFY2(r.finished, qPrintable(r.err));
        QCOMPARE(r.code, 1);
        // The added newline requires the message to end its line, so extra text after it fails the
        // test.
        QVERIFY2(r.err.contains(message + QLatin1Char('\n')), qPrintable(r.err));
    }

    // The sign-in dialog is a box too: what it would wait for, nobody can give.
    void sign_in_with_nobody_to_answer_data() {
        QTest::addColumn<QString>("password");  // null: no "pass" in the settings file
        QTest::addColumn<bool>("server_up");
        QTest::addColumn<QString>("message");
        QTest::newRow("no password")
            << QString() << true
            << "tarvel_calib: sign-in needs a person at the display: the settings file "
               "has no \"pass\"";
        QTest::newRow("wrong password")
            << "not-the-password" << true << "tarvel_calib: sign-in refused by the server (HTTP 401)";
        QTest::newRow("server not there")
            << "pw-test" << false << "tarvel_calib: sign-in failed: no reply of the server was taken";
    }
    void sign_in_with_nobody_to_answer() {
        QFETCH(QString, password);
        QFETCH(bool, server_up);
        QFETCH(QString, message);
        server_ = start_standin(dir_.filePath(QStringLiteral("standin")),
                                QStringLiteral(TARVEL_APP_SEEDS "/roles.json"));
        QVERIFY(server_);
        // Built while the server still exists, since it is dereferenced here; the reset below must
        // stay after this line.
        QVariantMap settings = sign_in_settings(*server_, QStringLiteral("cal"), password);
        // A null password means the key itself has to be missing, so it is taken out of the map
        // whatever sign_in_settings put there.
        if (password.isNull()) {
            settings.remove(QStringLiteral("pass"));
        }
        if (!server_up) {
            server_.reset();  // nothing listens on its port any more
        }
        QVERIFY(put_settings(QJsonDocument(QJsonObject::fromVariantMap(settings)).toJson()));
        const run_result r =
            run(QStringLiteral("offscreen"), {QStringLiteral("--log_level"), QStringLiteral("0")});
        QVERIFY2(r.finished, qPrintable(r.err));
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(message + QLatin1Char('\n')), qPrintable(r.err));
    }

    void help_and_version_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("first_line");
        const QString usage = QStringLiteral("Usage: tarvel_calib [--log_level N] [otc_skip_rele]");
        QTest::newRow("--help") << QStringList{"--help"} << usage;
        QTest::newRow("-h") << QStringList{"-h"} << usage;
        // Here 3 is taken as the level, so --help is still an option of its own and is obeyed
        // although it comes last. Directly after --log_level it would be the level's value, as a
        // row of command_lines_data shows.
        QTest::newRow("--help after other arguments")
            << QStringList{"--log_level", "3", "otc_skip_rele", "--help"} << usage;
        QTest::newRow("--version") << QStringList{"--version"} << "tarvel_calib 1.0.0";
        QTest::newRow("-v") << QStringList{"-v"} << "tarvel_calib 1.0.0";
    }
    void help_and_version() {
        QFETCH(QStringList, args);
        QFETCH(QString, first_line);
        // Without a settings file an ordinary start ends with 1, so the 0 expected below also
        // shows that the arguments were answered before the settings were needed.
        QVERIFY(put_settings(QByteArray()));
        // No display needed, no log folder made, nothing started.
        const run_result r = run(QString(), args);
        QVERIFY2(r.finished, qPrintable(r.err));
        QCOMPARE(r.code, 0);
        // Only the first line is compared in full; for the usage text the loop below looks for
        // further parts.
        QCOMPARE(r.out.section(QLatin1Char('\n'), 0, 0), first_line);
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
        // Looks both beside the program and under the redirected data folder for anything a real
        // start might have left.
        QVERIFY(!QFileInfo::exists(dir_.filePath(QStringLiteral("station/log"))));
        QVERIFY(!QFileInfo::exists(dir_.filePath(QStringLiteral("home/data/tarvel_calib"))));
        if (first_line.startsWith(QLatin1String("Usage"))) {
            for (const char* part : {"--log_level N", "otc_skip_rele", "--version", "tarvel_calib(1)"}) {
                // The part itself is the failure message, so the log names the piece of help text
                // that is missing.
                QVERIFY2(r.out.contains(QLatin1String(part)), part);
            }
        }
    }

    // Settings mistakes that leave a default in use: each named on standard error with the file, the line
    // and column of the key, the key and what is wrong; a password that is not text is such a mistake,
    // never tried as a password. A file that is not JSON says where the parser stopped.
    void settings_mistakes_data() {
        QTest::addColumn<QByteArray>("line");  // the third line of the file, after server_url
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");  // a whole line of standard error, or the parts of one
        QTest::addColumn<QString>("ending");
        const QString at =
            QStringLiteral("Файл настроек ") + settings_path() + QStringLiteral(", строка 3, столбец 3: ");
        // A near miss of a known key gets a suggestion; the next row, with a key that resembles
        // none, expects the line to end without one.
        QTest::newRow("misspelt optional key") << QByteArray("\"server_timout_ms\": 5000") << 1
                                               << at + "ключ \"server_timout_ms\": неизвестный ключ, "
                                                       "пропущен; может быть, \"server_timeout_ms\"?"
                                               << QString();
        QTest::newRow("unknown key") << QByteArray("\"colour\": \"red\"") << 1
                                     << at + "ключ \"colour\": неизвестный ключ, пропущен" << QString();
        QTest::newRow("text key as a number")
            << QByteArray("\"serial_1\": 5") << 1
            << at + "ключ \"serial_1\": должен быть текстом; взято значение по умолчанию" << QString();
        QTest::newRow("whole number as text")
            << QByteArray("\"module_type\": \"two\"") << 1
            << at + "ключ \"module_type\": должен быть целым числом; взято значение по умолчанию"
            << QString();
        QTest::newRow("number as a truth value")
            << QByteArray("\"ul_rssi\": true") << 1
            << at + "ключ \"ul_rssi\": должен быть числом; взято значение по умолчанию" << QString();
        QTest::newRow("array as text")
            << QByteArray("\"extra_ports\": \"/dev/ttyUSB0\"") << 1
            << at + "ключ \"extra_ports\": должен быть массивом; взято значение по умолчанию" << QString();
        // 0 lies just below the accepted range of 1 to 3600000, so the message has to name the
        // 30000 used instead.
        QTest::newRow("time-out out of range") << QByteArray("\"server_timeout_ms\": 0") << 1
                                               << at + "ключ \"server_timeout_ms\": должен быть целым числом "
                                                       "миллисекунд от 1 до 3600000; взято 30000"
                                               << QString();
        // A5C is valid hexadecimal but has three digits, so the length alone makes it wrong.
        QTest::newRow("key not four hex digits") << QByteArray("\"meter_unlock_hex\": \"A5C\"") << 1
                                                 << at + "ключ \"meter_unlock_hex\": должен быть четырьмя "
                                                         "шестнадцатеричными цифрами; взято значение "
                                                         "по умолчанию"
                                                 << QString();
        QTest::newRow("password not text") << QByteArray("\"pass\": 123") << 1
                                           << at + "ключ \"pass\": пароль должен быть текстом в двойных "
                                                   "кавычках; вход по нему не выполняется"
                                           << QString();
        QTest::newRow("JSON syntax") << QByteArray("\"a\": 1 \"b\": 2") << 1
                                     << "Файл настроек не читается как объект JSON: " + settings_path() + " ("
                                     << " at line 3, column 11)";
    }
    void settings_mistakes() {
        QFETCH(QByteArray, line);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, ending);
        // No row supplies a password that can be used, so even a mistake that merely leaves a
        // default ends in exit code 1, as sign-in without a password does offscreen.
        QVERIFY(put_settings("{\n  \"server_url\": \"https://127.0.0.1:9\",\n  " + line + "\n}\n"));
        const run_result r =
            run(QStringLiteral("offscreen"), {QStringLiteral("--log_level"), QStringLiteral("0")});
        QVERIFY2(r.finished, qPrintable(r.err));
        QCOMPARE(r.code, code);
        const QString said = QStringLiteral("tarvel_calib: ") + message;
        // An empty ending means the message is a whole line. Otherwise the line must begin with
        // the message and finish with the ending, and the text between them is left open.
        if (ending.isEmpty()) {
            QVERIFY2(r.err.contains(said + QLatin1Char('\n')), qPrintable(r.err));
        } else {
            // Between the two: the parser's own words, translated where the toolkit's translations are.
            const int at = int(r.err.indexOf(said));
            QVERIFY2(at >= 0, qPrintable(r.err));
            const int end = int(r.err.indexOf(QLatin1Char('\n'), at));
            QVERIFY2(r.err.mid(at, end - at).endsWith(ending), qPrintable(r.err));
        }
        // A second line is expected for this row: besides the mistake in the file, the sign-in has
        // to give its own reason for not going ahead.
        if (line.startsWith("\"pass\"")) {
            QVERIFY2(r.err.contains(QStringLiteral("the \"pass\" of the settings file is not text")),
                     qPrintable(r.err));
        }
        // This is the wrong user name or password text. Seeing it would mean that a sign-in had
        // been tried, for instance with 123 turned into text.
        QVERIFY2(!r.err.contains(QStringLiteral("Неверное имя пользователя или пароль")), qPrintable(r.err));
    }

    // Command lines as a script types them: an unknown option stops the start with status 2, the usage
    // line and each unknown option named; the station's own options and its bare argument start it (and
    // it stops at the missing settings file with 1). After "--log_level" a "--help" is the level's value.
    void command_lines_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("in_err");
        QTest::addColumn<QString>("platform");  // empty: no display at all
        const QString usage = QStringLiteral("Usage: tarvel_calib [--log_level N] [otc_skip_rele]\n");
        const QString none = QStringLiteral("Нет файла настроек");
        QTest::newRow("unknown long option")
            << QStringList{"--bogus"} << 2 << QStringList{"tarvel_calib: unknown option: --bogus\n", usage}
            << QStringLiteral("offscreen");
        QTest::newRow("misspelt option")
            << QStringList{"--verison"} << 2
            << QStringList{"tarvel_calib: unknown option: --verison\n", usage} << QStringLiteral("offscreen");
        // Two unknown options must each get a line. 3 is the level's value, and stray is a bare
        // argument, which command_lines requires to go unmentioned.
        QTest::newRow("several, each named")
            << QStringList{"--bogus", "-x", "stray", "--log_level", "3"} << 2
            << QStringList{"unknown option: --bogus\n", "unknown option: -x\n", usage}
            << QStringLiteral("offscreen");
        // An option known without a value is refused when one is attached, and is named as typed,
        // with its =1.
        QTest::newRow("a switch takes no value")
            << QStringList{"--csv=1"} << 2 << QStringList{"unknown option: --csv=1\n", usage}
            << QStringLiteral("offscreen");
        QTest::newRow("unknown with the report")
            << QStringList{"--report", "--bogus"} << 2 << QStringList{"unknown option: --bogus\n", usage}
            << QStringLiteral("offscreen");
        // Refused before a display is needed.
        QTest::newRow("unknown option, no display")
            << QStringList{"--bogus"} << 2 << QStringList{"tarvel_calib: unknown option: --bogus\n", usage}
            << QString();
        // The toolkit's own options are its business.
        QTest::newRow("the toolkit's option") << QStringList{"-style", "fusion", "--log_level", "0"} << 1
                                              << QStringList{none} << QStringLiteral("offscreen");
        QTest::newRow("--log_level=N")
            << QStringList{"--log_level=3"} << 1 << QStringList{none} << QStringLiteral("offscreen");
        QTest::newRow("--log_level N and the bare argument")
            << QStringList{"--log_level", "0", "otc_skip_rele"} << 1 << QStringList{none}
            << QStringLiteral("offscreen");
        // --help is consumed as the level, so no help is printed and the start goes on to the
        // missing settings file. The unknown bare argument stray does not stop it either, hence 1
        // and not 2.
        QTest::newRow("--help as the level's value") << QStringList{"--log_level", "--help", "stray"} << 1
                                                     << QStringList{none} << QStringLiteral("offscreen");
    }
    void command_lines() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QStringList, in_err);
        QFETCH(QString, platform);
        QVERIFY(put_settings(QByteArray()));
        // home is shared by the rows, so a data folder left by an earlier start would fail the
        // check made for status 2 below.
        QDir(dir_.filePath(QStringLiteral("home"))).removeRecursively();
        const run_result r = run(platform, args);
        QVERIFY2(r.finished, qPrintable(r.err));
        QCOMPARE(r.code, code);
        for (const QString& part : in_err) {
            QVERIFY2(r.err.contains(part), qPrintable(r.err));
        }
        // A refused command line must name options only, and must end before the station creates
        // its data folder.
        if (code == 2) {
            QVERIFY2(!r.err.contains(QLatin1String("stray")), qPrintable(r.err));
            QVERIFY(!QFileInfo::exists(dir_.filePath(QStringLiteral("home/data/tarvel_calib"))));
        }
        // Holds for the refusals too: the usage line goes to standard error there, while --help
        // prints it on standard output.
        QVERIFY(r.out.isEmpty());
    }
};

QTEST_MAIN(tst_station_process)
#include "tst_station_process.moc"
