/*
 * Runs the simulator as a separate process with faulty, conflicting and help arguments, and checks
 * the exit code, both output streams and the links left on disk. One folder, filled once before
 * the tests, holds a good bench, a cut-off one and a plain text file. The table-driven test puts
 * each row through the same set of checks. The link test works in its own folder, because it needs
 * simulators that stay up while another one starts beside them.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "demo_copies.h"
#include "sim_process.h"

// station_sim refusing to start: exit code 2 for a usage error, 1 for something that cannot be
// opened or read, a reason on standard error, no "ready" line, nothing left behind.
class tst_sim_cli_usage : public QObject {
    Q_OBJECT

private:
    // Removed with its contents when the test object goes. Rows share it, so a link that one
    // refusal leaves behind would also show up in the rows after it.
    QTemporaryDir dir_;
    // Full path of plain.txt, as write() returned it. refusals() reads the file again after each
    // row to see that its text is unchanged.
    QString plain_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY(!demo_copies::write(dir_.path(), "bench.json", demo_copies::bench(dir_.path())).isEmpty());
        QVERIFY(!demo_copies::write(dir_.path(), "broken.json", QByteArray("{\"meters\": [")).isEmpty());
        plain_ = demo_copies::write(dir_.path(), "plain.txt", QByteArray("not a link\n"));
        QVERIFY(!plain_.isEmpty());
    }

    // Each row gives the arguments, the expected exit code and a piece of text that standard error
    // must contain. "@/" marks the temporary folder, whose path differs on each run; refusals()
    // puts the real path in.
    void refusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no options") << QStringList() << 2 << "nothing to run";
        QTest::newRow("unknown option")
            << QStringList{"--bench", "@/bench.json", "--bogus"} << 2 << "Unknown option 'bogus'";
        QTest::newRow("option without its value") << QStringList{"--bench"} << 2 << "Missing value";
        // A value that cannot be used, as a port out of range: 1.
        QTest::newRow("log level out of range")
            << QStringList{"--bench", "@/bench.json", "--log_level", "9"} << 1 << "--log_level";
        // A meter name alone starts nothing, so the reason is the same as with no options.
        QTest::newRow("dlms alone") << QStringList{"--dlms", "meter"} << 2 << "nothing to run";
        // With --server there is something to run, so the refusal is now about the missing bench.
        // The options contradict each other whatever the files hold, hence 2.
        QTest::newRow("dlms without bench")
            << QStringList{"--server", "--data", "@/standin", "--dlms", "meter"} << 2
            << "--dlms needs --bench";
        // The command line is well formed; the name can only be judged against the meters in the
        // bench file, hence 1.
        QTest::newRow("dlms meter not on the bench")
            << QStringList{"--bench", "@/bench.json", "--dlms", "nosuchmeter"} << 1
            << "no bench meter named nosuchmeter";
        // The first link has a free path under links/ and the second meets a plain file. This row
        // puts the clean-up checks in refusals() to work: links/dlms must not remain, and
        // plain.txt must keep its text.
        QTest::newRow("dlms link on a plain file")
            << QStringList{"--bench", "@/bench.json",      "--dlms", "meter=@/links/dlms",
                           "--dlms",  "etalon=@/plain.txt"}
            << 1 << "plain.txt exists and is not a symbolic link";
        QTest::newRow("dlms password file missing")
            << QStringList{"--bench", "@/bench.json", "--dlms", "meter", "--dlms-password-file", "@/none.txt"}
            << 1 << "cannot read the DLMS password file";
        // A number outside 1 to 8 and a word that is no number get different texts, so this row
        // and the next one check them apart.
        QTest::newRow("positions out of range") << QStringList{"--bench", "@/bench.json", "--positions", "9"}
                                                << 1 << "--positions: a number from 1 to 8 is needed";
        QTest::newRow("positions not a number")
            << QStringList{"--bench", "@/bench.json", "--positions", "four"} << 1
            << "--positions needs a number from 1 to 8";
        QTest::newRow("circuit unknown") << QStringList{"--bench", "@/bench.json", "--circuit", "parallel"}
                                         << 1 << "--circuit needs series or isolated";
        // --positions 2 is a valid value by itself, but it gives a bench without a meter-3, so the
        // fault has nowhere to go.
        QTest::newRow("fault on a position the bench does not have")
            << QStringList{"--bench", "@/bench.json", "--positions", "2", "--fault", "meter-3:no_answer"} << 1
            << "no meter meter-3 on the bench";
        QTest::newRow("bench file missing") << QStringList{"--bench", "@/none.json"} << 1 << "none.json";
        QTest::newRow("bench file does not parse")
            << QStringList{"--bench", "@/broken.json"} << 1 << "broken.json: not JSON";
        // 70000 is above 65535, the largest TCP port number.
        QTest::newRow("stand-in port out of range")
            << QStringList{"--bench", "@/bench.json", "--server", "--data", "@/standin", "--port", "70000"}
            << 1 << "--port";
        QTest::newRow("stand-in seed does not parse")
            << QStringList{"--bench",   "@/bench.json", "--server",     "--data",
                           "@/standin", "--seed",       "@/broken.json"}
            << 1 << "broken.json";
    }
    void refusals() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, reason);
        // Replaces the mark anywhere in an argument, so "meter=@/links/dlms" gets the folder too,
        // although it does not begin with the mark.
        args.replaceInStrings("@/", dir_.path() + "/");
        const sim_process::result r = sim_process::run(args, dir_.path());
        // Checked before the code, which means nothing when the process hung or was killed.
        QVERIFY2(r.finished && r.normal_exit, r.err.constData());
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(reason.toUtf8()), r.err.constData());
        QVERIFY2(!r.out.contains("ready"), r.out.constData());
        // Links that were made before the refusal are gone again; other files stay untouched.
        const QStringList left =
            QDir(dir_.filePath("links")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        // A missing links folder also gives an empty list, so rows that make no links pass.
        // QDir::System matters above: without it a link whose pseudo-terminal is gone would not be
        // listed, and a leftover would go unseen.
        QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
        QFile plain(plain_);
        QVERIFY(plain.open(QIODevice::ReadOnly));
        QCOMPARE(plain.readAll(), QByteArray("not a link\n"));
    }

    // A second simulator on the same bench refuses the links the first one holds, and leaves them to it; a
    // link left by a simulator that has ended is taken over.
    void links_of_a_live_simulator_are_refused() {
        // A separate folder keeps these links out of the one that refusals() expects to find
        // empty.
        QTemporaryDir dir;
        QVERIFY(!demo_copies::write(dir.path(), "bench.json", demo_copies::bench(dir.path())).isEmpty());
        const QStringList args{"--bench", dir.filePath("bench.json")};
        sim_process first;
        QString why;
        QVERIFY2(first.launch(args, dir.path(), &why), qPrintable(why));
        const QStringList links = first.links();
        QVERIFY(!links.isEmpty());
        // Noted before the second simulator starts. A check that the links still exist would miss
        // one that had been turned to the second simulator's terminal.
        QStringList targets;
        for (const QString& l : links) {
            targets << QFile::symLinkTarget(l);
        }
        const sim_process::result second = sim_process::run(args, dir.path());
        QVERIFY2(second.finished && second.normal_exit, second.err.constData());
        QCOMPARE(second.code, 1);
        QVERIFY2(second.err.contains("is held by a running simulator"), second.err.constData());
        // Either link may be the one named, so the test does not depend on the order in which they
        // are tried.
        QVERIFY2(second.err.contains(links.first().toUtf8()) || second.err.contains(links.last().toUtf8()),
                 second.err.constData());
        QVERIFY(!second.out.contains("ready"));
        for (int i = 0; i < links.size(); ++i) {
            QCOMPARE(QFile::symLinkTarget(links.at(i)), targets.at(i));
        }
        // The first goes on with its links, and takes them away at its end.
        QVERIFY2(first.stop(&why), qPrintable(why));
        for (const QString& l : links) {
            // isSymLink() looks at the link itself. exists() follows it and would call a dangling
            // link absent, hiding a failed clean-up.
            QVERIFY(!QFileInfo(l).isSymLink());
        }
        // A stale link (its pseudo-terminal gone) is replaced.
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/tarvel-gone"), links.first()));
        sim_process third;
        QVERIFY2(third.launch(args, dir.path(), &why), qPrintable(why));
        QVERIFY(QFile::symLinkTarget(links.first()).startsWith(QStringLiteral("/dev/pts/")));
        // The stale target begins with /dev/pts/ as well, so only this check, which follows the
        // link, shows that it was replaced by a live terminal.
        QVERIFY(QFileInfo::exists(QFile::symLinkTarget(links.first())));
        QVERIFY2(third.stop(&why), qPrintable(why));
    }

    // A script that waits for "standin ready" learns of a stand-in that cannot start on standard output too.
    void stand_in_failure_is_announced() {
        const sim_process::result r = sim_process::run(
            {"--server", "--data", dir_.filePath("standin"), "--seed", dir_.filePath("broken.json")},
            dir_.path());
        QVERIFY2(r.finished && r.normal_exit, r.err.constData());
        QCOMPARE(r.code, 1);
        const QList<QByteArray> lines = r.out.split('\n');
        // Splitting "standin error ...\n" gives the line and an empty last item. Two items with
        // the second empty therefore mean exactly one complete line and nothing else.
        QVERIFY2(lines.size() == 2 && lines[0].startsWith("standin error ") &&
                     lines[0].contains("broken.json") && lines[1].isEmpty(),
                 r.out.constData());
        QVERIFY2(r.err.contains("station_sim: ") && r.err.contains("broken.json"), r.err.constData());
    }

    void dlms_client_help() {
        // Both spellings must give the same help and count as success.
        for (const char* option : {"--help", "-h"}) {
            const sim_process::result r = sim_process::run({"dlms-client", option}, dir_.path());
            QVERIFY2(r.finished && r.normal_exit, r.err.constData());
            QCOMPARE(r.code, 0);
            QVERIFY2(r.out.startsWith("Usage: station_sim dlms-client [options]"), r.out.constData());
            for (const char* part :
                 {"--device", "--baud", "--password", "--password-file", "--timeout", "get|set"}) {
                QVERIFY2(r.out.contains(part), part);
            }
        }
        // A usage error shows the same usage line.
        const sim_process::result r = sim_process::run({"dlms-client", "--bogus"}, dir_.path());
        QCOMPARE(r.code, 2);
        // This sub-command's usage error is looked for in r.out, while refusals() looks for its
        // reasons in r.err.
        QVERIFY2(
            r.out.contains("Unknown option 'bogus'") && r.out.contains("Usage: station_sim dlms-client "),
            r.out.constData());
    }

    void help_lists_every_part() {
        const sim_process::result r = sim_process::run({"--help"}, dir_.path());
        QCOMPARE(r.code, 0);
        // The failure message is the option itself, so the log names the one that the help lacks.
        for (const char* option : {"--bench", "--server", "--seed", "--dlms", "--dlms-password-file",
                                   "--hash-password", "dlms-client"}) {
            QVERIFY2(r.out.contains(option), option);
        }
    }
};

// A QCoreApplication is enough here, so the tests run without a display. The .moc has to be
// included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_sim_cli_usage)
#include "tst_sim_cli_usage.moc"
