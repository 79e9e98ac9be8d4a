/*
 * Follows a bench description from its JSON text to running meters. The text is parsed into a
 * bench_config, bench_positions::expand rewrites that config in place for a number of positions,
 * and meter_bench::start gives each meter in it a pseudo terminal that the test opens as a serial
 * port. The earlier tests stop at the config and look at the circuit flag, the copied meters and
 * the error texts; the last one runs the whole path and watches how a relay command sent to one
 * port changes the current read on the others. Each test row builds its own config, so the rows
 * can run in any order.
 */
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "sim/meter/bench_file.h"
#include "sim/meter/bench_positions.h"
#include "sim/meter/meter_bench.h"
#include "sim_test_util.h"

// Benches of several positions: the circuit they share and the copies of one position.
class tst_bench_positions : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;

    // For texts that are expected to parse. QVERIFY2 leaves its function with a bare return, which
    // a function returning a bench_config can't hold, so it sits in a lambda of its own. The
    // return ends only the lambda: a parse error marks the test as failed, but the caller still
    // gets the config and goes on.
    static bench_config parsed(const QByteArray& json) {
        bench_config c;
        QString error;
        const bool ok = bench_file::parse(json, &c, &error);
        [&] { QVERIFY2(ok, qPrintable(error)); }();
        return c;
    }

