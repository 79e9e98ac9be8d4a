/*
 * Checks that one log line comes out right in each of its renderings and that logging it reaches
 * the view, the server and the trace. build() makes a line from prefixed parts, and the data rows
 * give the HTML, server and trace text expected of it. The last test passes a line through
 * station_log, with spies on its two signals and the capture handler collecting trace text in the
 * shared captured list. main() fixes the time zone first, since the HTML holds a time of day.
 */
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "logging/station_log.h"
#include "logging/station_log_line.h"
#include "logging/trace.h"

namespace {

QStringList captured;
void capture(QtMsgType, const QMessageLogContext&, const QString& msg) {
    captured.append(msg);
}

// A line built from parts: "m:" station mark-up, "t:" meter text.
station_log_line build(quint32 modem, qint64 time, const QStringList& parts) {
    station_log_line line(modem, time);
    for (const QString& p : parts) {
        // Whatever does not start with "t:" goes to markup(), and two characters are cut either
        // way, so each part needs a prefix of exactly two characters.
        if (p.startsWith(QLatin1String("t:"))) {
            line.meter_text(p.mid(2));
        } else {
            line.markup(p.mid(2));
        }
    }
    return line;
}

}  // namespace

// One log line rendered three ways: the view's HTML, the server's plain copy, the trace text.
class tst_station_log : public QObject {
    Q_OBJECT

private slots:
    void renderings_data() {
        QTest::addColumn<uint>("modem");
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("trace");
        // 3661 s is 1 h 1 min 1 s, and modem 5 is padded to seven digits.
        QTest::newRow("modem padded, time of day")
            << 5u << qint64(3661) << QStringList{"m:текст"} << "<div>0000005 01:01:01 текст</div>"
            << "текст"
            << "текст";
        // A signed 32-bit conversion would make this number negative. Its ten digits exceed the
        // padding width and must not be cut.
        QTest::newRow("modem above 2^31 in full")
            << 3000000000u << qint64(0) << QStringList{"m:x"} << "<div>3000000000 00:00:00 x</div>"
            << "x"
            << "x";
        QTest::newRow("station mark-up kept, stripped for the server")
            << 7u << qint64(60)
            << QStringList{"m:SW:<b><font color='red' size=20>", "t:0.0.6.7", "m:</font></b>"}
            << "<div>0000007 00:01:00 SW:<b><font color='red' size=20>0.0.6.7</font></b></div>"
            << "SW:0.0.6.7"
            << "SW:<b><font color='red' size=20>0.0.6.7</font></b>";
        // Escaping keeps a "<" from the meter from becoming a tag in the view. The server copy
        // drops the tags and holds no entities.
        QTest::newRow("meter text escaped for the view only")
            << 1u << qint64(0) << QStringList{"m:HW:", "t:<i>1.3</i> & \"x\""}
            << "<div>0000001 00:00:00 HW:&lt;i&gt;1.3&lt;/i&gt; &amp; &quot;x&quot;</div>"
            << "HW:1.3 & \"x\""
            << "HW:<i>1.3</i> & \"x\"";
        // The expected server copy loses the span from the first '>' through the first '<', both
        // included: "> b <" goes and "a c> d" stays.
        QTest::newRow("'>' before the first '<'")
            << 0u << qint64(0) << QStringList{"m:a > b <c> d"} << "<div>0000000 00:00:00 a > b <c> d</div>"
            << "a c> d"
            << "a > b <c> d";
        // The blank inside the hex does not end the hidden run: all after the third byte becomes
        // one ellipsis, in the trace alone.
        QTest::newRow("module settings masked in the trace")
            << 9u << qint64(0) << QStringList{"m:ответ ", "t:EF460222696E74 2C22736563726574222200"}
            << "<div>0000009 00:00:00 ответ EF460222696E74 2C22736563726574222200</div>"
            << "ответ EF460222696E74 2C22736563726574222200"
            << "ответ EF4602…";
    }
    void renderings() {
        QFETCH(uint, modem);
        QFETCH(qint64, time);
        QFETCH(QStringList, parts);
        QFETCH(QString, html);
        QFETCH(QString, server);
        QFETCH(QString, trace);
        const station_log_line line = build(modem, time, parts);
        QCOMPARE(line.html(), html);
        QCOMPARE(line.server_text(), server);
        QCOMPARE(line.trace_text(), trace);
        QVERIFY(line.to_server());
    }

    void masked_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        QTest::newRow("settings command") << "EF4605226162220A"
                                          << "EF4605…";
        QTest::newRow("lower case") << "ef4602226162"
                                    << "EF4602…";
        QTest::newRow("type read alone") << "EF46"
                                         << "EF46";
        QTest::newRow("three bytes") << "EF4602"
                                     << "EF4602";
        QTest::newRow("other command") << "EF4701020304"
                                       << "EF4701020304";
        // The hidden run takes in the group after the blank but stops before "end", although that
        // word starts with a hex digit.
        QTest::newRow("inside a sentence") << "TX EF4602 2261 end"
                                           << "TX EF4602… end";
    }
    void masked() {
        QFETCH(QString, text);
        QFETCH(QString, masked);
        QCOMPARE(station_log_line::masked(text), masked);
    }

    void one_path_for_a_line_data() {
        QTest::addColumn<bool>("view_only");
        QTest::newRow("logged line") << false;
        QTest::newRow("view-only line") << true;
    }
    void one_path_for_a_line() {
        QFETCH(bool, view_only);
        station_log log;
        QSignalSpy view(&log, &station_log::signal_view);
        QSignalSpy server(&log, &station_log::signal_server);
        station_log_line line(42, 0, QStringLiteral("<b>Пароль</b> EF460222616263"));
        if (view_only) {
            line.view_only();
        }
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        // No events are handled after this call, so add() has to emit its signals and write the
        // trace before it returns.
        log.add(line);
        // Handler and level go back before the first check: a failing QCOMPARE returns from the
        // function and would leave both changed for later tests.
        qInstallMessageHandler(old);
        debug_level = level;
        QCOMPARE(view.size(), 1);
        QCOMPARE(view.at(0).at(0).toString(), line.html());
        // Every line is in the trace, the ones kept from the server too.
        QCOMPARE(captured.size(), 1);
        QVERIFY2(captured[0].endsWith(QStringLiteral("42 \"<b>Пароль</b> EF4602…\"")),
                 qPrintable(captured[0]));
        if (view_only) {
            QCOMPARE(server.size(), 0);
            return;
        }
        QCOMPARE(server.size(), 1);
        QCOMPARE(server.at(0).at(0).toUInt(), 42u);
        // The server copy loses its tags but keeps the bytes that the trace hides.
        QCOMPARE(server.at(0).at(1).toString(), QStringLiteral("Пароль EF460222616263"));
    }
};

int main(int argc, char** argv) {
    // Must come before the first conversion to local time: the expected times, such as 01:01:01
    // for 3661, hold only in UTC.
    qputenv("TZ", "UTC");
    tzset();
    QCoreApplication app(argc, argv);
    tst_station_log t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_station_log.moc"
