/*
 * Tests the station's settings on two levels. Single values go through station_config::from_map()
 * and are read back by name with field(), which covers defaults, wrong types and ranges. Whole
 * files go through station_config_file in a temporary directory: its load status first, then its
 * three writers, picked by name in store() so that each rule runs for all of them. Those tests
 * tell apart what is on disk, read by a fresh station_config_file, from the values the first
 * object holds in memory.
 */
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include "config/station_config.h"
#include "config/station_config_file.h"
#include "logging/trace.h"

// Lets the status travel in a table column, which stores its cells by meta type. It has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(station_config_file::status)

namespace {

// The typed value of one key, as a variant a table row can hold; absent presets are invalid.
QVariant field(const station_config& c, const QString& key) {
    if (key == "serial_1")
        return c.serial_1;
    if (key == "serial_2")
        return c.serial_2;
    if (key == "extra_ports")
        return c.extra_ports;
    if (key == "bs_id")
        return c.bs_id;
    // Turned into a double so that it is compared as the same type as the table's values, such as
    // -65.0.
    if (key == "ul_rssi")
        return double(c.ul_rssi);
    if (key == "dl_rssi")
        return double(c.dl_rssi);
    if (key == "module_type")
        return c.module_type;
    if (key == "module_auth")
        return c.module_auth;
    if (key == "module_ant")
        return c.module_ant;
    if (key == "module_sim")
        return c.module_sim;
    if (key == "module_apn")
        return c.module_apn;
    if (key == "module_login")
        return c.module_login;
    if (key == "module_pass")
        return c.module_pass;
    if (key == "set_settings")
        return c.set_settings;
    if (key == "users")
        return c.users;
    // Read only when present. An absent value becomes an invalid variant, which keeps it apart
    // from a present but empty one.
    if (key == "last_user")
        return c.last_user ? QVariant(*c.last_user) : QVariant();
    if (key == "pass")
        return c.pass ? QVariant(*c.pass) : QVariant();
    if (key == "server_url")
        return c.server_url;
    if (key == "update_url")
        return c.update_url;
    if (key == "telecom_url")
        return c.telecom_url;
    if (key == "ca_file")
        return c.ca_file;
    if (key == "server_timeout_ms")
        return c.server_timeout_ms;
    // Asks the method and not a stored field, because without a value of its own the deadline is
    // worked out from the time-out: 4 * 30000 gives 120000.
    if (key == "server_deadline_ms")
        return c.deadline_ms();
    if (key == "record_days")
        return c.record_days;
    if (key == "meter_unlock_hex")
        return c.meter_unlock_hex;
    if (key == "meter_reboot_hex")
        return c.meter_reboot_hex;
    // Ends the program on a misspelt key in a table. An invalid variant returned here would look
    // just like an absent preset and could let such a row pass.
    qFatal("no such key %s", qPrintable(key));
    return {};
}

// Gives empty bytes both for an empty file and for one that cannot be opened, so callers compare
// with text that is not empty.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole file, so nothing of a longer earlier text is left behind. The file is closed
// when f goes out of scope, so the bytes are there for whoever opens the path next.
bool put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Runs one of the owner's writers by name.
bool store(station_config_file& file, const QString& writer) {
    if (writer == "ports")
        return file.store_ports("ttyUSB5", "ttyUSB6");
    if (writer == "module")
        return file.store_module(1, 1, 0, 1, "internet", "u", "p");
    // Any name other than the two above ends up here; the table calls this one "preset".
    return file.store_set_settings("Тариф 2");
}

}  // namespace

class tst_station_config : public QObject {
    Q_OBJECT

    static void writer_rows() {
        // The one list of writers, shared by four tests through their _data slots. It stands
        // outside the slots section, so QTest does not run it as a test itself. A new writer needs
        // a row here and a branch in store().
        QTest::addColumn<QString>("writer");
        QTest::newRow("ports") << "ports";
        QTest::newRow("module") << "module";
        QTest::newRow("chosen preset") << "preset";
    }

private slots:
    // QTest calls this once, before the first test.
    void initTestCase() { debug_level = 0; }

