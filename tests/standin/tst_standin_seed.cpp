/*
 * Checks that a seed in JSON is read into a standin_seed and that a faulty one is refused with a
 * telling message. The first test loads the demo seed from disk through read(); the others hand
 * short JSON texts to parse(), so what is expected stands beside the input. The refusal test is
 * driven by a table that pairs a faulty text with a part of the error it must cause. Tests share
 * no state: the seed and the error text are locals of each function.
 */
#include <QJsonDocument>
#include <QTest>

#include "sim/server/password_hash.h"
#include "sim/server/standin_seed.h"

class tst_standin_seed : public QObject {
    Q_OBJECT

private slots:
    void demo_seed_has_what_the_demo_needs() {
        standin_seed s;
        QString error;
        QVERIFY2(standin_seed::read(STANDIN_DEMO_SEED, &s, &error), qPrintable(error));
        QStringList operator_perms, otc_perms;
        // The lists stay empty if a user is missing from the seed, so the contains() checks below
        // fail for an absent user as well as for one without the permission.
        for (const standin_seed::user& u : s.users) {
            QVERIFY(password_hash::well_formed(u.password_hash));
            if (u.name == "operator") {
                operator_perms = u.permissions;
            } else if (u.name == "otc") {
                otc_perms = u.permissions;
            }
        }
        QVERIFY(operator_perms.contains("workman"));
        QVERIFY(otc_perms.contains("otc"));
        QVERIFY(s.settings.value("tarvel_calib_ts_build").toDouble() <= 1666341652.0);
        // The presets reach the station as a JSON text holding an object.
        const QString presets = s.settings.value("tarvel_calib_dev_settings").toString();
        // A missing setting gives an empty text here, which does not parse to an object, so this
        // also proves that the key is present.
        QVERIFY(QJsonDocument::fromJson(presets.toUtf8()).isObject());
        QVERIFY(!s.etalons.isEmpty());
        // The two flags may be met by different devices: it is enough that one device allows
        // action 4 and that one allows action 5.
        bool calib = false, inspect = false;
        for (const standin_seed::device& d : s.devices) {
            calib = calib || d.allow.contains(4);
            inspect = inspect || d.allow.contains(5);
        }
        QVERIFY(calib && inspect);
    }

    // A seed may give a password in plain text, but the parsed user must hold only a hash of it.
    // The hash differs from the text and still verifies against it. The display name is left out
    // of the input, so it must fall back to the name, "a".
    void plain_password_is_hashed_on_parse() {
        standin_seed s;
        QString error;
        QVERIFY2(standin_seed::parse(R"({"users":[{"name":"a","password":"pw+1"}]})", &s, &error),
                 qPrintable(error));
        QCOMPARE(s.users.size(), 1);
        QCOMPARE(s.users.at(0).display_name, QString("a"));
        QVERIFY(!s.users.at(0).password_hash.contains("pw+1"));
        QVERIFY(password_hash::verify("pw+1", s.users.at(0).password_hash));
    }