private slots:
    void circuit_key_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("series");
        QTest::addColumn<QString>("error");
        // The keys go in straight after the opening brace, so each row brings its own trailing
        // comma. An empty text leaves a bench with just the meters.
        const auto bench = [](const char* keys) {
            return QByteArray("{") + keys + R"("meters": [{"hardware": 16}]})";
        };
        QTest::newRow("none: isolated") << bench("") << true << false << QString();
        QTest::newRow("series") << bench(R"("circuit": "series",)") << true << true << QString();
        QTest::newRow("isolated") << bench(R"("circuit": "isolated",)") << true << false << QString();
        // The two keys may stand together as long as they say the same; the next row has them
        // disagree, and the whole text is refused.
        QTest::newRow("agrees with series_current")
            << bench(R"("circuit": "series", "series_current": true,)") << true << true << QString();
        QTest::newRow("contradicts series_current")
            << bench(R"("circuit": "isolated", "series_current": true,)") << false << false
            << "circuit: contradicts series_current";
        QTest::newRow("unknown word") << bench(R"("circuit": "parallel",)") << false << false
                                      << R"(circuit: "series" or "isolated" is needed)";
        QTest::newRow("not a text") << bench(R"("circuit": true,)") << false << false
                                    << R"(circuit: "series" or "isolated" is needed)";
        // The key belongs to the bench, so this row can't use the helper. The error names the
        // place with a zero-based index, meters[0].
        QTest::newRow("on a meter") << QByteArray(R"({"meters": [{"hardware": 16, "circuit": "series"}]})")
                                    << false << false << "meters[0].circuit: unknown key";
    }
    void circuit_key() {
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        QFETCH(bool, series);
        QFETCH(QString, error);
        bench_config c;
        QString got;
        QCOMPARE(bench_file::parse(json, &c, &got), ok);
        if (ok) {
            QCOMPARE(c.series_current, series);
        } else {
            // The series column means nothing on a refused row, just as the error column isn't
            // compared on an accepted one.
            QCOMPARE(got, error);
        }
    }

    void copies_of_the_first_position_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<quint32>>("modems");
        QTest::addColumn<QStringList>("links");
        QTest::newRow("one: the file's own")
            << 1 << QStringList{"etalon", "muc"} << QList<quint32>{1000004, 500}
            << QStringList{"/x/etalon", "/x/meter"};
        // Position 1 keeps the name, modem number and link of the file. Position n gets the suffix
        // -n on name and link and the modem number 500 + n - 1, so position 4 is muc-4 with 503.
        QTest::newRow("four") << 4 << QStringList{"etalon", "muc", "muc-2", "muc-3", "muc-4"}
                              << QList<quint32>{1000004, 500, 501, 502, 503}
                              << QStringList{"/x/etalon", "/x/meter", "/x/meter-2", "/x/meter-3",
                                             "/x/meter-4"};
    }
    void copies_of_the_first_position() {
        QFETCH(int, count);
        QFETCH(QStringList, names);
        QFETCH(QList<quint32>, modems);
        QFETCH(QStringList, links);
        // The second meter under calibration is not a pattern: positions are copies of the first.
        bench_config c = parsed(R"({"meters": [
            {"name": "muc", "hardware": "0x34", "modem": 500, "link": "/x/meter", "faults": ["line_noise"]},
            {"name": "etalon", "reference": true, "hardware": "0x31", "modem": 1000004, "link": "/x/etalon"},
            {"name": "other", "hardware": "0x39", "modem": 900}]})");
        QString error;
        // The list is rebuilt, not only extended: the reference comes first although the text has
        // it second, and the 0x39 meter is gone even when the count is 1.
        QVERIFY2(bench_positions::expand(&c, count, &error), qPrintable(error));
        QStringList got_names;
        QList<quint32> got_modems;
        QStringList got_links;
        for (const meter_options& m : c.meters) {
            got_names << m.name;
            got_modems << m.modem;
            got_links << m.link;
            // A position made from the wrong meter would show 0x39 here. The fault on the next
            // line is set for the pattern alone, so it shows that the copies take over the other
            // options too and that the reference stays without them.
            QCOMPARE(m.hardware, m.reference ? 0x31 : 0x34);
            QCOMPARE(m.faults.has(meter_fault::line_noise), !m.reference);
        }
        QCOMPARE(got_names, names);
        QCOMPARE(got_modems, modems);
        QCOMPARE(got_links, links);
    }

    void refused_benches_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("error");
        // A bench that has both a reference and a meter to copy, so in the two rows that use it
        // only the count can be the reason for the refusal. They test the values just outside the
        // range, 0 and 9.
        const QByteArray pair = R"({"meters": [{"reference": true, "hardware": 16, "modem": 1},
                                               {"hardware": 19, "modem": 100}]})";
        QTest::newRow("none") << pair << 0 << "positions: a number from 1 to 8 is needed";
        QTest::newRow("nine") << pair << 9 << "positions: a number from 1 to 8 is needed";
        QTest::newRow("no meter under calibration")
            << QByteArray(R"({"meters": [{"reference": true, "hardware": 16}]})") << 2
            << "positions: the bench has no meter under calibration to copy";
        // Copies of modem 100 would be 100, 101 and 102, and the reference already holds 102. The
        // clash comes at position 3, which is the one the error names.
        QTest::newRow("a copy's modem is the reference's")
            << QByteArray(R"({"meters": [{"reference": true, "hardware": 16, "modem": 102},
                                         {"hardware": 19, "modem": 100}]})")
            << 3 << "positions: position 3 would have the modem number 102, which is taken or out of range";
        // The next number, 2147483648, would still fit the unsigned 32-bit field, but it is past
        // the limit for modem numbers and must be refused, not wrapped.
        QTest::newRow("past the largest modem number")
            << QByteArray(R"({"meters": [{"hardware": 19, "modem": 2147483647}]})") << 2
            << "positions: position 2 would have the modem number 2147483648, which is taken or out of range";
    }
    void refused_benches() {
        QFETCH(QByteArray, json);
        QFETCH(int, count);
        QFETCH(QString, error);
        bench_config c = parsed(json);
        const int before = c.meters.size();
        QString got;
        QVERIFY(!bench_positions::expand(&c, count, &got));
        QCOMPARE(got, error);
        // A refused expansion must not leave a half-built list behind, so the number of meters is
        // the same as before the call.
        QCOMPARE(c.meters.size(), before);
    }

    // Opening the relay of one position: in series the current of every meter and of the reference stops;
    // isolated, only that position's.
    void one_open_relay_data() {
        QTest::addColumn<QString>("circuit");
        QTest::addColumn<QList<double>>("currents");  // reference, then positions 1 to 3
        QTest::newRow("series") << "series" << QList<double>{0.0, 0.0, 0.0, 0.0};
        // The command goes to position 2, which is index 2 because the reference has index 0.
        QTest::newRow("isolated") << "isolated" << QList<double>{5.0, 5.0, 0.0, 5.0};
    }
    void one_open_relay() {
        QFETCH(QString, circuit);
        QFETCH(QList<double>, currents);
        // The raw text ends inside the quotes of the circuit value, and the next piece closes
        // them. With the current error set to 0.0, a position is expected to read the same 5.0 as
        // the reference.
        bench_config c = parsed(R"({"circuit": ")" + circuit.toLatin1() + R"(", "meters": [
            {"name": "etalon", "reference": true, "hardware": "0x10", "modem": 1},
            {"name": "muc", "hardware": "0x10", "modem": 10, "errors": {"i": 0.0}}]})");
        QString error;
        QVERIFY2(bench_positions::expand(&c, 3, &error), qPrintable(error));
        meter_bench bench;
        QVERIFY2(bench.start(c, &error), qPrintable(error));
        QCOMPARE(bench.count(), 4);
        // A QSerialPort can't be copied or moved, so the vector holds pointers.
        std::vector<std::unique_ptr<QSerialPort>> ports;
        for (int i = 0; i < bench.count(); ++i) {
            ports.push_back(std::make_unique<QSerialPort>());
            QVERIFY(sim_test::open_port(*ports.back(), bench.pty_path(i)));
        }
        // The last byte 02 opens the relay and the meter answers with the same bytes. This must
        // come before the readings below.
        QCOMPARE(sim_test::exchange(*ports[2], "ED4060030A031102").toHex().toUpper(),
                 QByteArray("ED4060030A031102"));
        for (int i = 0; i < bench.count(); ++i) {
            bool ok = false;
            const double ia =
                sim_test::measurement(sim_test::exchange(*ports[size_t(i)], "EF0A07"), &ok).value("31.1");
            QVERIFY(ok);
            QCOMPARE(ia, currents[i]);
        }
        // With 01 the relay closes again, and the current must return on all four meters,
        // whichever circuit is used.
        sim_test::exchange(*ports[2], "ED4060030A031101");
        for (int i = 0; i < bench.count(); ++i) {
            bool ok = false;
            QCOMPARE(
                sim_test::measurement(sim_test::exchange(*ports[size_t(i)], "EF0A07"), &ok).value("31.1"),
                5.0);
        }
    }
};

QTEST_GUILESS_MAIN(tst_bench_positions)
#include "tst_bench_positions.moc"
