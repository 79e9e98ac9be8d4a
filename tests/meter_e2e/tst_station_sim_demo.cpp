/*
 * Checks a separately built simulator process from start to shutdown. A private copy of the demo
 * bench is both read here as the source of expected values and handed to the process, whose
 * printed lines give the port for each configured meter. Two framed commands then go to that port,
 * and the parsed replies are compared with the same configuration. Finally the process is asked to
 * stop, and its exit status and leftover links are checked.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "child_process.h"
#include "link/vudodiv5_frame.h"
#include "meter/device_calib.h"
#include "sim/meter/bench_file.h"

// The built station_sim running the demo bench, as a developer starts it for the station: every
// meter it prints answers the station's identity and measurement commands on its pty, and its
// replies decode with the meter object's parser.
namespace {

// False if the open or a setting fails; port.errorString() then holds the reason the caller
// prints. The && chain stops at the first setting refused.
bool open_port(QSerialPort& port, const QString& path) {
    port.setPortName(path);
    if (!port.open(QIODevice::ReadWrite)) {
        return false;
    }
    return port.setBaudRate(QSerialPort::Baud9600) && port.setDataBits(QSerialPort::Data8) &&
           port.setParity(QSerialPort::NoParity) && port.setStopBits(QSerialPort::OneStop) &&
           port.setFlowControl(QSerialPort::NoFlowControl);
}

// One framed command, then the first intact reply frame (empty after timeout_ms).
QByteArray exchange(QSerialPort& port, const char* hex, int timeout_ms = 3000) {
    // Passed to the decoder on each read, so a frame split over several reads can still be
    // completed.
    type_slip_buf rx;
    // Drops bytes already waiting, so a late reply to an earlier command is not taken for this
    // one.
    port.readAll();
    port.write(VUDODIV5_to_HDLC(QByteArray::fromHex(hex)));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        // Short waits let the loop recheck the total time; a partial frame does not restart the
        // 3000 ms.
        if (!port.waitForReadyRead(50)) {
            continue;
        }
        const QByteArray message = HDLC_to_VUDODIV5(&rx, port.readAll());
        if (!message.isEmpty()) {
            return message;
        }
    }
    return {};
}

}  // namespace

class tst_station_sim_demo : public QObject {
    Q_OBJECT

private slots:
    void demo_bench_answers_the_station() {
        const QString program = qEnvironmentVariable("TARVEL_BIN_DIR") + "/station_sim";
        // The demo bench with its links moved into a folder of this test, so a running demo is not disturbed.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString demo = dir.filePath("demo.json");
        {
            QFile in(qEnvironmentVariable("TARVEL_SOURCE_DIR") + "/sim/benches/demo.json");
            QVERIFY(in.open(QIODevice::ReadOnly));
            QJsonObject bench = QJsonDocument::fromJson(in.readAll()).object();
            QJsonArray list = bench.value("meters").toArray();
            for (int i = 0; i < list.size(); ++i) {
                QJsonObject m = list[i].toObject();
                // A meter without a link is left without one; its printed line must then show "-".
                if (m.contains("link")) {
                    m.insert("link", dir.filePath(m.value("name").toString()));
                }
                // toObject() returned a copy, so the changed meter has to be put back into the
                // array.
                list[i] = m;
            }
            bench.insert("meters", list);
            // The file is flushed and closed at the end of this block, before it is read below and
            // by the child process.
            QFile out(demo);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QJsonDocument(bench).toJson());
        }
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
        bench_config config;
        QString error;
        QVERIFY2(bench_file::read(demo, &config, &error), qPrintable(error));
        QVERIFY(config.meters.size() >= 2);
        // The readings are compared within 0.002 of computed values, which random noise could
        // exceed.
        QVERIFY(config.load.noise == 0.0);

        child_process p;
        // Keeps error output out of the lines parsed below and available for the failure message.
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(program, {"--bench", demo, "--log_level", "0"});
        QVERIFY(p.waitForStarted(5000));
        QByteArray out;
        // Output arrives in arbitrary pieces: after "ready 1" the count may still be incomplete,
        // so the loop also waits for the line end. The 10 s limit applies to each wait, not to the
        // whole start.
        while (!out.contains("ready ") || !out.endsWith('\n')) {
            if (!p.waitForReadyRead(10000)) {
                p.kill();
                p.waitForFinished(5000);
                QFAIL(p.readAllStandardError().constData());
            }
            out += p.readAllStandardOutput();
        }
        QStringList meters;
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("meter ")) {
                meters << QString::fromUtf8(line);
            }
        }
        QVERIFY2(out.contains(QByteArray("ready ") + QByteArray::number(config.meters.size()) + '\n'),
                 out.constData());
        // The loop below pairs printed line i with configured meter i, so the counts must match
        // and the order must be the bench's.
        QCOMPARE(meters.size(), config.meters.size());

        for (int i = 0; i < meters.size(); ++i) {
            const meter_options& o = config.meters[i];
            // Fields are "meter", name, modem, port path and link. The split is on single spaces,
            // so a name or path containing a space would break the count of 5.
            const QStringList f = meters[i].split(' ');
            QCOMPARE(f.size(), 5);
            QCOMPARE(f[1], o.name);
            QCOMPARE(f[2].toUInt(), o.modem);
            QCOMPARE(f[4], o.link.isEmpty() ? QString("-") : o.link);
            QSerialPort port;
            QVERIFY2(open_port(port, f[3]), qPrintable(f[3] + ": " + port.errorString()));

            // A new parser for each meter, so neither the identity nor the single counted frame
            // checked below can come from the previous one.
            device_calib dev;
            const QByteArray identity = exchange(port, "EF06");
            QVERIFY2(!identity.isEmpty(), qPrintable(o.name));
            const QVariantMap id = dev.parse(identity);
            QCOMPARE(id.value("setting").toString(), QString("version"));
            QCOMPARE(dev.id().modem, o.modem);
            QCOMPARE(dev.id().hw_code, o.hardware);
            QCOMPARE(dev.id().hw_rev, o.revision_code());
            QCOMPARE(dev.id().sw_version, QString("%1.%2.%3.%4")
                                              .arg(o.software_hi >> 4)
                                              .arg(o.software_hi & 0x0F)
                                              .arg(o.software_lo >> 4)
                                              .arg(o.software_lo & 0x0F));

            const QByteArray frame = exchange(port, "EF0A07");
            QVERIFY2(!frame.isEmpty(), qPrintable(o.name));
            const QVariantMap values = dev.parse(frame);
            QVERIFY2(!values.contains("error"), qPrintable(values.value("error").toString()));
            QCOMPARE(dev.counted_frames().size(), 1);
            // Readings are the true load through the meter's sensor errors (none for a reference).
            const double u = config.load.phases[0].voltage * (1.0 + o.errors[0]);
            // Errors are relative fractions: a current of 5 with an error of 0.01 is expected as
            // 5.05. Index 0 is used for the UA voltage and index 3 for the IA current.
            const double c = config.load.phases[0].current * (1.0 + o.errors[3]);
            QVERIFY2(std::fabs(dev.measurements().UA - u) < 0.002,
                     qPrintable(QString::number(dev.measurements().UA)));
            QVERIFY2(std::fabs(dev.measurements().IA - c) < 0.002,
                     qPrintable(QString::number(dev.measurements().IA)));
            QVERIFY(std::fabs(dev.measurements().F - config.load.frequency) < 0.002);
            // Checks sign as well as size: a zero or positive value fails.
            QVERIFY(dev.measurements().QA < -100);
        }

        p.terminate();  // SIGTERM
        QVERIFY(p.waitForFinished(10000));
        // A process killed by the signal itself would be reported as CrashExit, so this passes
        // only if the program handled the request and returned.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        for (const meter_options& o : config.meters) {
            if (!o.link.isEmpty()) {
                // isSymLink() looks at the link itself, so one left pointing to a closed pty is
                // still found.
                QVERIFY2(!QFileInfo(o.link).isSymLink(), qPrintable(o.link));
            }
        }
    }
};

QTEST_GUILESS_MAIN(tst_station_sim_demo)
#include "tst_station_sim_demo.moc"