    // Reads one small entry of several kinds in a single parse. Numbers sit at the edges of their
    // range, and optional fields are left out to show their defaults.
    void fields_are_read() {
        standin_seed s;
        QString error;
        QVERIFY2(standin_seed::parse(R"({
            "etalons":[{"modem_id":7,"cal":"EF09"}, {"modem_id":-1}],
            "devices":[{"modem_id":4294967295,"allow":[4,0],"bs_data":[{"bs_id":1,"last_hb_age":5}]}],
            "check_rules":[{"status_id":5,"after":4}],
            "updates":[{"name":"f","base64":"AAE="},{"name":"g","text":"hi"}]})",
                                     &s, &error),
                 qPrintable(error));
        QCOMPARE(s.etalons.size(), 2);
        QCOMPARE(s.etalons.at(0).cal, QString("EF09"));
        // A modem number sent as a negative 32-bit value means the same unsigned number.
        QCOMPARE(s.etalons.at(1).modem_id, 4294967295u);
        // An etalon without "cal" is accepted and gets an empty text.
        QCOMPARE(s.etalons.at(1).cal, QString());
        QCOMPARE(s.devices.at(0).modem_id, 4294967295u);
        // The order of the ids is kept as written, 4 before 0, and 0 is a valid entry.
        QCOMPARE(s.devices.at(0).allow, QVector<int>({4, 0}));
        QCOMPARE(s.devices.at(0).bs_data.size(), 1);
        QCOMPARE(s.check_rules.at(0).status_id, 5);
        QCOMPARE(s.check_rules.at(0).after, 4);
        // "AAE=" decodes to the two bytes 00 01. The length is passed because a byte array built
        // from a plain literal would end at the leading zero byte.
        QCOMPARE(s.updates.at(0).content, QByteArray("\x00\x01", 2));
        QCOMPARE(s.updates.at(1).content, QByteArray("hi"));
    }

    // Each row gives a faulty seed and a piece of text that the error must contain. Where the
    // piece is a place such as "users[0]", the entries are counted from zero, so the message leads
    // to the entry at fault.
    void faulty_seed_is_refused_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("fault");
        QTest::newRow("not json") << QByteArray("{users:") << "not JSON";
        QTest::newRow("array") << QByteArray("[]") << "JSON object";
        QTest::newRow("unknown top key") << QByteArray(R"({"user":[]})") << "unknown key \"user\"";
        QTest::newRow("users not array") << QByteArray(R"({"users":{}})") << "\"users\" must be an array";
        QTest::newRow("user without name") << QByteArray(R"({"users":[{"password":"x"}]})") << "users[0]";
        // The second entry is the one blamed for the repetition, hence index 1 and not 0.
        QTest::newRow("repeated user")
            << QByteArray(R"({"users":[{"name":"a","password":"x"},{"name":"a","password":"y"}]})")
            << "users[1]";
        QTest::newRow("no password") << QByteArray(R"({"users":[{"name":"a"}]})") << "exactly one";
        QTest::newRow("both passwords")
            << QByteArray(R"({"users":[{"name":"a","password":"x","password_hash":"y"}]})") << "exactly one";
        QTest::newRow("empty password")
            << QByteArray(R"({"users":[{"name":"a","password":""}]})") << "non-empty";
        QTest::newRow("bad hash") << QByteArray(R"({"users":[{"name":"a","password_hash":"plain"}]})")
                                  << "pbkdf2";
        QTest::newRow("permission not text")
            << QByteArray(R"({"users":[{"name":"a","password":"x","permissions":[4]}]})") << "permissions";
        QTest::newRow("misspelt user key")
            << QByteArray(R"({"users":[{"name":"a","password":"x","perms":[]}]})") << "unknown key \"perms\"";
        QTest::newRow("settings array")
            << QByteArray(R"({"settings":[]})") << "\"settings\" must be an object";
        QTest::newRow("build as text")
            << QByteArray(R"({"settings":{"tarvel_calib_ts_build":"1"}})") << "tarvel_calib_ts_build";
        QTest::newRow("presets as number")
            << QByteArray(R"({"settings":{"tarvel_calib_dev_settings":5}})") << "tarvel_calib_dev_settings";
        QTest::newRow("modem as text") << QByteArray(R"({"etalons":[{"modem_id":"7"}]})") << "etalons[0]";
        QTest::newRow("modem fraction") << QByteArray(R"({"devices":[{"modem_id":7.5}]})") << "devices[0]";
        // 4294967296 is one more than the largest unsigned 32-bit number, 4294967295, which
        // fields_are_read() accepts.
        QTest::newRow("modem too big")
            << QByteArray(R"({"devices":[{"modem_id":4294967296}]})") << "devices[0]";
        QTest::newRow("repeated device")
            << QByteArray(R"({"devices":[{"modem_id":1},{"modem_id":1}]})") << "devices[1]";
        QTest::newRow("allow not ids")
            << QByteArray(R"({"devices":[{"modem_id":1,"allow":["4"]}]})") << "allow";
        QTest::newRow("bs entry not object")
            << QByteArray(R"({"devices":[{"modem_id":1,"bs_data":[1]}]})") << "bs_data";
        QTest::newRow("bs value text")
            << QByteArray(R"({"devices":[{"modem_id":1,"bs_data":[{"bs_id":"7"}]}]})")
            << "\"bs_id\" must be a number";
        // A heartbeat may be given as a fixed time or as an age, and an entry with both would be
        // ambiguous.
        QTest::newRow("bs both times")
            << QByteArray(R"({"devices":[{"modem_id":1,"bs_data":[{"last_hb_ts":1,"last_hb_age":1}]}]})")
            << "not both";
        QTest::newRow("rule without after")
            << QByteArray(R"({"check_rules":[{"status_id":5}]})") << "check_rules[0]";
        QTest::newRow("update both contents")
            << QByteArray(R"({"updates":[{"name":"f","text":"a","base64":"AA=="}]})") << "exactly one";
        QTest::newRow("update bad base64")
            << QByteArray(R"({"updates":[{"name":"f","base64":"*"}]})") << "Base64";
    }
    void faulty_seed_is_refused() {
        QFETCH(QByteArray, json);
        QFETCH(QString, fault);
        standin_seed s;
        // A value set before the parse shows whether a refused seed changes the caller's object.
        // It must still be there afterwards, so a caller can go on using what it had.
        s.settings.insert("kept", 1);
        QString error;
        QVERIFY(!standin_seed::parse(json, &s, &error));
        // On a mismatch the whole error is printed, since the row name alone would not show what
        // was reported instead.
        QVERIFY2(error.contains(fault), qPrintable(error));
        QCOMPARE(s.settings.value("kept").toInt(), 1);
    }

    // The error has to carry the path, so that a mistyped file name can be seen from the message.
    void missing_file_is_refused() {
        standin_seed s;
        QString error;
        QVERIFY(!standin_seed::read("/nonexistent/seed.json", &s, &error));
        QVERIFY(error.contains("/nonexistent/seed.json"));
    }
};

// This main creates a QCoreApplication without a GUI, so the test runs on machines without a
// display.
QTEST_GUILESS_MAIN(tst_standin_seed)
#include "tst_standin_seed.moc"
