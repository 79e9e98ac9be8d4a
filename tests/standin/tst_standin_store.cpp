/*
 * Exercises a store kept in a file through its public calls, with a fresh file for each test.
 * Configuration goes in as a seed, while sessions, calibration logs and actions are added one by
 * one and read back through the query calls. Times are plain numbers passed in by the test, so
 * expiry and heartbeat ages are checked without waiting. The store must be open before any of
 * these calls, which the per-test setup sees to.
 */
#include <qplatformdefs.h>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "sim/server/password_hash.h"
#include "sim/server/standin_store.h"

class tst_standin_store : public QObject {
    Q_OBJECT

private:
    // A parse failure only logs a warning, because QVERIFY expands to a bare return and cannot be
    // used in a function that returns a value. Broken JSON therefore shows up in the checks that
    // follow.
    static standin_seed seed(const QByteArray& json) {
        standin_seed s;
        QString error;
        if (!standin_seed::parse(json, &s, &error)) {
            qWarning() << error;
        }
        return s;
    }

    // Declared before the store, so it is destroyed after it and the directory outlives the open
    // file.
    QTemporaryDir dir_;
    standin_store store_;

private slots:
    void init() {
        QVERIFY(dir_.isValid());
        QString error;
        QVERIFY2(store_.open(dir_.filePath("s.sqlite"), &error), qPrintable(error));
    }
    // Sessions and logs survive reseeding, so without removing the file one test's rows would be
    // visible to the next. Qt Test runs this after each data row too.
    void cleanup() {
        store_.close();
        QFile::remove(dir_.filePath("s.sqlite"));
    }

    void file_is_private_and_has_an_api_key() {
        QT_STATBUF st{};
        QCOMPARE(QT_STAT(QFile::encodeName(dir_.filePath("s.sqlite")).constData(), &st), 0);
        // The mask drops the file type bits, leaving read and write for the owner alone.
        QCOMPARE(st.st_mode & 0777, 0600u);
        const QString key = store_.api_key();
        QCOMPARE(key.size(), 32);
        // Kept across reopening: a station that fetched it keeps working.
        store_.close();
        QString error;
        QVERIFY(store_.open(dir_.filePath("s.sqlite"), &error));
        QCOMPARE(store_.api_key(), key);
    }

