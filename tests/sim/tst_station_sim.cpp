/*
 * Runs the station_sim executable as a child process and checks it from outside: exit codes, error
 * text, standard output, line timing and the ptys it serves. A test writes a bench file, starts
 * the program and, where it needs a running bench, reads standard output until the ready line
 * before opening a port. The program path is set once in initTestCase, and the bench file has one
 * fixed name that later tests overwrite. Running benches are stopped with terminate, after which
 * one test also checks the exit status and the removal of the links.
 */
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"
#include "sim_test_util.h"

// The built station_sim program, as scripts and the demo run it.
class tst_station_sim : public QObject {
    Q_OBJECT

private:
    // Set in initTestCase, which Qt Test runs before the test functions.
    QString program_;
    QTemporaryDir dir_;

    // Overwrites the same bench.json on each call, so the returned path is good only until the
    // next call. The file object flushes and closes on return, before the caller starts the
    // program. The check sits in a void lambda because QVERIFY contains a plain return; if opening
    // fails, the path is returned all the same.
    QString write_bench(const QByteArray& json) {
        const QString path = dir_.filePath("bench.json");
        QFile f(path);
        [&] { QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate)); }();
        f.write(json);
        return path;
    }

private slots:
    void initTestCase() {
        // If the variable is not set, the path becomes /station_sim and the next check fails with
        // that path in its message. A failure in initTestCase makes Qt Test skip the test
        // functions.
        program_ = qEnvironmentVariable("TARVEL_BIN_DIR") + "/station_sim";
        QVERIFY2(QFileInfo(program_).isExecutable(), qPrintable(program_));
        QVERIFY(dir_.isValid());
    }

    void help_names_the_bench_option() {
        child_process p;
        p.start(program_, {"--help"});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray out = p.readAllStandardOutput();
        QVERIFY(out.contains("--bench"));
        QVERIFY(out.contains("ready"));
    }

    // Exit code 2 stands for a command line with nothing to run, and 1 for an option or a file
    // that was refused. An @ in the arguments is replaced by the path of a valid bench file, so
    // the refusal comes from the option under test.
    void refusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing to run") << QStringList() << 2 << "--bench";
        QTest::newRow("missing bench file")
            << QStringList{"--bench", "/nonexistent.json"} << 1 << "/nonexistent.json";
        QTest::newRow("unknown fault")
            << QStringList{"--bench", "@", "--fault", "m:boom"} << 1 << "unknown fault";
        QTest::newRow("bad key") << QStringList{"--bench", "@", "--unlock-hex", "12"} << 1
                                 << "four hexadecimal";
        QTest::newRow("line rate not a number")
            << QStringList{"--bench", "@", "--line-rate", "fast"} << 1 << "--line-rate needs a rate";
        // 299 is refused while the pacing test runs at 1200, so the lowest accepted rate lies
        // somewhere between the two.
        QTest::newRow("line rate too slow")
            << QStringList{"--bench", "@", "--line-rate", "299"} << 1 << "--line-rate needs a rate";
    }
    void refusals() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        const QString bench = write_bench(R"({"meters": [{"name": "m", "hardware": "0x10"}]})");
        args.replaceInStrings("@", bench);
        child_process p;
        p.start(program_, args);
        // The exit code means something only once the process has finished. A refusal that left
        // the program running would fail here after 10 seconds.
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), code);
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains(message.toUtf8()), err.constData());
    }

    // The command and the whole reply frame each take their line time; generous above, as the reply
    // delay and a loaded machine come on top.
    void a_line_rate_paces_every_exchange_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("identity at 1200") << 1200 << QByteArray("EF06");
        QTest::newRow("measurement set at 9600") << 9600 << QByteArray("EF0A07");
    }
    void a_line_rate_paces_every_exchange() {
        QFETCH(int, baud);
        QFETCH(QByteArray, command);
        const QString link = dir_.filePath(QStringLiteral("links/paced_%1").arg(baud));
        const QString bench = write_bench(
            QStringLiteral(R"({"meters": [{"name": "muc", "hardware": "1.3.4.0", "software": "5.11",
                                          "modem": 1234567, "link": "%1"}]})")
                .arg(link)
                .toUtf8());
        child_process p;
        p.start(program_, {"--bench", bench, "--log_level", "0", "--line-rate", QString::number(baud)});
        QByteArray out;
        // Output can arrive in pieces of any size, so it is collected until the ready line shows
        // up. If the program exits or stays quiet for 10 seconds, its error output becomes the
        // failure message.
        while (!out.contains("ready ")) {
            QVERIFY2(p.waitForReadyRead(10000), p.readAllStandardError().constData());
            out += p.readAllStandardOutput();
        }
        QSerialPort port;
        QVERIFY2(sim_test::open_port(port, link), qPrintable(port.errorString()));
        QByteArray raw;
        QElapsedTimer t;
        // Started after the port is open, so program start-up and port set-up do not count as line
        // time.
        t.start();
        const QByteArray reply = sim_test::exchange(port, command, 5000, &raw);
        const double elapsed = double(t.elapsed());
        QVERIFY(!reply.isEmpty());
        // Counts framed bytes in both directions, as the framing takes line time too: the encoded
        // command plus the raw bytes of the reply.
        const int line_bytes = int(VUDODIV5_to_HDLC(QByteArray::fromHex(command)).size() + raw.size());
        // A byte takes 10 bits on the line, with its start and stop bits. At 1200 baud that is
        // 8.33 ms a byte, so 24 bytes need 200 ms; at 9600 baud it is 1.04 ms a byte.
        const double line_ms = line_bytes * 10.0 * 1000.0 / baud;
        // The timer counts whole milliseconds, so the lower bound gets 2 ms of slack.
        QVERIFY2(elapsed >= line_ms - 2,
                 qPrintable(QStringLiteral("%1 ms for %2 ms of line").arg(elapsed).arg(line_ms)));
        QVERIFY2(elapsed <= line_ms + 1500,
                 qPrintable(QStringLiteral("%1 ms for %2 ms of line").arg(elapsed).arg(line_ms)));
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
    }

    void runs_a_bench_until_terminated() {
        const QString etalon_link = dir_.filePath("links/etalon");
        const QString meter_link = dir_.filePath("links/meter");
        const QString bench = write_bench(QStringLiteral(R"({"meters": [
            {"name": "etalon", "reference": true, "hardware": "0x11", "modem": 1000001, "link": "%1"},
            {"name": "muc", "hardware": "1.3.4.0", "software": "5.11", "modem": 1234567, "link": "%2"}]})")
                                              .arg(etalon_link, meter_link)
                                              .toUtf8());
        child_process p;
        // Keeps standard error out of the text parsed below, where the answer of the console is
        // compared whole.
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(program_, {"--bench", bench, "--log_level", "0", "--console"});
        QVERIFY(p.waitForStarted(5000));
        QStringList meters;
        QByteArray out;
        while (!out.contains("ready ")) {
            QVERIFY2(p.waitForReadyRead(10000), p.readAllStandardError().constData());
            out += p.readAllStandardOutput();
        }
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("meter ")) {
                meters << QString::fromUtf8(line);
            }
        }
        // The number after ready is the count of meters being served.
        QVERIFY(out.contains("ready 2\n"));
        QCOMPARE(meters.size(), 2);

        struct expect {
            QString name;
            QString modem;
            QString link;
            QByteArray identity;
        };
        const expect expected[] = {{"etalon", "1000001", etalon_link, "EE0011200067000F4241"},
                                   {"muc", "1234567", meter_link, "EE001340005B0012D687"}};
        for (int i = 0; i < 2; ++i) {
            const QStringList f = meters[i].split(' ');
            QCOMPARE(f.size(), 5);
            QCOMPARE(f[1], expected[i].name);
            QCOMPARE(f[2], expected[i].modem);
            QVERIFY(f[3].startsWith("/dev/pts/"));
            QCOMPARE(f[4], expected[i].link);
            QCOMPARE(QFileInfo(f[4]).symLinkTarget(), f[3]);
            // The pty and its link must lead to the same meter. The port is local to the loop
            // body, so the first path is closed before the second is opened.
            for (const QString& path : {f[3], f[4]}) {
                QSerialPort port;
                QVERIFY2(sim_test::open_port(port, path), qPrintable(port.errorString()));
                QCOMPARE(sim_test::exchange(port, "EF06").toHex().toUpper(), expected[i].identity);
                bool ok = false;
                const QByteArray reply = sim_test::exchange(port, "EF0A07");
                const auto values = sim_test::measurement(reply, &ok);
                QVERIFY(ok);
                QCOMPARE(values.size(), 8);  // single-phase with a second current
                // A range is checked, since a meter that is not a reference has a sensor error by
                // default.
                QVERIFY(values.value("32.0") > 220.0 && values.value("32.0") < 240.0);
            }
        }

        // A seal event from the console reaches archive 4.
        p.write("event muc 3\n");
        QByteArray answer;
        while (!answer.contains('\n')) {
            QVERIFY(p.waitForReadyRead(10000));
            answer += p.readAllStandardOutput();
        }
        QCOMPARE(answer, QByteArray("ok event muc 3\n"));
        QSerialPort port;
        QVERIFY(sim_test::open_port(port, meter_link));
        // Only the first four bytes are compared, as the times after them depend on the clock. The
        // 01 holds the archive head after one event, and 04 is the archive number.
        QCOMPARE(sim_test::exchange(port, "EF10040000").toHex().toUpper().mid(0, 8), QByteArray("4F000104"));
        port.close();

        p.terminate();  // SIGTERM
        QVERIFY(p.waitForFinished(10000));
        // A process ended by an unhandled SIGTERM would be reported as a crash, so a normal exit
        // with code 0 shows that the program caught the signal and shut down by itself.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(!QFileInfo(etalon_link).isSymLink());
        QVERIFY(!QFileInfo(meter_link).isSymLink());
    }
};

QTEST_GUILESS_MAIN(tst_station_sim)
#include "tst_station_sim.moc"
