/*
 * Holds json_strict to two tables; QTest runs each table function before the test of the same
 * name. The first gives every text to has_repeated_key() and, where one object names a key twice,
 * expects parse() to refuse it with a fixed message. The second checks the place that parse() puts
 * at the end of its error text, then that good text leaves the error empty.
 */
#include <QJsonObject>
#include <QTest>

#include "config/json_strict.h"

// Outside JSON with a key named twice is refused before the toolkit's parser sees it.
class tst_json_strict : public QObject {
    Q_OBJECT

private slots:
    void repeated_keys_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("repeated");
        QTest::newRow("plain object") << QByteArray(R"({"a": 1, "b": [1, 2], "c": {"a": 1}})") << false;
        QTest::newRow("top level") << QByteArray(R"({"a": [1], "a": [2]})") << true;
        QTest::newRow("inside an array") << QByteArray(R"({"m": [{"x": 1, "y": 2, "x": 3}]})") << true;
        QTest::newRow("same key in sibling objects") << QByteArray(R"([{"a": 1}, {"a": 2}])") << false;
        QTest::newRow("after a nested object") << QByteArray(R"({"a": {"b": 1}, "a": 2})") << true;
        QTest::newRow("value equal to a key") << QByteArray(R"({"a": "a", "b": "a"})") << false;
        QTest::newRow("escaped spelling of the same key") << QByteArray(R"({"a": 1, "\u0061": 2})") << true;
        QTest::newRow("escaped quote in a key") << QByteArray(R"({"a\"": 1, "a": 2})") << false;
        QTest::newRow("keys differing in case") << QByteArray(R"({"a": 1, "A": 2})") << false;
        QTest::newRow("empty key twice") << QByteArray(R"({"": 1, "": 2})") << true;
        QTest::newRow("brackets inside strings") << QByteArray(R"({"a": "}{,", "b": "]["})") << false;
        // The second key never closes, so no key is repeated yet.
        QTest::newRow("cut short") << QByteArray(R"({"a": 1, "a)") << false;
        QTest::newRow("closing without opening") << QByteArray("}]") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void repeated_keys() {
        QFETCH(QByteArray, text);
        QFETCH(bool, repeated);
        QCOMPARE(json_strict::has_repeated_key(text), repeated);
        QString error;
        // Runs for every row, but only the repeated rows say what must come back: the others
        // include malformed texts such as "}]", which fail to parse for reasons of their own.
        const QJsonDocument doc = json_strict::parse(text, &error);
        if (repeated) {
            QVERIFY(doc.isNull());
            QCOMPARE(error, QStringLiteral("an object names a key twice"));
        }
    }

    // Where the parser stopped (just past the fault), as an editor counts: lines from 1, columns in
    // characters from 1.
    void parse_errors_say_where_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("where");
        QTest::newRow("first line") << QByteArray("{\"a\": tru}") << "at line 1, column 8";
        QTest::newRow("third line") << QByteArray("{\n  \"a\": 1,\n  \"b\" 2\n}") << "at line 3, column 8";
        QTest::newRow("missing comma") << QByteArray("{\n  \"a\": 1\n  \"b\": 2\n}") << "at line 3, column 4";
        // The nine Cyrillic letters take two bytes each in UTF-8. Counted in characters, x is
        // column 18 and the stop is 19; counted in bytes the stop would be 28.
        QTest::newRow("after Cyrillic text")
            << QByteArray("{\"имя\": \"Иванов\" x}") << "at line 1, column 19";
    }
    void parse_errors_say_where() {
        QFETCH(QByteArray, text);
        QFETCH(QString, where);
        QString error;
        QVERIFY(json_strict::parse(text, &error).isNull());
        QVERIFY2(error.endsWith(where), qPrintable(error));
        // The failed parse left its text here; it is cleared so that the last check shows a good
        // parse adds none.
        error.clear();
        const QJsonDocument doc = json_strict::parse(R"({"a": 1})", &error);
        QCOMPARE(doc.object().value(QStringLiteral("a")).toInt(), 1);
        QVERIFY(error.isEmpty());
    }
};

QTEST_APPLESS_MAIN(tst_json_strict)

#include "tst_json_strict.moc"