    void reseeding_replaces_configuration_and_keeps_history() {
        QString error;
        QVERIFY2(store_.apply_seed(seed(R"({"users":[{"name":"a","password":"x","permissions":["workman"]},
                                                      {"name":"b","password":"y"}],
                                             "settings":{"k":1},"devices":[{"modem_id":5,"allow":[4]}]})"),
                                   &error),
                 qPrintable(error));
        QVERIFY(store_.add_session("tok-a", "a", 2000, 1000));
        QVERIFY(store_.add_session("tok-b", "b", 2000, 1000));
        QVERIFY(store_.add_calib_log(5, "line", "a", 1500));
        QCOMPARE(store_.session_user("tok-b", 1500), QString("b"));

        // This seed leaves out user b, device 5 and setting k, so a merge instead of a replacement
        // would fail the checks below.
        QVERIFY2(store_.apply_seed(seed(R"({"users":[{"name":"a","password":"z","permissions":["otc"]}],
                                             "settings":{"j":2},"devices":[{"modem_id":6}]})"),
                                   &error),
                 qPrintable(error));
        QCOMPARE(store_.permissions("a"), QStringList({"otc"}));
        QCOMPARE(store_.settings(), QJsonObject({{"j", 2}}));
        QVERIFY(!store_.device_known(5));
        QVERIFY(store_.device_known(6));
        standin_store::user_record u;
        QVERIFY(store_.find_user("a", &u));
        QVERIFY(password_hash::verify("z", u.password_hash));
        QVERIFY(!store_.find_user("b", &u));
        // A removed user's session goes with it; the others stay.
        QCOMPARE(store_.session_user("tok-b", 1500), QString());
        QCOMPARE(store_.session_user("tok-a", 1500), QString("a"));
        // The log outlives its device: 5 is no longer known, yet its entry is still returned.
        QCOMPARE(store_.calib_logs(5).size(), 1);
    }

    void sessions_expire() {
        QString error;
        QVERIFY(store_.apply_seed(seed(R"({"users":[{"name":"a","password":"x"}]})"), &error));
        QVERIFY(store_.add_session("t", "a", 2000, 1000));
        // The end time is exclusive: a session ending at 2000 is valid at 1999 and gone at 2000.
        QCOMPARE(store_.session_user("t", 1999), QString("a"));
        QCOMPARE(store_.session_user("t", 2000), QString());
        QCOMPARE(store_.session_user("other", 1500), QString());
    }

    void quotes_and_sql_in_values_are_plain_data() {
        const QString name = QStringLiteral("x'); DROP TABLE users; --");
        standin_seed s;
        s.users.append(
            {name, QStringLiteral("O'Brien \"Бобров\""), password_hash::make("pw", 1000), {"workman"}});
        QString error;
        QVERIFY2(store_.apply_seed(s, &error), qPrintable(error));
        standin_store::user_record u;
        QVERIFY(store_.find_user(name, &u));
        QCOMPARE(u.display_name, QStringLiteral("O'Brien \"Бобров\""));
        // Had the quote ended the name early, the user would have been stored as x.
        QVERIFY(!store_.find_user("x", &u));
        QVERIFY(store_.add_calib_log(1, "'; DELETE FROM calib_logs; --", name, 1));
        QVERIFY(store_.add_calib_log(1, "second", name, 2));
        QCOMPARE(store_.calib_logs(1).size(), 2);
        QCOMPARE(store_.calib_logs(1).at(0).toObject().value("log").toString(),
                 QString("'; DELETE FROM calib_logs; --"));
    }

    void check_action_follows_allow_list_and_rules_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("after_calibration");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("4 allowed by list") << 4 << false << true;
        QTest::newRow("5 before calibration") << 5 << false << false;
        QTest::newRow("5 after calibration") << 5 << true << true;
        QTest::newRow("34 has no rule") << 34 << true << false;
    }
    void check_action_follows_allow_list_and_rules() {
        QFETCH(int, status);
        QFETCH(bool, after_calibration);
        QFETCH(bool, allowed);
        QString error;
        QVERIFY(store_.apply_seed(seed(R"({"devices":[{"modem_id":5,"allow":[4]},{"modem_id":6}],
                                           "check_rules":[{"status_id":5,"after":4}]})"),
                                  &error));
        if (after_calibration) {
            QVERIFY(store_.add_action(5, 4, "", "a", 1));
            // Another device's calibration does not count.
            QVERIFY(store_.add_action(6, 34, "", "a", 1));
        }
        // Starts as the opposite of the expected answer, so a call that leaves the result
        // untouched fails.
        bool result = !allowed;
        QVERIFY(store_.check_action(5, status, &result));
        QCOMPARE(result, allowed);
        // The return value tells whether the device is known, the result whether the action is
        // allowed; device 7 was not seeded.
        QVERIFY(!store_.check_action(7, status, &result));
    }

    void relative_heartbeat_age_becomes_a_time() {
        QString error;
        QVERIFY(store_.apply_seed(seed(R"({"devices":[{"modem_id":5,"bs_data":[{"bs_id":7,"last_hb_age":30},
                                                                               {"bs_id":8,"last_hb_ts":12}]}]})"),
                                  &error));
        bool known = false;
        const QJsonArray bs = store_.bs_data(5, 1000, &known);
        QVERIFY(known);
        QCOMPARE(bs.size(), 2);
        // The age is subtracted from the time passed in, 1000 - 30 = 970, while the absolute 12
        // below comes back unchanged.
        QCOMPARE(bs.at(0).toObject(), QJsonObject({{"bs_id", 7}, {"last_hb_ts", 970}}));
        QCOMPARE(bs.at(1).toObject(), QJsonObject({{"bs_id", 8}, {"last_hb_ts", 12}}));
        // The flag is still true from the first call, so this one must clear it for the unseeded
        // device.
        store_.bs_data(9, 1000, &known);
        QVERIFY(!known);
    }
};

QTEST_GUILESS_MAIN(tst_standin_store)
#include "tst_standin_store.moc"
