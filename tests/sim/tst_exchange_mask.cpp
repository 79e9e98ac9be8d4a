/*
 * Sends commands that carry secrets to a one-meter bench, collects what is logged meanwhile and
 * searches it for the secrets, both as plain text and as hex. A command gets to the meter either
 * through its serial port or as a downlink, and the log level decides which of these leaves a
 * line. The message handler, the captured pointer and debug_level are global, so they are set just
 * around the exchange and put back afterwards. A second test gives texts straight to
 * exchange_mask::text and compares the masked result.
 */
#include <QSerialPort>
#include <QTest>

#include "logging/trace.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/exchange_mask.h"
#include "sim/meter/meter_bench.h"
#include "sim_test_util.h"

// The bench's trace holds what a station's trace holds of a meter exchange: no APN, login or password
// of the module settings and no reboot or unlock key, at any log level.
namespace {

// A Qt message handler is a plain function without state of its own, so it finds its list here.
// The list is a local of the running test; null means that messages are dropped.
QStringList* captured = nullptr;

void capture(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (captured) {
        captured->append(text);
    }
}

// Upper case, used both to build the commands and to search the log for their contents.
QByteArray hex_of(const char* text) {
    return QByteArray(text).toHex().toUpper();
}

// The module settings of one module type, as the stations build them.
QByteArray settings_command(const QByteArray& type) {
    const QByteArray apn = hex_of("tarvel.apn");
    const QByteArray login = hex_of("operator7");
    const QByteArray password = hex_of("Pa55w0rd!");
    // The order differs by type: 02 has the login before the password, the other types the
    // password before the login, with different separators. The blanks between the parts are left
    // in the command text.
    if (type == "02") {
        return "EF460222" + apn + " 222C22" + login + " 222C22" + password + " 2200";
    }
    return "EF46" + type + "22" + apn + " 220A22" + password + " 222C22" + login + " 220A00";
}

}  // namespace

class tst_exchange_mask : public QObject {
    Q_OBJECT

private slots:
    // Runs after every row, also when a failed check has left the test early. Without it the
    // handler would go on writing to a list that no longer exists.
    void cleanup() {
        qInstallMessageHandler(nullptr);
        captured = nullptr;
        debug_level = 2;
    }

    void bench_trace_holds_no_secret_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("downlink");
        QTest::addColumn<QByteArray>("shown");  // what the trace shows of the command; empty: no line