    // A key's value from a settings object that holds only it (the JSON text of the value).
    void values_defaults_and_ranges_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("json");  // empty: the key is absent
        QTest::addColumn<QVariant>("value");

        // An empty list is still a valid variant, unlike the QVariant() that the absent presets
        // expect.
        const QStringList none;
        // Every key's default.
        QTest::newRow("serial_1 default") << "serial_1" << QByteArray() << QVariant("COM3");
        QTest::newRow("serial_2 default") << "serial_2" << QByteArray() << QVariant("COM4");
        QTest::newRow("extra_ports default") << "extra_ports" << QByteArray() << QVariant(none);
        QTest::newRow("bs_id default") << "bs_id" << QByteArray() << QVariant("");
        QTest::newRow("ul_rssi default") << "ul_rssi" << QByteArray() << QVariant(-65.0);
        QTest::newRow("dl_rssi default") << "dl_rssi" << QByteArray() << QVariant(-80.0);
        // One row per key, named after it, so a failure says which default is off.
        for (const char* key : {"module_type", "module_auth", "module_ant", "module_sim"}) {
            QTest::newRow(qPrintable(QString(key) + " default")) << key << QByteArray() << QVariant(0);
        }
        for (const char* key : {"module_apn", "module_login", "module_pass", "set_settings", "server_url",
                                "update_url", "telecom_url", "ca_file"}) {
            QTest::newRow(qPrintable(QString(key) + " default")) << key << QByteArray() << QVariant("");
        }
        QTest::newRow("users default") << "users" << QByteArray() << QVariant(none);
        // last_user and pass have no default: absent stays absent, while an empty last_user counts
        // as present in a row further down.
        QTest::newRow("last_user absent") << "last_user" << QByteArray() << QVariant();
        QTest::newRow("pass absent") << "pass" << QByteArray() << QVariant();
        QTest::newRow("server_timeout_ms default") << "server_timeout_ms" << QByteArray() << QVariant(30000);
        QTest::newRow("meter_unlock_hex default") << "meter_unlock_hex" << QByteArray() << QVariant("A5C3");
        QTest::newRow("meter_reboot_hex default") << "meter_reboot_hex" << QByteArray() << QVariant("5AA5");

