/*
 * Compares the texts built by station_texts with literal strings, character by character, spaces
 * and punctuation included. Builders that return a station_log_line are given a fresh line with a
 * fixed modem number and time, and the result is read back as HTML for the view, as plain text for
 * the server and in one case as trace text. The other builders return a plain QString. Much of the
 * data is about text from outside that contains mark-up characters, because the view escapes it
 * while the server's copy has tags removed. A change of wording in station_texts therefore has to
 * be made here too.
 */
#include <QDateTime>
#include <QTest>

#include "meter/station_texts.h"

namespace {

// A fixed time makes the start of each HTML line predictable. It is shown in local time, so
// view_of formats it again instead of holding a literal hour.
constexpr qint64 kTime = 1700000000;

station_log_line blank() {
    return station_log_line(1234567, kTime);
}

// What the log view shows of a line: its HTML without the modem number and time in front.
QString view_of(const station_log_line& l) {
    const QString head = QStringLiteral("<div>1234567 ") +
                         QDateTime::fromSecsSinceEpoch(kTime).toString(QStringLiteral("hh:mm:ss")) +
                         QStringLiteral(" ");
    QString html = l.html();
    // A line of another shape is not cut. Its full HTML is returned behind a marker, so the
    // caller's comparison fails and prints what was there.
    if (!html.startsWith(head) || !html.endsWith(QLatin1String("</div>"))) {
        return QStringLiteral("unexpected html: ") + html;
    }
    // 6 is the length of the closing div tag, which was checked above.
    return html.mid(head.size(), html.size() - head.size() - 6);
}

}  // namespace

// The lines both stations write, exactly as they have always read: in the view, in the server's copy
// and in the trace.
class tst_station_texts : public QObject {
    Q_OBJECT

private slots:
    void meter_found_data() {
        QTest::addColumn<QString>("hw");
        QTest::addColumn<QString>("sw");
        QTest::addColumn<uint>("modem");
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("server");
        // Only the software version is highlighted. The server's text is the same line with the
        // tags taken out.
        QTest::newRow("plain")
            << "1.3.4.0"
            << "0.0.5.11" << 1234567u
            << "Счетчик найден HW:1.3.4.0 SW:<b><font color='red' size=20>0.0.5.11</font></b> "
               "ID:1234567"
            << "Счетчик найден HW:1.3.4.0 SW:0.0.5.11 ID:1234567";
        // Before the meter has told its versions the labels stay and the values are empty; the ID
        // is printed as 0.
        QTest::newRow("no identity yet")
            << QString() << QString() << 0u
            << "Счетчик найден HW: SW:<b><font color='red' size=20></font></b> ID:0"
            << "Счетчик найден HW: SW: ID:0";
        // Version texts come from the meter: escaped in the view only.
        QTest::newRow("mark-up in a version")
            << "1<2"
            << "a&b" << 7u
            << "Счетчик найден HW:1&lt;2 SW:<b><font color='red' size=20>a&amp;b</font></b> ID:7"
            << "Счетчик найден HW:1a&b ID:7";
    }
    void meter_found() {
        QFETCH(QString, hw);
        QFETCH(QString, sw);
        QFETCH(uint, modem);
        const station_log_line l = station_texts::meter_found(blank(), hw, sw, modem);
        // QTEST compares with the column of that name in the current row, so these two columns
        // need no QFETCH.
        QTEST(view_of(l), "view");
        // Tags are removed from the unescaped text, from each "<" to the next ">". In the mark-up
        // row the "<" of "1<2" therefore takes everything up to the end of the bold tag with it,
        // the SW label included, which leaves "HW:1a&b ID:7".
        QTEST(l.server_text(), "server");
        // The modem in the line's head is the one from blank(), not the ID in the text: the rows
        // with ID 0 and 7 expect 1234567 here as well.
        QCOMPARE(l.modem(), 1234567u);
        QVERIFY(l.to_server());
    }

