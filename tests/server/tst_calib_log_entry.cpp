/*
 * Checks how one calibration-log entry is read from JSON: each data row holds raw JSON bytes with
 * the modem, time and text expected from them, and the one test parses the bytes, hands the
 * resulting variant to calib_log_entry_of and compares all three members.
 */
#include <QJsonDocument>
#include <QTest>

#include "server/web_reply.h"

// One calibration-log entry read back from the server as the viewer hands it on: numbers that do not
// fit are 0, never a wrapped-around value.
class tst_calib_log_entry : public QObject {
    Q_OBJECT

private slots:
    void entry_of_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("modem");
        QTest::addColumn<uint>("time_s");
        QTest::addColumn<QString>("text");

        QTest::newRow("as the server sends it")
            << QByteArray(R"({"modem_id":1234567,"timestamp":1700000000,"log":"Калибровка завершена"})")
            << 1234567 << 1700000000u << QString("Калибровка завершена");
        QTest::newRow("numbers as decimal text")
            << QByteArray(R"({"modem_id":"1234567","timestamp":"1700000000","log":"x"})") << 1234567
            << 1700000000u << QString("x");
        // 4294967295 is 2^32 - 1, all 32 bits set, which reads as -1 in a signed int.
        QTest::newRow("a modem above 2^31 keeps its bits")
            << QByteArray(R"({"modem_id":4294967295,"timestamp":0,"log":""})") << -1 << 0u << QString();
        // The modem is 2^32 + 42, so cutting it to 32 bits would give 42; expecting 0 tells a
        // rejected number from a wrapped one. The time is 2^32 exactly, one above the largest
        // uint.
        QTest::newRow("a modem beyond 32 bits is 0")
            << QByteArray(R"({"modem_id":4294967338,"timestamp":4294967296,"log":"a"})") << 0 << 0u
            << QString("a");
        QTest::newRow("fractions and negative times are 0")
            << QByteArray(R"({"modem_id":12.5,"timestamp":-1,"log":"b"})") << 0 << 0u << QString("b");
        QTest::newRow("huge numbers are 0")
            << QByteArray(R"({"modem_id":1e300,"timestamp":-1e300,"log":"c"})") << 0 << 0u << QString("c");
        // QCOMPARE takes a null QString and an empty one as equal, so either satisfies the row.
        QTest::newRow("members absent") << QByteArray(R"({})") << 0 << 0u << QString();
        QTest::newRow("mark-up stays as it came")
            << QByteArray(R"({"modem_id":7,"timestamp":1,"log":"<b>x</b>"})") << 7 << 1u
            << QString("<b>x</b>");
    }

    void entry_of() {
        QFETCH(QByteArray, json);
        QFETCH(int, modem);
        QFETCH(uint, time_s);
        QFETCH(QString, text);
        const web_reply::calib_log_entry e =
            web_reply::calib_log_entry_of(QJsonDocument::fromJson(json).toVariant());
        QCOMPARE(e.modem, modem);
        QCOMPARE(e.time_s, time_s);
        QCOMPARE(e.text, text);
    }
};

QTEST_GUILESS_MAIN(tst_calib_log_entry)
#include "tst_calib_log_entry.moc"
