/*
 * Checks how a station's settings file and log folder are chosen, made and written, with real
 * files in a scratch folder. A test creates some of the candidate files, gives the executable's
 * folder to station_paths::choose and compares the answer with paths built by the helpers here.
 * Later tests pass the chosen paths on to station_config_file, which reads one file and may write
 * another. The environment variables must be set before the first choice, and the scratch folder
 * is emptied around each test row because the rows share it.
 */
#include <qplatformdefs.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "config/station_settings.h"

// The user's folders and the system configuration folders are all inside one scratch folder: the
// standard-path variables of this process point there.
class tst_station_paths : public QObject {
    Q_OBJECT

private:
    QTemporaryDir root;

    QString app() const { return QCoreApplication::applicationName(); }
    QString exe_dir() const { return root.filePath(QStringLiteral("opt/station")); }
    QString beside() const { return exe_dir() + QLatin1Char('/') + app() + QStringLiteral(".json"); }
    QString user_dir() const { return root.filePath(QStringLiteral("home/config/")) + app(); }
    QString user_file() const { return user_dir() + QLatin1Char('/') + app() + QStringLiteral(".json"); }
    QString user_log() const {
        return root.filePath(QStringLiteral("home/data/")) + app() + QStringLiteral("/log");
    }
    QString system_dir(int n) const { return root.filePath(QStringLiteral("etc%1/").arg(n)) + app(); }
    QString system_file(int n) const {
        return system_dir(n) + QLatin1Char('/') + app() + QStringLiteral(".json");
    }