    void reference_found() {
        const station_log_line l = station_texts::reference_found(blank(), "1.1.2.0", "0.0.6.7", 1000001);
        // The reference's version is not highlighted, so with plain versions the view, the
        // server's copy and the trace all read the same.
        QCOMPARE(view_of(l), QString("Эталон найден HW:1.1.2.0 SW:0.0.6.7 ID:1000001"));
        QCOMPARE(l.server_text(), QString("Эталон найден HW:1.1.2.0 SW:0.0.6.7 ID:1000001"));
        QCOMPARE(l.trace_text(), QString("Эталон найден HW:1.1.2.0 SW:0.0.6.7 ID:1000001"));
    }

    // The calibration's form keeps the module's text apart: the view escapes it, the server gets it
    // with its mark-up removed.
    void module_lines_of_the_calibration_data() {
        QTest::addColumn<bool>("state");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("server");
        QTest::newRow("type") << false << "2G"
                              << "SIM800C"
                              << "Тип модуля: <b><font color='red'>2G</font></b> SIM800C"
                              << "Тип модуля: 2G SIM800C";
        QTest::newRow("state") << true << "сконфигурирован"
                               << "online"
                               << "Состояние модуля: <b><font color='red'>сконфигурирован</font></b> online"
                               << "Состояние модуля: сконфигурирован online";
        // An empty module text still leaves the blank that separates it from the name, in both
        // copies.
        QTest::newRow("no text") << false << "неизвестный"
                                 << ""
                                 << "Тип модуля: <b><font color='red'>неизвестный</font></b> "
                                 << "Тип модуля: неизвестный ";
        // The view shows the text as typed. For the server "<R1>" counts as a tag and disappears,
        // so "EC21 <R1>&" becomes "EC21 &".
        QTest::newRow("mark-up in the text")
            << false << "4G"
            << "EC21 <R1>&"
            << "Тип модуля: <b><font color='red'>4G</font></b> EC21 &lt;R1&gt;&amp;"
            << "Тип модуля: 4G EC21 &";
    }
    void module_lines_of_the_calibration() {
        QFETCH(bool, state);
        QFETCH(QString, name);
        QFETCH(QString, text);
        // The flag picks the builder, so the type and state lines share one table of rows.
        const station_log_line l = state ? station_texts::module_state_line(blank(), name, text)
                                         : station_texts::module_type_line(blank(), name, text);
        QTEST(view_of(l), "view");
        QTEST(l.server_text(), "server");
    }

    // The inspection's form is one mark-up text with the module's text escaped in it.
    void module_lines_of_the_inspection_data() {
        QTest::addColumn<bool>("state");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("markup");
        QTest::newRow("type") << false << "2G"
                              << "SIM800C"
                              << "Тип модуля: <b><font color='red'>2G</font></b> SIM800C";
        QTest::newRow("state")
            << true << "в процессе конфигурации"
            << "attach"
            << "Состояние модуля: <b><font color='red'>в процессе конфигурации</font></b> attach";
        QTest::newRow("mark-up in the text")
            << false << "4G"
            << "EC21 <R1>&"
            << "Тип модуля: <b><font color='red'>4G</font></b> EC21 &lt;R1&gt;&amp;";
        // One pass of the placeholders: a "%1" in the module's text stays as it is.
        QTest::newRow("placeholder in the text")
            << true << "сброс"
            << "%1 %2"
            << "Состояние модуля: <b><font color='red'>сброс</font></b> %1 %2";
    }
    void module_lines_of_the_inspection() {
        QFETCH(bool, state);
        QFETCH(QString, name);
        QFETCH(QString, text);
        // These builders return only the mark-up text. It becomes a log line when the caller
        // passes it to markup(), as the next test does.
        const QString m = state ? station_texts::module_state_markup(name, text)
                                : station_texts::module_type_markup(name, text);
        QTEST(m, "markup");
    }

