/*
 * Tests the DLMS pty of a running station_sim with the dlms-client command at the other end.
 * initTestCase() starts one simulator that the test slots share, and client() runs a new client
 * process for each exchange, returning its text and exit code. What a test changes in the meter
 * therefore stays in the simulator and can be read back by another process or over the serial
 * line. The password file test adds a second simulator with links of its own, and
 * cleanupTestCase() checks that stopping the shared one removes its links.
 */
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "../sim/sim_test_util.h"
#include "demo_copies.h"
#include "sim_process.h"

namespace {

// Written to good.txt and also searched for in the output of both programs, which must not print
// it.
const QByteArray kPassword = "demo-secret";

}  // namespace

// station_sim with a DLMS pty for the demo's meter under calibration, and "station_sim dlms-client"
// as a second process talking to it through the tunnel.
class tst_sim_cli_dlms : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the simulator is gone before the folder with its
    // links is removed.
    QTemporaryDir dir_;
    std::unique_ptr<sim_process> sim_;
    QString dlms_link_;

    // The arguments may hold @link and @dir, replaced here by the real paths. The client runs
    // inside the test folder, which the row with relative paths depends on.
    sim_process::result client(QStringList args) {
        args.replaceInStrings("@link", dlms_link_);
        args.replaceInStrings("@dir", dir_.path());
        return sim_process::run(QStringList{"dlms-client"} + args, dir_.path());
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString bench = demo_copies::write(dir_.path(), "bench.json", demo_copies::bench(dir_.path()));
        QVERIFY(!demo_copies::write(dir_.path(), "good.txt", kPassword + "\n").isEmpty());
        // Differs from the right password in the case of one letter, with the same length, so a
        // comparison that ignores case would be noticed.
        QVERIFY(!demo_copies::write(dir_.path(), "bad.txt", QByteArray("demo-secreT\n")).isEmpty());
        dlms_link_ = dir_.filePath("links/dlms");

        sim_ = std::make_unique<sim_process>();
        QString why;
        QVERIFY2(sim_->launch({"--bench", bench, "--dlms", "meter=" + dlms_link_, "--dlms-password-file",
                               dir_.filePath("good.txt")},
                              dir_.path(), &why),
                 qPrintable(why));
    }

    void cleanupTestCase() {
        // Null when initTestCase() failed before creating it; there is nothing to stop then.
        if (!sim_) {
            return;
        }
        // Two links of the bench's meters and the DLMS one. The list is taken while the process
        // runs and checked on disk after it has ended.
        const QStringList links = sim_->links();
        QCOMPARE(links.size(), 3);
        QString why;
        QVERIFY2(sim_->stop(&why), qPrintable(why));
        for (const QString& link : links) {
            QVERIFY2(!QFileInfo(link).isSymLink(), qPrintable(link + " left behind"));
        }
        // Checked after stop(), which adds the last of standard error to err_text.
        QVERIFY(!sim_->err_text.contains(kPassword));
    }

    void announces_the_dlms_pty() {
        QCOMPARE(sim_->dlms.size(), 1);
        const sim_process::dlms_line& d = sim_->dlms[0];
        QCOMPARE(d.name, QStringLiteral("meter"));
        QVERIFY(d.pty.startsWith("/dev/pts/"));
        QCOMPARE(d.link, dlms_link_);
        QCOMPARE(QFileInfo(d.link).symLinkTarget(), d.pty);
        // The count covers the meters; the DLMS pty is not added to it.
        QCOMPARE(sim_->ready_count, 2);
        // The tunnel must have a pty of its own and not share a meter's serial line.
        for (const sim_process::meter_line& m : sim_->meters) {
            QVERIFY(m.pty != d.pty);
        }
    }

    // Each row gives the client's arguments and whether the association must succeed. The refused
    // rows send the same commands as the accepted ones, so the outcome depends on the client
    // number and password alone.
    void client_over_the_tunnel_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("associated");
        const QStringList commands{"EF06", "EF0A07"};
        QTest::newRow("password, client 17")
            << (QStringList{"--device", "@link", "--client", "17", "--password-file", "@dir/good.txt"} +
                commands)
            << true;
        QTest::newRow("relative link and password file")
            << (QStringList{"--device", "links/dlms", "--client", "17", "--password-file", "good.txt"} +
                commands)
            << true;
        QTest::newRow("public client 16")
            << (QStringList{"--device", "@link", "--client", "16"} + commands) << true;
        QTest::newRow("wrong password")
            << (QStringList{"--device", "@link", "--client", "17", "--password-file", "@dir/bad.txt"} +
                commands)
            << false;
        QTest::newRow("no password") << (QStringList{"--device", "@link", "--client", "17"} + commands)
                                     << false;
    }
    void client_over_the_tunnel() {
        QFETCH(QStringList, args);
        QFETCH(bool, associated);
        // A refused association is tried three times, each waiting three time-outs.
        args << "--timeout" << (associated ? "2000" : "150");
        // With 150 ms a refusal costs about 3 x 3 x 150 = 1350 ms; with 2000 it would be 18000,
        // close to the 20000 that run() allows.
        const sim_process::result r = client(args);
        const QString text = QString::fromUtf8(r.out);
        QVERIFY2(r.finished && r.normal_exit, qPrintable(text));
        QVERIFY(!r.out.contains(kPassword) && !r.err.contains(kPassword));
        const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
        // The link layer connects in every row, refused ones included; the refusal shows up in the
        // AARE line that follows.
        QVERIFY2(!lines.isEmpty() && lines[0] == "UA", qPrintable(text));

        if (!associated) {
            QCOMPARE(r.code, 1);
            // Both halves are needed: an AARE result must have been printed, and it must not be 0.
            QVERIFY2(text.contains("AARE result ") && !text.contains("AARE result 0"), qPrintable(text));
            // After a refusal the first command stays unanswered, the second is not tried, and the
            // client still disconnects in order.
            QVERIFY2(text.endsWith("EF06 -> no reply\nDISC -> UA\n"), qPrintable(text));
            QVERIFY(!text.contains("EF0A07 ->"));
            return;
        }
        QCOMPARE(r.code, 0);
        // UA, AARE, two lines for EF06, one for EF0A07, and DISC.
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[1], QStringLiteral("AARE result 0"));
        QCOMPARE(lines[5], QStringLiteral("DISC -> UA"));
        // The last four bytes, 00 12 D6 87, are the modem number with the high byte first:
        // 0x12D687 is 1234567.
        QVERIFY2(lines[2].startsWith("EF06 -> EE00134000670012D687  modem 1234567 "), qPrintable(lines[2]));
        QVERIFY2(lines[3].startsWith("EF06 -> EE00134000670012D687  "), qPrintable(lines[3]));

        QVERIFY2(lines[4].startsWith("EF0A07 -> 40"), qPrintable(lines[4]));
        // Two blanks separate the raw reply from its decoded form, so everything after the first
        // pair is the JSON object.
        const QJsonObject decoded = QJsonDocument::fromJson(lines[4].section("  ", 1).toUtf8()).object();
        QCOMPARE(decoded.value("header").toInt(), 0x40);
        const QJsonObject values = decoded.value("data").toObject();
        // The demo meter reads 1.2 % high on the exact 230 V, 50 Hz load.
        QCOMPARE(values.value("0100200700FF").toDouble(), 230.0 * 1.012);
        // QCOMPARE allows doubles a tiny relative difference, so the 232.76 above and the 50 here
        // need not match to the last bit.
        QCOMPARE(values.value("01000E0700FF").toDouble(), 50.0);
    }

    // Both sides read a password file the same way: the first line without its line end, blanks kept.
    void password_file_with_blanks_reads_the_same_on_both_sides() {
        QVERIFY(!demo_copies::write(dir_.path(), "blank.txt", QByteArray(" pw with blank \r\n")).isEmpty());
        // The second bench gets its own links folder because the shared simulator is still running
        // and holds the links under dir_.
        QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("second/links")));
        const QString bench =
            demo_copies::write(dir_.path(), "bench2.json", demo_copies::bench(dir_.filePath("second")));
        const QString link = dir_.filePath("links/dlms2");
        sim_process sim;
        QString why;
        QVERIFY2(sim.launch({"--bench", bench, "--dlms", "meter=" + link, "--dlms-password-file",
                             dir_.filePath("blank.txt")},
                            dir_.path(), &why),
                 qPrintable(why));
        const auto run = [&](const char* file) {
            return sim_process::run({"dlms-client", "--device", link, "--client", "17", "--password-file",
                                     dir_.filePath(QString::fromLatin1(file)), "--timeout", "300", "EF06"},
                                    dir_.path());
        };
        // The same file on both sides must associate, which shows that the DOS line end is dropped
        // by both or by neither.
        const sim_process::result same = run("blank.txt");
        QVERIFY2(same.out.contains("AARE result 0"), same.out.constData());
        QFile::remove(dir_.filePath("trimmed.txt"));
        QVERIFY(!demo_copies::write(dir_.path(), "trimmed.txt", QByteArray("pw with blank\n")).isEmpty());
        // The same password without its outer blanks must be refused; otherwise the match above
        // could come from both sides trimming.
        const sim_process::result trimmed = run("trimmed.txt");
        QVERIFY2(!trimmed.out.contains("AARE result 0"), trimmed.out.constData());
        QVERIFY2(sim.stop(&why), qPrintable(why));
    }

    void long_value_set_and_read_back() {
        QByteArray value;
        for (int i = 0; i < 600; ++i) {
            // The cast keeps the low byte: 51 * 5 is 255, and 52 * 5 = 260 becomes 4. As 5 is odd,
            // the pattern repeats only after 256 bytes, so a lost or swapped block changes the
            // value read back.
            value.append(static_cast<char>(i * 5));
        }
        const QString value_hex = QString::fromLatin1(value.toHex().toUpper());
        const sim_process::result set =
            client({"--device", "@link", "set", "1", "0.0.96.1.1.255", "2", value_hex});
        QVERIFY2(set.finished && set.code == 0, set.out.constData());
        // The reply to a last data block shows that the 600 bytes travelled in several blocks and
        // not in one request.
        QVERIFY2(set.out.contains("\"set-response-last-datablock\"") && set.out.endsWith("DISC -> UA\n"),
                 set.out.constData());
        // The same object in the other notation: 0.0.96.1.1.255 is 00 00 60 01 01 FF in hex. A new
        // process reads it, so the value must come from the simulator.
        const sim_process::result get = client({"--device", "@link", "get", "1", "0000600101FF", "2"});
        QVERIFY2(get.finished && get.code == 0, get.out.constData());
        QVERIFY2(get.out.contains("{\"data\":{\"octet-string\":\"" + value_hex.toLatin1() + "\"}}"),
                 get.out.constData());
        QVERIFY2(get.out.endsWith("DISC -> UA\n"), get.out.constData());
    }

    void the_tunnel_and_the_serial_line_reach_one_meter() {
        // Data is written through the tunnel and read back below over the serial link; finding it
        // there shows that both lead to the same meter state.
        const sim_process::result r =
            client({"--device", "@link", "--client", "17", "--password-file", "@dir/good.txt", "EF41AABBCC"});
        QVERIFY2(r.finished && r.code == 0, r.out.constData());
        QVERIFY2(r.out.contains("\nEF41AABBCC -> EF41AABBCC"), r.out.constData());

        QSerialPort port;
        // value(1) gives an empty entry when there is no second meter, so opening the port fails
        // instead of the index being out of range.
        QVERIFY(sim_test::open_port(port, sim_->meters.value(1).link));
        QCOMPARE(sim_test::exchange(port, "EF41").toHex().toUpper(), QByteArray("EF41AABBCC"));
    }
};

QTEST_GUILESS_MAIN(tst_sim_cli_dlms)
#include "tst_sim_cli_dlms.moc"