    // Makes the missing folders first, since opening a file does not create them; a failed mkpath
    // shows up as a failed open. True means that all bytes were accepted, and the file is closed
    // on return, so the code under test can read it at once.
    static bool put(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    }
    static QByteArray contents(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The mask 0777 drops the file type bits: a folder with st_mode 040700 gives 0700. A path that
    // cannot be examined gives 0, which matches none of the modes expected here.
    static uint mode(const QString& path) {
        QT_STATBUF st{};
        return QT_STAT(QFile::encodeName(path).constData(), &st) == 0 ? uint(st.st_mode & 0777) : 0u;
    }
    // A system default as a package ships it: nobody may write it or its folder.
    void put_read_only_default(int n, const QByteArray& bytes) {
        // The file has to be written before its folder loses write permission, as creating it
        // afterwards would fail for an ordinary user.
        QVERIFY(put(system_file(n), bytes));
        // The file ends as 0404 and the folder as 0500: it can be listed and entered, but nothing
        // can be created, renamed or removed in it.
        QVERIFY(QFile::setPermissions(system_file(n), QFileDevice::ReadOwner | QFileDevice::ReadOther));
        QVERIFY(QFile::setPermissions(system_dir(n), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    void clear_files() {
        for (int n : {1, 2}) {
            // Removing an entry needs write permission on its folder, so the mode set by
            // put_read_only_default() is lifted first. The result is ignored because the folder
            // may not be there.
            QFile::setPermissions(system_dir(n),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QDir(system_dir(n)).removeRecursively();
        }
        QDir(exe_dir()).removeRecursively();
        QDir(root.filePath(QStringLiteral("home"))).removeRecursively();
        QVERIFY(QDir().mkpath(exe_dir()));
    }

private slots:
    void initTestCase() {
        QVERIFY(root.isValid());
        // Qt's standard paths on Unix follow these variables; with them set, the real folders of
        // whoever runs the tests stay out of the choice.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("home/config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("home/data"))));
        qputenv("XDG_CONFIG_DIRS",
                QFile::encodeName(root.filePath(QStringLiteral("etc1")) + QLatin1Char(':') +
                                  root.filePath(QStringLiteral("etc2"))));
    }
    void init() { clear_files(); }
    // Runs after a failed test too, so no locked folder is left behind when root deletes itself at
    // the end.
    void cleanup() { clear_files(); }

    // Which files exist decides: beside the executable, the user's own, a system default (the first
    // system folder before the second), none.
    void choice_data() {
        QTest::addColumn<bool>("at_exe");
        QTest::addColumn<bool>("at_user");
        QTest::addColumn<bool>("at_system_1");
        QTest::addColumn<bool>("at_system_2");
        QTest::addColumn<QString>("read");  // exe, user, system1, system2
        QTest::newRow("beside the executable wins over all") << true << true << true << true << "exe";
        QTest::newRow("beside the executable alone") << true << false << false << false << "exe";
        // The user's path is the answer even though that file does not exist yet, since it is
        // where a first write goes.
        QTest::newRow("no file at all: the user's") << false << false << false << false << "user";
        QTest::newRow("the user's over a default") << false << true << true << true << "user";
        QTest::newRow("a default only") << false << false << true << false << "system1";
        QTest::newRow("a default in the second system folder")
            << false << false << false << true << "system2";
        QTest::newRow("the first system folder first") << false << false << true << true << "system1";
    }
    void choice() {
        QFETCH(bool, at_exe);
        QFETCH(bool, at_user);
        QFETCH(bool, at_system_1);
        QFETCH(bool, at_system_2);
        QFETCH(QString, read);
        if (at_exe) {
            QVERIFY(put(beside(), "{}"));
        }
        if (at_user) {
            QVERIFY(put(user_file(), "{}"));
        }
        if (at_system_1) {
            put_read_only_default(1, "{}");
        }
        if (at_system_2) {
            put_read_only_default(2, "{}");
        }
        const station_paths p = station_paths::choose(exe_dir());
        if (read == QLatin1String("exe")) {
            QCOMPARE(p.where(), station_paths::place::beside_executable);
            QCOMPARE(p.settings_file(), beside());
            QCOMPARE(p.writable_settings_file(), beside());
            QCOMPARE(p.log_folder(), exe_dir() + QStringLiteral("/log"));
            QVERIFY(!p.read_only_default());
            return;
        }
        // A system default counts as the user's place as well; what tells the two apart is
        // settings_file() and read_only_default().
        QCOMPARE(p.where(), station_paths::place::user);
        // With both defaults present and no other file, read is "system1", and the expected path
        // is etc1/app/app.json under root for an application named app.
        const QString expected = read == QLatin1String("user")      ? user_file()
                                 : read == QLatin1String("system1") ? system_file(1)
                                                                    : system_file(2);
        QCOMPARE(p.settings_file(), expected);
        // The folder follows the file that is read, not the one that is written: relative names in
        // a default must resolve beside that default.
        QCOMPARE(p.settings_folder(), QFileInfo(expected).absolutePath());
        QCOMPARE(p.writable_settings_file(), user_file());
        QCOMPARE(p.read_only_default(), read != QLatin1String("user"));
        QCOMPARE(p.log_folder(), user_log());
    }

    // Made where missing, owner only, with the folders above them, each on its own; nothing is made
    // beside a file that is found beside the executable but the log folder.
    void folders_are_made_owner_only() {
        const station_paths p = station_paths::choose(exe_dir());
        QVERIFY(!QFileInfo::exists(user_dir()));
        QVERIFY(p.make_settings_folder());
        QVERIFY(QFileInfo(user_dir()).isDir());
        QCOMPARE(mode(user_dir()), 0700u);
        QVERIFY(!QFileInfo::exists(QFileInfo(user_log()).absolutePath()));
        QVERIFY(p.make_log_folder());
        QVERIFY(QFileInfo(user_log()).isDir());
        QCOMPARE(mode(user_log()), 0700u);
        // The intermediate folder needs its own check, since a recursive make could give just the
        // last folder the tight mode.
        QCOMPARE(mode(QFileInfo(user_log()).absolutePath()), 0700u);
        QVERIFY(p.make_settings_folder());
        QVERIFY(p.make_log_folder());

        QVERIFY(put(beside(), "{}"));
        const station_paths here = station_paths::choose(exe_dir());
        QVERIFY(here.make_settings_folder());
        QVERIFY(!QFileInfo::exists(exe_dir() + QStringLiteral("/log")));
        QVERIFY(here.make_log_folder());
        QVERIFY(QFileInfo(exe_dir() + QStringLiteral("/log")).isDir());
    }

    // The first change to a read-only default writes the user's own file with every key of the
    // default; the default stays as it was, and the user's file is the one read from then on.
    void a_read_only_default_is_copied_on_the_first_change() {
        const QByteArray shipped = R"({"server_timeout_ms": 9000, "serial_1": "ttyS0"})";
        put_read_only_default(1, shipped);
        const station_paths p = station_paths::choose(exe_dir());
        QVERIFY(p.read_only_default());
        station_config_file file(p.settings_file(), p.writable_settings_file());
        QCOMPARE(file.load_status(), station_config_file::status::ok);
        QCOMPARE(file.config().server_timeout_ms, 9000);
        QCOMPARE(file.path(), system_file(1));

        QVERIFY(file.store_ports(QStringLiteral("ttyUSB0"), QStringLiteral("ttyUSB1")));
        QCOMPARE(contents(system_file(1)), shipped);
        QCOMPARE(file.path(), user_file());
        const QVariantMap user = station_settings::read(user_file());
        QCOMPARE(user.value(QStringLiteral("server_timeout_ms")).toInt(), 9000);
        QCOMPARE(user.value(QStringLiteral("serial_1")).toString(), QStringLiteral("ttyUSB0"));
        QCOMPARE(user.value(QStringLiteral("serial_2")).toString(), QStringLiteral("ttyUSB1"));
        QCOMPARE(mode(user_file()), 0600u);
        QCOMPARE(mode(user_dir()), 0700u);

        // The second change must start from the user's file: serial_2 is not in the default, so
        // copying the default again would lose ttyUSB1.
        QVERIFY(file.store_set_settings(QStringLiteral("plan")));
        QCOMPARE(station_settings::read(user_file()).value(QStringLiteral("serial_2")).toString(),
                 QStringLiteral("ttyUSB1"));
        QCOMPARE(station_paths::choose(exe_dir()).settings_file(), user_file());
    }

    // A user's file made by hand while the station ran on the default is the one changed and read
    // from then on; the default's keys are not copied into it.
    void a_user_file_made_meanwhile_wins_over_the_default() {
        put_read_only_default(1, R"({"server_timeout_ms": 9000})");
        const station_paths p = station_paths::choose(exe_dir());
        station_config_file file(p.settings_file(), p.writable_settings_file());
        // Written after station_config_file has loaded the default, so the store has to look at
        // the disk again and cannot rely on what it read earlier.
        QVERIFY(put(user_file(), R"({"bs_id": "7"})"));
        QVERIFY(file.store_set_settings(QStringLiteral("plan")));
        QCOMPARE(file.path(), user_file());
        const QVariantMap user = station_settings::read(user_file());
        QCOMPARE(user.value(QStringLiteral("bs_id")).toString(), QStringLiteral("7"));
        QCOMPARE(user.value(QStringLiteral("set_settings")).toString(), QStringLiteral("plan"));
        QVERIFY(!user.contains(QStringLiteral("server_timeout_ms")));
    }

    // A default that cannot be read is not copied: no user file with its settings lost.
    void a_broken_default_is_not_copied() {
        // The JSON ends after a key with no value, so the parse fails although the file can be
        // opened.
        put_read_only_default(1, "{\"serial_1\": ");
        const station_paths p = station_paths::choose(exe_dir());
        station_config_file file(p.settings_file(), p.writable_settings_file());
        QCOMPARE(file.load_status(), station_config_file::status::broken);
        // Storing has to fail as a whole: a new user file holding just the port would win over the
        // default at the next choice and hide its other settings.
        QVERIFY(!file.store_ports(QStringLiteral("ttyUSB0"), QString()));
        QVERIFY(!QFileInfo::exists(user_file()));
    }

    // ca_file relative to the folder of the settings file read, wherever that is.
    void ca_file_data() {
        QTest::addColumn<QString>("where");  // exe, user, system
        QTest::addColumn<QString>("ca_file");
        QTest::addColumn<QString>("expected");  // relative to the settings file's folder unless absolute
        QTest::newRow("beside the executable, bare name") << "exe"
                                                          << "ca.pem"
                                                          << "ca.pem";
        QTest::newRow("user's file, sub folder") << "user"
                                                 << "certs/ca.pem"
                                                 << "certs/ca.pem";
        // From etc1/app the name goes up to etc1 and down into pki, giving etc1/pki/ca.pem; the
        // single dot disappears as well.
        QTest::newRow("default, dot dot") << "system"
                                          << "../pki/./ca.pem"
                                          << "../pki/ca.pem";
        QTest::newRow("absolute stays") << "user"
                                        << "/srv/pki/ca.pem"
                                        << "/srv/pki/ca.pem";
        // A null string stands for a settings file without the ca_file key; the setting must then
        // stay empty and not become the folder itself.
        QTest::newRow("none") << "exe" << QString() << QString();
    }
    void ca_file() {
        QFETCH(QString, where);
        QFETCH(QString, ca_file);
        QFETCH(QString, expected);
        const QByteArray body =
            ca_file.isNull() ? QByteArray("{}") : "{\"ca_file\": \"" + ca_file.toUtf8() + "\"}";
        QString file;
        if (where == QLatin1String("exe")) {
            file = beside();
            QVERIFY(put(file, body));
        } else if (where == QLatin1String("user")) {
            file = user_file();
            QVERIFY(put(file, body));
        } else {
            file = system_file(1);
            put_read_only_default(1, body);
        }
        const station_paths p = station_paths::choose(exe_dir());
        QCOMPARE(p.settings_file(), file);
        const station_config_file config(p.settings_file(), p.writable_settings_file());
        const QString folder = QFileInfo(file).absolutePath();
        // An empty or absolute expectation is compared as it stands; anything else is joined to
        // the folder of the file and cleaned, so certs/ca.pem becomes home/config/app/certs/ca.pem
        // under root.
        const QString want = expected.isEmpty() || QFileInfo(expected).isAbsolute()
                                 ? expected
                                 : QDir::cleanPath(folder + QLatin1Char('/') + expected);
        QCOMPARE(config.config().ca_file, want);
        // resolve() is checked directly as well. A row without ca_file has nothing to resolve, so
        // the name x is used there and must land in the same folder.
        QCOMPARE(
            station_paths::resolve(ca_file.isNull() ? QStringLiteral("x") : ca_file, p.settings_folder()),
            ca_file.isNull() ? folder + QStringLiteral("/x") : want);
    }
};

QTEST_GUILESS_MAIN(tst_station_paths)
#include "tst_station_paths.moc"