    // Both forms show the same in the view; only the server's copy of a text with mark-up differs.
    void both_module_forms_look_the_same() {
        const QString text = QStringLiteral("EC21 <R1>&");
        const station_log_line calib = station_texts::module_type_line(blank(), "4G", text);
        // The module's text is already escaped when it enters markup(). Removing tags for the
        // server does not touch "&lt;" and "&gt;", so they stay in that copy, whereas the
        // calibration's form drops "<R1>" altogether.
        const station_log_line otc = blank().markup(station_texts::module_type_markup("4G", text));
        QCOMPARE(calib.html(), otc.html());
        QCOMPARE(otc.server_text(), QString("Тип модуля: 4G EC21 &lt;R1&gt;&amp;"));
    }

    void mode_line_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("sim");
        QTest::addColumn<int>("ant");
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("line");
        QTest::newRow("4G, all 0") << "4G" << 0 << 0 << 0
                                   << "Режим модуля: Сим карта - деражтель; Антенна - внутренняя; "
                                      "Аутентификация - PAP";
        QTest::newRow("4G, all 1") << "4G" << 1 << 1 << 1
                                   << "Режим модуля: Сим карта - микросхема; Антенна - внешняя; "
                                      "Аутентификация - CHAP";
        // 0 selects the first wording and any other number the second: SIM 2 reads like 1, and
        // authentication 5 like 1.
        QTest::newRow("4G, other numbers") << "4G" << 2 << 0 << 5
                                           << "Режим модуля: Сим карта - микросхема; Антенна - внутренняя; "
                                              "Аутентификация - CHAP";
        // For 2G only the SIM part is written and it ends with a semicolon. The antenna and
        // authentication numbers are ignored.
        QTest::newRow("2G chip") << "2G" << 1 << 1 << 1 << "Режим модуля: Сим карта - микросхема;";
        QTest::newRow("2G holder") << "2G" << 0 << 1 << 1 << "Режим модуля: Сим карта - деражтель;";
        // Types other than "4G" and "2G" give an empty line, and the comparison is case sensitive,
        // so "4g" is one of them.
        QTest::newRow("NB-IOT") << "NB-IOT" << 1 << 1 << 1 << "";
        QTest::newRow("lower case 4g") << "4g" << 0 << 0 << 0 << "";
        QTest::newRow("none") << "" << 0 << 0 << 0 << "";
    }
    void mode_line() {
        QFETCH(QString, type);
        QFETCH(int, sim);
        QFETCH(int, ant);
        QFETCH(int, auth);
        QTEST(station_texts::module_mode_line(type, sim, ant, auth), "line");
    }

    void apn_check() {
        // The function returns the message to show, or a null string when the APN is acceptable.
        // Null and empty input are both refused.
        QCOMPARE(station_texts::apn_check(QString()),
                 QString("Поле APN настроек модуля должно быть обязательно заполнено."));
        QCOMPARE(station_texts::apn_check(""),
                 QString("Поле APN настроек модуля должно быть обязательно заполнено."));
        QVERIFY(station_texts::apn_check("internet").isNull());
        // A blank is an APN all the same.
        QVERIFY(station_texts::apn_check(" ").isNull());
    }

    void relay_and_serial_number() {
        QCOMPARE(station_texts::relay_test(), QString("Тест реле"));
        QCOMPARE(station_texts::relay_ok(), QString("Реле в норме"));
        QCOMPARE(station_texts::current_with_relay_open('A'),
                 QString("Наличие тока фазы A при отключенном реле"));
        QCOMPARE(station_texts::current_with_relay_open('C'),
                 QString("Наличие тока фазы C при отключенном реле"));
        QCOMPARE(station_texts::no_current_with_relay_closed(),
                 QString("Отсутствие тока фазы A при включенном реле"));
        QCOMPARE(station_texts::serial_mismatch(1234567, 0),
                 QString("Номер модема 1234567 не соответсвует серийному номеру 0"));
        // The largest unsigned and the largest signed 32-bit numbers. Printed as a signed int, the
        // modem number would read -1.
        QCOMPARE(station_texts::serial_mismatch(4294967295u, 2147483647u),
                 QString("Номер модема 4294967295 не соответсвует серийному номеру 2147483647"));
    }
};

// No application object is created, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(tst_station_texts)
#include "tst_station_texts.moc"