        const QByteArray set_2g = settings_command("02");
        const QByteArray set_4g = settings_command("05");
        const QByteArray set_nb = settings_command("07");
        for (int level : {2, 5, 6}) {
            // Used only as a flag: empty below level 5, where an exchange on the port is expected
            // to leave no line.
            const QByteArray each = level >= 5 ? QByteArray("x") : QByteArray();
            const QByteArray tag = "level " + QByteArray::number(level) + ": ";
            QTest::newRow(tag + "2G settings")
                << level << set_2g << false << (each.isEmpty() ? each : "EF4602");
            QTest::newRow(tag + "4G settings")
                << level << set_4g << false << (each.isEmpty() ? each : "EF4605");
            QTest::newRow(tag + "NB-IoT settings")
                << level << set_nb << false << (each.isEmpty() ? each : "EF4607");
            QTest::newRow(tag + "unlock with the meter's key")
                << level << QByteArray("EF85A5C3") << false << (each.isEmpty() ? each : "EF85");
            // One digit off the key that the meter is given below. A key that doesn't match must
            // stay out of the trace as well.
            QTest::newRow(tag + "unlock with another key")
                << level << QByteArray("EF85A5C4") << false << (each.isEmpty() ? each : "EF85");
            QTest::newRow(tag + "reboot with the meter's key")
                << level << QByteArray("EF825AB4") << false << (each.isEmpty() ? each : "EF82");
            // Downlinks are expected in the trace at each of the three levels, so shown doesn't
            // depend on the flag.
            QTest::newRow(tag + "settings as a downlink") << level << set_4g << true << QByteArray("EF4605");
            QTest::newRow(tag + "reboot key as a downlink")
                << level << QByteArray("EF825AB4") << true << QByteArray("EF82");
        }
    }

    void bench_trace_holds_no_secret() {
        QFETCH(int, level);
        QFETCH(QByteArray, command);
        QFETCH(bool, downlink);
        QFETCH(QByteArray, shown);

        bench_config c;
        QString error;
        QVERIFY2(bench_file::parse(R"({"meters": [{"hardware": "0x13", "modem": 501, "unlock_hex": "A5C3",
                                                     "reboot_hex": "5AB4"}]})",
                                   &c, &error),
                 qPrintable(error));
        meter_bench bench;
        QVERIFY2(bench.start(c, &error), qPrintable(error));
        QSerialPort port;
        QVERIFY(sim_test::open_port(port, bench.pty_path(0)));

        // Capture starts after the bench is running and the port is open, so the list holds the
        // exchange and not the start.
        QStringList lines;
        captured = &lines;
        qInstallMessageHandler(capture);
        debug_level = level;
        if (downlink) {
            // 501 is the modem number from the config above; a downlink is addressed by it, not by
            // a port.
            QVERIFY(bench.deliver_downlink(501, command, 1));
        } else {
            sim_test::exchange(port, command, 500);
        }
        debug_level = 2;
        qInstallMessageHandler(nullptr);
        captured = nullptr;

        const QString log = lines.join(QLatin1Char('\n'));
        for (const char* secret : {"tarvel.apn", "operator7", "Pa55w0rd!"}) {
            QVERIFY2(!log.contains(QString::fromLatin1(hex_of(secret))), qPrintable(log));
            QVERIFY2(!log.contains(QLatin1String(secret)), qPrintable(log));
        }
        for (const char* key : {"A5C3", "A5C4", "5AB4"}) {
            QVERIFY2(!log.contains(QLatin1String(key), Qt::CaseInsensitive), qPrintable(log));
        }
        if (!shown.isEmpty()) {
            // The secret checks alone would pass on an empty log. The quotes on both sides show
            // that the traced text ends right after the command head.
            QVERIFY2(log.contains('"' + QString::fromLatin1(shown) + '"'), qPrintable(log));
        }
    }

    // Bodies the stand-in traces may hold command texts (downlinks, settings presets).
    void text_masks_command_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("traced");

        // Three bytes stay, the command and the module type. The mask stops at the closing quote,
        // so the body around it is kept.
        QTest::newRow("2G settings in a body") << R"({"payload":"EF46022261 222C2262 222C2263 2200"})"
                                               << R"({"payload":"EF4602…"})";
        // The kept part comes out in upper case and without blanks, whatever the input looked
        // like.
        QTest::newRow("lower case, blanks between bytes") << "ef 46 05 22 61 22"
                                                          << "EF4605…";
        // For these two commands only two bytes stay, because the key follows directly. Each
        // command in a text is masked on its own.
        QTest::newRow("unlock and reboot in a preset")
            << R"([{"req_hex":"EF85A5C3"},{"req_hex":"EF82 5AB4"}])"
            << R"([{"req_hex":"EF85…"},{"req_hex":"EF82…"}])";
        QTest::newRow("a type query carries nothing") << "EF46 and EF4602"
                                                      << "EF46 and EF4602";
        // EF8300 lies between the two key commands in number but keeps its argument.
        QTest::newRow("other commands stay") << "EF06 EF0A07 EF8300"
                                             << "EF06 EF0A07 EF8300";
    }

    void text_masks_command_texts() {
        QFETCH(QString, text);
        QFETCH(QString, traced);
        QCOMPARE(exchange_mask::text(text), traced);
    }
};

QTEST_GUILESS_MAIN(tst_exchange_mask)
#include "tst_exchange_mask.moc"
