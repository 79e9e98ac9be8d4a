/*
 * Drives a serial_link through real pseudo-terminals and checks what comes out at either end.
 * Messages given to slot_send must reach the master side as frames, and frames written to the
 * master must come back as signal_message. Other tests cover the reasons given when a port does
 * not open, the loss of the line, and what must not survive a close. The link works from the event
 * loop, so the tests wait with qWait or QTRY macros between writing and checking.
 */
#include <unistd.h>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <cerrno>

#include "child_process.h"
#include "link/port_open_failure.h"
#include "link/serial_link.h"
#include "link/vudodiv5_frame.h"
#include "pty_pair.h"

// One link over a pseudo-terminal: the test plays the meter on the master side.
class tst_serial_link : public QObject {
    Q_OBJECT

private slots:
    // The system's error of an open → the operator's reason.
    void failure_texts_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("text");
        // Each text is only a fragment that the full message must contain, so the wording around
        // it may change without breaking the row.
        QTest::newRow("no such file") << ENOENT << QString() << "нет такого устройства";
        QTest::newRow("no such device") << ENODEV << QString() << "нет такого устройства";
        QTest::newRow("no device behind the node") << ENXIO << QString() << "нет такого устройства";
        QTest::newRow("no permission") << EACCES << QString() << "должен входить в группу dialout";
        QTest::newRow("not permitted") << EPERM << QString() << "группу dialout";
        QTest::newRow("busy, holder known") << EBUSY << QStringLiteral("процесс 42 (tarvel_calib)")
                                            << "порт занят: его держит процесс 42 (tarvel_calib)";
        QTest::newRow("busy, holder unknown") << EBUSY << QString() << "порт занят другой программой";
        QTest::newRow("other: the system's text") << EIO << QString() << "Input/output error";
    }
    // The check goes in two steps, as a caller would: of_errno sorts the error number into a
    // reason, and text() words it. The holder matters for the busy rows, and the system's own text
    // has to come through for an error such as EIO that has no wording of its own here.
    void failure_texts() {
        QFETCH(int, error);
        QFETCH(QString, holder);
        QFETCH(QString, text);
        const QString got = port_open_failure::text(port_open_failure::of_errno(error), holder,
                                                    QString::fromLocal8Bit(strerror(error)));
        QVERIFY2(got.contains(text), qPrintable(got));
    }

    // Ports that do not open, on real devices: the link says why.
    void open_failures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing device") << "missing"
                                        << "нет такого устройства";
        // The %1 is filled in by the test with the process id of the sleep it starts, which is
        // known only at run time.
        QTest::newRow("held by another process") << "held"
                                                 << "порт занят: его держит процесс %1 (sleep)";
        QTest::newRow("locked by another port") << "locked"
                                                << "порт занят";
        QTest::newRow("no permission") << "permission"
                                       << "группу dialout";
    }
    void open_failures() {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QTemporaryDir dir;
        pty_pair meter;
        QVERIFY(meter.ok());
        QString path = meter.path();
        serial_link first;
        child_process holder;
        if (kind == QLatin1String("missing")) {
            path = dir.filePath(QStringLiteral("ttyUSB9"));
        } else if (kind == QLatin1String("held") || kind == QLatin1String("locked")) {
            // Both busy cases begin with the port already open in this process. The held case adds
            // a second process with the slave as its standard input, and the reason must then name
            // that process.
            QVERIFY(first.open(path));
            if (kind == QLatin1String("held")) {
                holder.setStandardInputFile(path);
                holder.start(QStringLiteral("sleep"), {QStringLiteral("30")});
                QVERIFY(holder.waitForStarted());
                text = text.arg(holder.processId());
            }
        } else if (::geteuid() == 0) {
            // Permission bits do not stop root, so the open would succeed and the case could not
            // be shown.
            QSKIP("root opens every device");
        } else {
            // An empty permission set takes read and write from the owner too, so the open is
            // refused even though this user owns the slave.
            QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        }
        serial_link link;
        QVERIFY(!link.open(path));
        QVERIFY2(link.open_failure().contains(text), qPrintable(link.open_failure()));
        if (holder.state() != QProcess::NotRunning) {
            holder.kill();
            holder.waitForFinished();
        }
        // Opened afterwards, the reason is gone.
        if (kind == QLatin1String("locked")) {
            // The same link that just failed is opened again, which shows that a success clears
            // the stored reason and that the first port let go of the device on close.
            first.close();
            QVERIFY(link.open(path));
            QVERIFY(link.open_failure().isEmpty());
        }
    }

    void open_sets_the_line_and_close_ends_it() {
        pty_pair meter;
        QVERIFY(meter.ok());
        serial_link link;
        QVERIFY(!link.is_open());
        QVERIFY(link.port_name().isEmpty());
        QVERIFY(link.open(meter.path()));
        QVERIFY(link.is_open());
        QCOMPARE(link.port_name(), meter.path());
        // The link keeps its QSerialPort as a child object, which lets the test read the line
        // settings without an accessor. The port has to be open by now for this lookup to be
        // relied on here.
        auto* port = link.findChild<QSerialPort*>();
        QVERIFY(port);
        QCOMPARE(port->openMode(), QIODevice::ReadWrite);
        QCOMPARE(port->baudRate(QSerialPort::Input), 9600);
        QCOMPARE(port->baudRate(QSerialPort::Output), 9600);
        QCOMPARE(port->dataBits(), QSerialPort::Data8);
        QCOMPARE(port->parity(), QSerialPort::NoParity);
        QCOMPARE(port->stopBits(), QSerialPort::OneStop);
        QCOMPARE(port->flowControl(), QSerialPort::NoFlowControl);
        // Opening again, here another port, closes the first.
        pty_pair other;
        QVERIFY(other.ok());
        QVERIFY(link.open(other.path()));
        QCOMPARE(link.port_name(), other.path());
        link.close();
        QVERIFY(!link.is_open());
        link.close();  // closing a closed link is harmless
    }

    // The line goes away under an open port: the link closes it once and says so, instead of being
    // woken for ever by a device that only reports errors.
    void lost_when_the_line_goes_away() {
        pty_pair meter;
        QVERIFY(meter.ok());
        serial_link link;
        QSignalSpy lost(&link, &serial_link::signal_lost);
        QVERIFY(link.open(meter.path()));
        // With its only master descriptor closed, the slave is hung up while the link still has it
        // open.
        meter.close_master();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 5000);
        QCOMPARE(lost.at(0).at(0).toString(), meter.path());
        QVERIFY(!link.is_open());
        // QTRY_COMPARE returns at the first signal, so this extra wait is what would reveal a
        // second one.
        QTest::qWait(200);
        QCOMPARE(lost.size(), 1);
        link.slot_send(QByteArray::fromHex("EF06"));  // dropped, the port is closed
        // An ordinary close is not a loss.
        pty_pair other;
        QVERIFY(link.open(other.path()));
        link.close();
        QTest::qWait(50);
        QCOMPARE(lost.size(), 1);
    }

    // A regular file can be opened but has no terminal settings, so it must be refused as a port.
    // The second path fails earlier, at the open itself, and goes through the same link to show
    // that one failure does not upset the next attempt.
    void a_port_that_does_not_open() {
        QTemporaryFile not_a_tty;
        QVERIFY(not_a_tty.open());
        serial_link link;
        QVERIFY(!link.open(not_a_tty.fileName()));
        QVERIFY(!link.is_open());
        QVERIFY(!link.open(QStringLiteral("/nonexistent/ttyV9")));
    }

    void send_frames_each_message_once() {
        pty_pair meter;
        QVERIFY(meter.ok());
        serial_link link;
        QVERIFY(link.open(meter.path()));
        link.slot_send(QByteArray::fromHex("EF4901"));
        // The three message bytes give L = 3 + 4 = 7, and with the two flags the frame is 9 bytes
        // long. read() returns everything it has drained, so extra bytes arriving with the frame
        // would fail the comparison too.
        QCOMPARE(meter.read(9).toHex(), QByteArray("7ec007ef4901b0107e"));
        link.close();
        link.slot_send(QByteArray::fromHex("EF06"));  // dropped while closed
        QVERIFY(link.open(meter.path()));
        // Gives the link time to send anything it might have kept from the closed period; only
        // then does an empty drain prove that the message was dropped.
        QTest::qWait(20);
        QVERIFY(meter.drain().isEmpty());
    }

    // How the meter's bytes arrive, and the messages that come out.
    void receive_data() {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QList<QByteArray>>("messages");
        const QByteArray m1 = QByteArray::fromHex("EF7E0102");  // a flag byte inside the message
        const QByteArray m2 = QByteArray::fromHex("EF06AABBCC");
        const QByteArray f1 = VUDODIV5_to_HDLC(m1);
        const QByteArray f2 = VUDODIV5_to_HDLC(m2);
        QByteArray bad_fcs = f2;
        // The second byte from the end is the high byte of the FCS, just before the closing flag.
        // XOR with a nonzero value always changes it, so the check must fail.
        bad_fcs[bad_fcs.size() - 2] = char(bad_fcs.at(bad_fcs.size() - 2) ^ 0x55);
        QTest::newRow("one frame") << QList<QByteArray>{f1} << QList<QByteArray>{m1};
        QTest::newRow("two frames in one write") << QList<QByteArray>{f1 + f2} << QList<QByteArray>{m1, m2};
        // The cut falls after 7E C0 09, so the length is known before any byte of the message has
        // come.
        QTest::newRow("a frame in two writes")
            << QList<QByteArray>{f2.left(3), f2.mid(3)} << QList<QByteArray>{m2};
        QTest::newRow("noise, then a frame")
            << QList<QByteArray>{QByteArray::fromHex("0011"), f1} << QList<QByteArray>{m1};
        QTest::newRow("a bad FCS is dropped") << QList<QByteArray>{bad_fcs, f1} << QList<QByteArray>{m1};
    }
    void receive() {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QList<QByteArray>, messages);
        pty_pair meter;
        QVERIFY(meter.ok());
        serial_link link;
        QSignalSpy received(&link, &serial_link::signal_message);
        QVERIFY(link.open(meter.path()));
        for (const QByteArray& w : writes) {
            QVERIFY(meter.write(w));
            // Running the event loop here lets the link read each piece by itself; without the
            // wait, two writes could be joined into one read.
            QTest::qWait(20);
        }
        QTRY_COMPARE(received.count(), messages.size());
        // The count may be right only for the moment; the second look catches a surplus message.
        QTest::qWait(20);
        QCOMPARE(received.count(), messages.size());
        for (int i = 0; i < messages.size(); ++i) {
            QCOMPARE(received.at(i).at(0).toByteArray(), messages.at(i));
        }
    }

    // A frame cut off by closing the port must not swallow the first frame after the next open.
    void reopening_drops_a_partial_frame() {
        pty_pair meter;
        QVERIFY(meter.ok());
        serial_link link;
        QSignalSpy received(&link, &serial_link::signal_message);
        QVERIFY(link.open(meter.path()));
        const QByteArray cut = VUDODIV5_to_HDLC(QByteArray::fromHex("EF06AABBCCDD"));
        // These five bytes are 7E C0 0A EF 06, which leaves four message bytes outstanding. A
        // receiver that kept them would take 7E C0 07 EF from the next frame as those four, and
        // the new message would be lost.
        QVERIFY(meter.write(cut.left(5)));
        QTest::qWait(50);  // the half frame reaches the receiver
        QCOMPARE(received.count(), 0);
        link.close();
        QVERIFY(link.open(meter.path()));
        const QByteArray next = QByteArray::fromHex("EF0601");
        QVERIFY(meter.write(VUDODIV5_to_HDLC(next)));
        QTRY_COMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toByteArray(), next);
    }

    // Each link has its own receiver: a half frame on one port does not disturb the other.
    void two_links_do_not_share_a_receiver() {
        pty_pair a;
        pty_pair b;
        QVERIFY(a.ok() && b.ok());
        serial_link link_a;
        serial_link link_b;
        QSignalSpy from_a(&link_a, &serial_link::signal_message);
        QSignalSpy from_b(&link_b, &serial_link::signal_message);
        QVERIFY(link_a.open(a.path()));
        QVERIFY(link_b.open(b.path()));
        const QByteArray frame = VUDODIV5_to_HDLC(QByteArray::fromHex("EF060102"));
        // Link A now holds 7E C0 08 EF and waits for the rest. With shared state, the whole frame
        // on B would be added to that half, and neither message would come out right.
        QVERIFY(a.write(frame.left(4)));
        QTest::qWait(50);
        QVERIFY(b.write(frame));
        QTRY_COMPARE(from_b.count(), 1);
        QVERIFY(a.write(frame.mid(4)));
        QTRY_COMPARE(from_a.count(), 1);
        QCOMPARE(from_a.at(0).at(0).toByteArray(), QByteArray::fromHex("EF060102"));
        // Completing the frame on A must not produce another message on B.
        QCOMPARE(from_b.count(), 1);
    }
};

// The guiless main creates a QCoreApplication, which the link's notifications and the waits need.
QTEST_GUILESS_MAIN(tst_serial_link)
#include "tst_serial_link.moc"
