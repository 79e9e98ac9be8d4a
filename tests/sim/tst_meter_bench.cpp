/*
 * Starts a meter_bench from inline JSON, opens the ptys it creates as serial ports and compares
 * the decoded replies with expected hex. A JSON list of meters becomes a bench_config through
 * bench_file, a test may then change that config, and start turns it into running ptys and
 * optional symbolic links. The cases cover framed exchanges, line faults, the radio interface, a
 * shared current circuit, console commands, and the clean-up of links and unread data. The tests
 * share one temporary directory and otherwise build a bench of their own.
 */
#include <QFileInfo>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "sim/cli/bench_console.h"
#include "sim/meter/bench_family.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/meter_bench.h"
#include "sim_test_util.h"

// The bench over real ptys, spoken to with the frame codec through a serial port as a station does.
class tst_meter_bench : public QObject {
    Q_OBJECT

private:
    // Shared by the tests of this class, so each one that puts something here uses its own name
    // ("a/etalon", "plain"). QTemporaryDir removes the directory when the test object is
    // destroyed.
    QTemporaryDir dir_;

    // Wraps the meter list in the top-level object and runs it through the bench file parser, so
    // tests depend on the same defaults as a bench file. QVERIFY2 contains a plain return, which
    // does not compile in a function that returns a value, hence the void lambda. A parse failure
    // is recorded, but the function still goes on and returns c.
    bench_config config(const QByteArray& meters_json) {
        bench_config c;
        QString error;
        const QByteArray json = "{\"meters\": " + meters_json + "}";
        const bool ok = bench_file::parse(json, &c, &error);
        [&] { QVERIFY2(ok, qPrintable(error)); }();
        return c;
    }

private slots:
    void identity_and_measurement_on_the_pty() {
        meter_bench bench;
        QString error;
        // The subdirectory "a" is not created here, so start has to make the missing parent of a
        // link itself.
        const QString link = dir_.filePath("a/etalon");
        bench_config c =
            config(R"([{"name": "etalon", "reference": true, "hardware": "0x10", "modem": 1000001},
                                    {"name": "muc", "hardware": "0x31", "revision": "0x30", "modem": 1234567}])");
        // The link is set after parsing because the temporary path is known only at run time.
        c.meters[0].link = link;
        QVERIFY2(bench.start(c, &error), qPrintable(error));
        QCOMPARE(bench.count(), 2);
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFileInfo(link).symLinkTarget(), bench.pty_path(0));
        // The line format is meter NAME MODEM PTY LINK, separated by spaces. A meter without a
        // link ends in a dash, as the second one does.
        QCOMPARE(bench.meter_lines().first(),
                 QString("meter etalon 1000001 %1 %2").arg(bench.pty_path(0), link));
        QVERIFY(bench.meter_lines().last().endsWith(" -"));

        QSerialPort etalon;
        QSerialPort muc;
        QVERIFY(sim_test::open_port(etalon, link));
        QVERIFY(sim_test::open_port(muc, bench.pty_path(1)));
        // The reply is EE00, hardware 10, revision 20 (the default, as the JSON gives none),
        // software 0067 and the modem number in big-endian order: 000F4241 is 1000001.
        QCOMPARE(sim_test::exchange(etalon, "EF06").toHex().toUpper(), QByteArray("EE0010200067000F4241"));
        QCOMPARE(sim_test::exchange(muc, "EF06").toHex().toUpper(), QByteArray("EE00313000670012D687"));
        bool ok = false;
        const auto ref = sim_test::measurement(sim_test::exchange(etalon, "EF0A07"), &ok);
        QVERIFY(ok);
        QCOMPARE(ref.value("32.0"), 230.0);
        QCOMPARE(ref.value("31.1"), 5.0);
        const auto three = sim_test::measurement(sim_test::exchange(muc, "EF0A07"), &ok);
        QVERIFY(ok);
        QCOMPARE(three.size(), 16);
        QVERIFY(three.value("72.0") > 230.0);  // the default sensor error of a meter under calibration

        // Two commands in one write: both are answered, in order.
        muc.write(VUDODIV5_to_HDLC(QByteArray::fromHex("EF06")) +
                  VUDODIV5_to_HDLC(QByteArray::fromHex("EF17")));
        // Keeps the decoder's state between reads, because a frame may arrive split over several
        // of them.
        type_slip_buf rx;
        QList<QByteArray> got;
        // The lambda is run again until two frames are in or 3 seconds pass. One read can hold
        // both frames, so after the first decode the inner loop feeds empty input to draw out what
        // is still buffered, until the decoder returns nothing.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     muc.waitForReadyRead(0);
                                     QByteArray m = HDLC_to_VUDODIV5(&rx, muc.readAll());
                                     while (!m.isEmpty()) {
                                         got.append(m);
                                         m = HDLC_to_VUDODIV5(&rx, QByteArray());
                                     }
                                     return got.size() >= 2;
                                 }()),
                                 3000);
        // The wait above ends at two or more frames, so the exact count is checked separately to
        // catch a surplus reply.
        QCOMPARE(got.size(), 2);
        QCOMPARE(quint8(got[0][0]), quint8(0xEE));
        QCOMPARE(got[1].toHex().toUpper(), QByteArray("EF17000000000000"));

        bench.stop();
        // exists() follows a symbolic link and is false for a dangling one, so isSymLink() is
        // needed as well to prove that the link itself is gone.
        QVERIFY(!QFileInfo(link).exists() && !QFileInfo(link).isSymLink());
    }

    // The answered column has one character for each command sent, 1 for a reply and 0 for none.
    // The pattern 010 means that the first and third replies are corrupted and the second one
    // comes through intact.
    void line_faults_on_the_pty_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("answered");  // per EF06 sent
        QTest::newRow("line noise") << "line_noise"
                                    << "111";
        QTest::newRow("corrupted frames") << "corrupted_frames"
                                          << "010";
        QTest::newRow("no answer") << "no_answer"
                                   << "000";
    }
    void line_faults_on_the_pty() {
        QFETCH(QString, fault);
        QFETCH(QString, answered);
        meter_bench bench;
        QString error;
        // The raw string stops right after the opening quote of the fault name, and the last
        // literal closes the quote, the list and the objects.
        QVERIFY2(bench.start(config(QByteArray(R"([{"hardware": "0x13", "modem": 77, "faults": [")") +
                                    fault.toLatin1() + "\"]}]"),
                             &error),
                 qPrintable(error));
        QSerialPort port;
        QVERIFY(sim_test::open_port(port, bench.pty_path(0)));
        // Created before the first command so that its count can be compared with the number of
        // commands sent.
        QSignalSpy exchanges(&bench, &meter_bench::signal_exchange);
        for (int i = 0; i < answered.size(); ++i) {
            QByteArray raw;
            // Where no reply is due the time limit is shorter, as that wait is expected to run
            // out. The raw bytes are kept too, to tell a damaged frame from silence.
            const QByteArray reply = sim_test::exchange(port, "EF06", answered[i] == '1' ? 3000 : 1000, &raw);
            if (answered[i] == '1') {
                QCOMPARE(reply.toHex().toUpper(), QByteArray("EE00134000670000004D"));
                if (fault == "line_noise") {
                    // The decoded reply has 10 bytes, so more than 16 must have come over the
                    // line: noise arrived with the frame and the decoder still found the reply.
                    QVERIFY(raw.size() > reply.size() + 6);
                }
            } else {
                QVERIFY(reply.isEmpty());
                // A corrupted frame still arrives; a meter that does not answer sends nothing.
                QCOMPARE(raw.isEmpty(), fault == "no_answer");
            }
        }
        QCOMPARE(exchanges.size(), answered.size());  // every command reached the meter
    }

    void bench_link_reaches_the_meters() {
        meter_bench bench;
        QString error;
        QVERIFY2(bench.start(config(R"([{"hardware": "0x13", "modem": 501, "software": "6.02"},
                                         {"hardware": "0x13", "modem": 502, "faults": ["no_downlink"]}])"),
                             &error),
                 qPrintable(error));
        // The bench is used through its bench_link interface, by modem number and without a serial
        // port.
        bench_link& link = bench;
        // An unknown modem number is reported by false and by an empty list, not by an error text.
        QVERIFY(!link.deliver_downlink(999, "EF413C007900", 7));
        QVERIFY(link.base_station_data(999).isEmpty());
        QVERIFY(link.deliver_downlink(501, "EF413C007900", 7));
        QVERIFY(link.deliver_downlink(502, "EF413C007900", 7));  // known, though the radio loses it
        QSerialPort first;
        QSerialPort second;
        QVERIFY(sim_test::open_port(first, bench.pty_path(0)));
        QVERIFY(sim_test::open_port(second, bench.pty_path(1)));
        QCOMPARE(sim_test::exchange(first, "EF41").toHex().toUpper(), QByteArray("EF413C007900"));
        // The bare command comes back when the meter holds no radio payload, which shows that the
        // second meter did not get the downlink although delivery returned true.
        QCOMPARE(sim_test::exchange(second, "EF41").toHex().toUpper(), QByteArray("EF41"));
        const QVariantList records = link.base_station_data(501);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().toMap().value("bs_id").toLongLong(), 7LL);
        // The bench dates the last heartbeat 30 seconds before the time of asking. Both times are
        // cut to whole seconds, so a second may turn over in between, and 29 to 31 are accepted.
        const qint64 age =
            meter_bench::now_ms() / 1000 - records.first().toMap().value("last_hb_ts").toLongLong();
        QVERIFY(age >= 29 && age <= 31);
    }

    void series_relay_cuts_every_meter() {
        meter_bench bench;
        QString error;
        bench_config c = config(R"([{"hardware": "0x10", "reference": true, "modem": 1},
                                    {"hardware": "0x10", "reference": true, "modem": 2}])");
        // Puts the meters in one current circuit, so an open relay in one of them stops the
        // current in the other.
        c.series_current = true;
        QVERIFY2(bench.start(c, &error), qPrintable(error));
        QSerialPort a;
        QSerialPort b;
        QVERIFY(sim_test::open_port(a, bench.pty_path(0)));
        QVERIFY(sim_test::open_port(b, bench.pty_path(1)));
        // Meter b opens its relay, with 02 as the last byte, and meter a is then read. Meter a got
        // no relay command, so its 0.0 can come only from the shared circuit. Closing b again with
        // 01 brings back the 5 A.
        QCOMPARE(sim_test::exchange(b, "ED4060030A031102").toHex().toUpper(), QByteArray("ED4060030A031102"));
        bool ok = false;
        QCOMPARE(sim_test::measurement(sim_test::exchange(a, "EF0A07"), &ok).value("31.1"), 0.0);
        QVERIFY(ok);
        sim_test::exchange(b, "ED4060030A031101");
        QCOMPARE(sim_test::measurement(sim_test::exchange(a, "EF0A07"), &ok).value("31.1"), 5.0);
    }

    // An ordinary file at the link path must make start fail. Afterwards the bench holds no meters
    // and the file is still there, so start must not delete or replace what it did not create.
    void a_link_over_a_file_is_refused() {
        const QString path = dir_.filePath("plain");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        meter_bench bench;
        bench_config c = config(R"([{"hardware": "0x10"}])");
        c.meters[0].link = path;
        QString error;
        QVERIFY(!bench.start(c, &error));
        QVERIFY2(error.contains("not a symbolic link"), qPrintable(error));
        QCOMPARE(bench.count(), 0);
        QVERIFY(QFileInfo(path).isFile());
    }

    void preparation_as_the_calibration_station_does() {
        meter_bench bench;
        QString error;
        QVERIFY2(bench.start(
                     config(R"([{"hardware": "0x19", "revision": "0x31", "modem": 88, "restart_ms": 300}])"),
                     &error),
                 qPrintable(error));
        QSerialPort port;
        QVERIFY(sim_test::open_port(port, bench.pty_path(0)));
        // Revision 0x3x: reboot first; the meter is silent while it restarts.
        port.write(VUDODIV5_to_HDLC(QByteArray::fromHex("EF825AA5")));
        // The 150 ms limit lies inside the 300 ms restart, so silence is the expected result. The
        // wait that follows covers a whole restart by itself.
        QVERIFY(sim_test::exchange(port, "ED4060030A04", 150).isEmpty());
        QTest::qWait(300);
        // Each row pairs a read command with the reply wanted. Since the meter echoes a setting
        // when it is written, the wanted reply also serves as the write command.
        const struct {
            const char* read;
            const char* want;
        } settings[] = {{"ED4060030A04", "ED4060030A041107"},
                        {"ED4060030A03", "ED4060030A031101"},
                        {"EF17", "EF17018150C3E803"},
                        {"EF12", "EF12FD04"}};
        for (const auto& s : settings) {
            // A setting is written only if it reads differently. The read after it is what proves
            // that the value was stored, because the reply to the write is just an echo.
            if (sim_test::exchange(port, s.read).toHex().toUpper() != QByteArray(s.want)) {
                QCOMPARE(sim_test::exchange(port, s.want).toHex().toUpper(), QByteArray(s.want));
            }
            QCOMPARE(sim_test::exchange(port, s.read).toHex().toUpper(), QByteArray(s.want));
        }
        // No record was written in this test, so the meter must still return the factory one. The
        // default record is a complete frame that includes the EF09 header.
        QCOMPARE(sim_test::exchange(port, "EF09"), bench_family::default_record("single_phase_1"));
    }

    // The answer column is compared as a prefix, which lets the help row leave out the list of
    // commands that follows.
    void console_commands_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("answer");
        QTest::newRow("event") << "event muc 3"
                               << "ok event muc 3";
        // The meter may be addressed by modem number; the answer then gives its name.
        QTest::newRow("event by modem") << "event 41 131"
                                        << "ok event muc 131";
        QTest::newRow("fault on") << "fault muc relay_stuck on"
                                  << "ok fault muc relay_stuck on";
        // A hexadecimal value is accepted and answered in decimal, 0x10 as 16.
        QTest::newRow("telesignal") << "telesignal muc 1 0x10"
                                    << "ok telesignal muc 1 16";
        QTest::newRow("load") << "load current 4.5"
                              << "ok load current 4.5";
        QTest::newRow("unknown meter") << "event nobody 3"
                                       << "error: no meter nobody";
        QTest::newRow("unknown fault") << "fault muc boom on"
                                       << "error: fault NAME on|off needed";
        QTest::newRow("event code too big") << "event muc 300"
                                            << "error: event code 0..255 needed";
        QTest::newRow("bad load value") << "load current much"
                                        << "error: not a number: much";
        QTest::newRow("unknown command") << "jump muc 3"
                                         << "error: unknown command";
        QTest::newRow("help") << "help"
                              << "ok commands:";
    }
    void console_commands() {
        QFETCH(QString, line);
        QFETCH(QString, answer);
        meter_bench bench;
        QString error;
        QVERIFY2(bench.start(config(R"([{"name": "muc", "hardware": "0x39", "modem": 41}])"), &error),
                 qPrintable(error));
        // The console is called directly with one line of text, so neither a pty nor standard
        // input takes part here.
        bench_console console(&bench);
        const QString got = console.run(line);
        QVERIFY2(got.startsWith(answer), qPrintable(got));
        virtual_meter* m = bench.find("muc");
        const qint64 now = meter_bench::now_ms();
        // A refused command must leave the bench as it was: no fault set and the load still at 5
        // A. The rows for the event by modem and for help match no branch below, so for them only
        // the answer is checked.
        if (!answer.startsWith("ok")) {
            QVERIFY(!m->faults().any());
            QCOMPARE(bench.load().phases[0].current, 5.0);
        } else if (line == "event muc 3") {
            // Byte 3 of the EF0F04 reply is the low byte of the number of events. Event 3 also
            // sets bit 0 of telesignal 0.
            QCOMPARE(quint8(m->handle(QByteArray::fromHex("EF0F04"), now)[3]), quint8(1));
            QCOMPARE(m->telesignal(0), 1u);
        } else if (line.startsWith("fault")) {
            QVERIFY(m->faults().has(meter_fault::relay_stuck));
        } else if (line.startsWith("telesignal")) {
            QCOMPARE(m->telesignal(1), 16u);
        } else if (line.startsWith("load")) {
            // Phase index 2 is read to show that a load command without a phase reaches beyond the
            // first one.
            QCOMPARE(bench.load().phases[2].current, 4.5);
        }
    }

    void unread_replies_are_dropped_when_the_port_is_closed() {
        meter_bench bench;
        QString error;
        QVERIFY2(bench.start(config(R"([{"hardware": "0x10", "modem": 3}])"), &error), qPrintable(error));
        {
            QSerialPort port;
            QVERIFY(sim_test::open_port(port, bench.pty_path(0)));
            port.write(VUDODIV5_to_HDLC(QByteArray::fromHex("EF0A07")));
            port.waitForBytesWritten(1000);
            QSignalSpy spy(&bench, &meter_bench::signal_exchange);
            // Runs the event loop until the bench reports that the command was handled. The port
            // is then closed with the reply unread.
            QVERIFY(spy.wait(2000));
        }  // closed before the reply arrives
        // Leaves time for the old reply to be written to the closed line. If the bench kept it,
        // the next exchange would receive a measurement set in place of the identity.
        QTest::qWait(2000);
        QSerialPort again;
        QVERIFY(sim_test::open_port(again, bench.pty_path(0)));
        QCOMPARE(sim_test::exchange(again, "EF06").toHex().toUpper(),
                 QByteArray("EE0010200067") + "00000003");
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The .moc include after it
// is required because a Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(tst_meter_bench)
#include "tst_meter_bench.moc"