        // Values, wrong types and ranges.
        QTest::newRow("serial_1 text") << "serial_1" << QByteArray(R"("ttyUSB0")") << QVariant("ttyUSB0");
        QTest::newRow("serial_1 not text") << "serial_1" << QByteArray("5") << QVariant("COM3");
        // Entries are judged one by one: the number and the empty text are dropped, and the two
        // paths stay in their order.
        QTest::newRow("extra_ports text entries only")
            << "extra_ports" << QByteArray(R"(["/dev/a", 7, "", "/dev/b"])")
            << QVariant(QStringList{"/dev/a", "/dev/b"});
        QTest::newRow("extra_ports not an array")
            << "extra_ports" << QByteArray(R"("/dev/a")") << QVariant(none);
        QTest::newRow("bs_id number") << "bs_id" << QByteArray("123") << QVariant("123");
        // Text is the way to keep a leading zero, which a JSON number cannot have.
        QTest::newRow("bs_id text keeps zeros") << "bs_id" << QByteArray(R"("0456")") << QVariant("0456");
        QTest::newRow("ul_rssi fraction") << "ul_rssi" << QByteArray("-70.5") << QVariant(-70.5);
        QTest::newRow("ul_rssi as text") << "ul_rssi" << QByteArray(R"("-70")") << QVariant(-70.0);
        // Text that reads as a number is taken, as in the row above; other text falls back to the
        // key's default, here -80.
        QTest::newRow("dl_rssi not a number") << "dl_rssi" << QByteArray(R"("low")") << QVariant(-80.0);
        QTest::newRow("module_type as text") << "module_type" << QByteArray(R"("1")") << QVariant(1);
        QTest::newRow("module_type 2.0") << "module_type" << QByteArray("2.0") << QVariant(2);
        // No range is applied to this key, so 7 stays 7 and does not become the default 0.
        QTest::newRow("module_type outside the box kept") << "module_type" << QByteArray("7") << QVariant(7);
        QTest::newRow("module_sim not a number") << "module_sim" << QByteArray(R"("chip")") << QVariant(0);
        QTest::newRow("module_pass text") << "module_pass" << QByteArray(R"("p w")") << QVariant("p w");
        // The names are the keys of the object; what they map to, be it a number or an object,
        // plays no part.
        QTest::newRow("users names ascending")
            << "users" << QByteArray(R"({"bob": 1, "ann": {}, "Яна": 0})")
            << QVariant(QStringList{"ann", "bob", QString::fromUtf8("Яна")});
        QTest::newRow("users not an object") << "users" << QByteArray(R"(["a", "b"])") << QVariant(none);
        QTest::newRow("last_user empty is present") << "last_user" << QByteArray(R"("")") << QVariant("");
        QTest::newRow("pass") << "pass" << QByteArray(R"("secret")") << QVariant("secret");
        QTest::newRow("server_url as written")
            << "server_url" << QByteArray("\"https://srv:8443/\"") << QVariant("https://srv:8443/");
        // A URL of the wrong type is kept as text and not dropped. An empty result would look the
        // same as a key that was never set, while "443" can still be refused later.
        QTest::newRow("server_url number stays refusable")
            << "server_url" << QByteArray("443") << QVariant("443");
        // An object comes back as compact JSON, without the space that stood after the colon.
        QTest::newRow("update_url object stays refusable")
            << "update_url" << QByteArray(R"({"a": 1})") << QVariant(R"({"a":1})");
        QTest::newRow("ca_file not text") << "ca_file" << QByteArray("1") << QVariant("");
        // The accepted range is 1 to 3600000, both ends included. A value outside it gives the
        // default of 30000 and is not moved to the nearest end, as the rows for 0 and 3600001
        // show.
        QTest::newRow("timeout lowest") << "server_timeout_ms" << QByteArray("1") << QVariant(1);
        QTest::newRow("timeout highest") << "server_timeout_ms" << QByteArray("3600000") << QVariant(3600000);
        QTest::newRow("timeout as text") << "server_timeout_ms" << QByteArray(R"("250")") << QVariant(250);
        QTest::newRow("timeout zero") << "server_timeout_ms" << QByteArray("0") << QVariant(30000);
        QTest::newRow("timeout above the range")
            << "server_timeout_ms" << QByteArray("3600001") << QVariant(30000);
        QTest::newRow("timeout negative") << "server_timeout_ms" << QByteArray("-5") << QVariant(30000);
        // A fraction is refused as a whole, neither rounded nor cut to 1.
        QTest::newRow("timeout fraction") << "server_timeout_ms" << QByteArray("1.5") << QVariant(30000);
        QTest::newRow("timeout not a number")
            << "server_timeout_ms" << QByteArray(R"("soon")") << QVariant(30000);
        QTest::newRow("timeout true") << "server_timeout_ms" << QByteArray("true") << QVariant(30000);
        // Without its own value the deadline is four idle time-outs.
        QTest::newRow("deadline default") << "server_deadline_ms" << QByteArray() << QVariant(120000);
        QTest::newRow("deadline given") << "server_deadline_ms" << QByteArray("5000") << QVariant(5000);
        QTest::newRow("deadline as text") << "server_deadline_ms" << QByteArray(R"("250")") << QVariant(250);
        // The highest deadline, 14400000, is four times the highest time-out, so the deadline
        // worked out from any accepted time-out stays within the range.
        QTest::newRow("deadline highest")
            << "server_deadline_ms" << QByteArray("14400000") << QVariant(14400000);
        QTest::newRow("deadline zero") << "server_deadline_ms" << QByteArray("0") << QVariant(120000);
        QTest::newRow("deadline above the range")
            << "server_deadline_ms" << QByteArray("14400001") << QVariant(120000);
        QTest::newRow("deadline fraction") << "server_deadline_ms" << QByteArray("0.5") << QVariant(120000);
        QTest::newRow("record_days default") << "record_days" << QByteArray() << QVariant(730);
        QTest::newRow("record_days one") << "record_days" << QByteArray("1") << QVariant(1);
        QTest::newRow("record_days zero") << "record_days" << QByteArray("0") << QVariant(730);
        QTest::newRow("record_days fraction") << "record_days" << QByteArray("2.5") << QVariant(730);
        QTest::newRow("record_days not a number")
            << "record_days" << QByteArray(R"("long")") << QVariant(730);
        QTest::newRow("unlock hex upper-cased")
            << "meter_unlock_hex" << QByteArray(R"("b1c2")") << QVariant("B1C2");
        // Three digits do not make whole bytes, so the default is used and no part of the given
        // text.
        QTest::newRow("unlock hex malformed")
            << "meter_unlock_hex" << QByteArray(R"("B1C")") << QVariant("A5C3");
        QTest::newRow("reboot hex") << "meter_reboot_hex" << QByteArray(R"("0F0F")") << QVariant("0F0F");
    }
    void values_defaults_and_ranges() {
        QFETCH(QString, key);
        QFETCH(QByteArray, json);
        QFETCH(QVariant, value);
        QVariantMap map;
        // With no JSON in the row the map stays empty, which is how the default rows are run.
        if (!json.isEmpty()) {
            // Builds an object around the value: key record_days with the text 2.5 becomes
            // {"record_days": 2.5}.
            const QByteArray object = "{\"" + key.toUtf8() + "\": " + json + "}";
            QJsonParseError error{};
            map = QJsonDocument::fromJson(object, &error).toVariant().toMap();
            // Guards the table itself. A slip in a row's JSON would give an empty map, and every
            // row that expects a default would then pass for the wrong reason.
            QCOMPARE(error.error, QJsonParseError::NoError);
        }
        const QVariant got = field(station_config::from_map(map), key);
        // Has to come before the text comparison: an invalid variant also turns into an empty
        // string, so an absent value would pass for a present empty one.
        QCOMPARE(got.isValid(), value.isValid());
        if (value.type() == QVariant::String) {
            QCOMPARE(got.toString(), value.toString());
        } else {
            QCOMPARE(got, value);
        }
    }

    void load_status_data() {
        QTest::addColumn<QByteArray>("bytes");  // empty: no file
        QTest::addColumn<station_config_file::status>("status");
        QTest::addColumn<QString>("serial_1");
        QTest::newRow("missing") << QByteArray() << station_config_file::status::missing << "COM3";
        QTest::newRow("object") << QByteArray(R"({"serial_1": "ttyS1"})") << station_config_file::status::ok
                                << "ttyS1";
        QTest::newRow("empty object") << QByteArray("{}") << station_config_file::status::ok << "COM3";
        // Nothing is saved from the part that could be read: serial_1 is the default, not "tt".
        QTest::newRow("truncated") << QByteArray("{\"serial_1\": \"tt") << station_config_file::status::broken
                                   << "COM3";
        // Sound JSON, but settings have to be an object, so this counts as broken too.
        QTest::newRow("array") << QByteArray("[1]") << station_config_file::status::broken << "COM3";
        // The length is given because the first byte is zero. Without it the array would end there
        // and be empty, and the row would test a missing file instead.
        QTest::newRow("binary") << QByteArray("\x00\xff\x7e", 3) << station_config_file::status::broken
                                << "COM3";
    }
    void load_status() {
        QFETCH(QByteArray, bytes);
        QFETCH(station_config_file::status, status);
        QFETCH(QString, serial_1);
        // The directory and all in it are removed when dir goes out of scope, so each row starts
        // without a settings file.
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        if (!bytes.isEmpty()) {
            QVERIFY(put(path, bytes));
        }
        station_config_file file(path);
        QCOMPARE(file.path(), path);
        // The constructor has already read the file, so status and values can be asked for at
        // once, without a reload().
        QCOMPARE(file.load_status(), status);
        QCOMPARE(file.config().serial_1, serial_1);
        QCOMPARE(QFile::exists(path), !bytes.isEmpty());  // reading never creates the file
    }

    void writers_keep_a_hand_edit_data() { writer_rows(); }

    // An edit made by hand after the station read the file is still there after a writer ran.
    void writers_keep_a_hand_edit() {
        QFETCH(QString, writer);
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        // users is an object here, while the typed settings keep only its names. A writer that
        // rebuilt the file from the typed settings alone would lose what the names map to.
        QVERIFY(put(path, R"({"serial_1": "ttyS0", "users": {"ann": 0}})"));
        station_config_file file(path);
        // Changes the file behind the object's back: file was read before bs_id existed and knows
        // nothing of it.
        QVERIFY(put(path, R"({"serial_1": "ttyS0", "users": {"ann": 0}, "bs_id": "77"})"));
        // To keep bs_id, the writer has to put its values into what the file holds now and not
        // write out what was read at the start.
        QVERIFY(store(file, writer));
        // A second object on the same path shows what is really on disk, whatever the first one
        // holds.
        const station_config now = station_config_file(path).config();
        QCOMPARE(now.bs_id, QString("77"));
        QCOMPARE(now.users, QStringList{"ann"});
        if (writer == "ports") {
            QCOMPARE(now.serial_1, QString("ttyUSB5"));
            QCOMPARE(now.serial_2, QString("ttyUSB6"));
            // The writer also brings its own keys up to date in memory, so the caller sees the new
            // ports without a reload().
            QCOMPARE(file.config().serial_2, QString("ttyUSB6"));
        } else if (writer == "module") {
            QCOMPARE(now.module_type, 1);
            QCOMPARE(now.module_sim, 1);
            QCOMPARE(now.module_apn, QString("internet"));
            QCOMPARE(now.module_pass, QString("p"));
            QCOMPARE(file.config().module_apn, QString("internet"));
        } else {
            QCOMPARE(now.set_settings, QString::fromUtf8("Тариф 2"));
            QCOMPARE(file.config().set_settings, QString::fromUtf8("Тариф 2"));
        }
        // The values held stay those read at start, apart from the writer's own.
        QCOMPARE(file.config().bs_id, QString());
        // put() sets no permissions of its own, so it is the writer that has to leave the file
        // closed to others.
        QVERIFY(!file.readable_by_others());
        // A reload takes the hand edit in.
        QCOMPARE(file.reload(), station_config_file::status::ok);
        QCOMPARE(file.config().bs_id, QString("77"));
    }

    void writers_never_overwrite_an_unparseable_file_data() { writer_rows(); }
    void writers_never_overwrite_an_unparseable_file() {
        QFETCH(QString, writer);
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        // Cut off after the colon, so it does not parse, yet it still holds a password that
        // somebody may want to recover by hand.
        const QByteArray broken = R"({"pass": "secret", "serial_1": )";
        QVERIFY(put(path, broken));
        station_config_file file(path);
        QCOMPARE(file.load_status(), station_config_file::status::broken);
        // The writer must report failure. Writing over the file from the defaults in memory would
        // destroy the text that could not be read.
        QVERIFY(!store(file, writer));
        QCOMPARE(contents(path), broken);
    }

    void writers_create_a_missing_file_data() { writer_rows(); }
    void writers_create_a_missing_file() {
        QFETCH(QString, writer);
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        // Nothing exists at this path yet. Missing and broken are treated differently: a missing
        // file has nothing to lose, so the writers may create it.
        station_config_file file(path);
        QVERIFY(store(file, writer));
        // Read back through a new object, so ok means that the writer left a complete JSON object
        // on disk.
        QCOMPARE(station_config_file(path).load_status(), station_config_file::status::ok);
        QVERIFY(!file.readable_by_others());
    }

    void unchanged_values_are_not_written_data() { writer_rows(); }
    void unchanged_values_are_not_written() {
        QFETCH(QString, writer);
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        // An empty object has none of the writer's keys, so the first call has something to write.
        QVERIFY(put(path, "{}"));
        station_config_file file(path);
        QVERIFY(store(file, writer));
        const QByteArray once = contents(path);
        // Shows that the first call did change the file; without this the comparison at the end
        // would also hold for a writer that never writes.
        QVERIFY(once != "{}");
        QVERIFY(put(path, once + "\n"));  // a byte more: any rewrite would drop it
        // The same values again: the call still reports success, though it has nothing to write.
        QVERIFY(store(file, writer));
        QCOMPARE(contents(path), once + "\n");
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is declared in a .cpp.
QTEST_GUILESS_MAIN(tst_station_config)
#include "tst_station_config.moc"
