// The virtual meters' ports at a line rate: every byte takes its line time (ten bits) in each direction,
// the two directions and two ports each on their own. Timing bounds are generous: the lower one is the
// line time itself, the upper one leaves room for a loaded machine but stays below what one shared line
// would take. The exact figures are the bench's business.
#include <fcntl.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QTest>
#include <memory>
#include <vector>

#include "sim/meter/pty_port.h"

namespace {

// The station's end of one port: the slave side, read and written raw.
struct station_end {
    int fd = -1;
    ~station_end() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool open(const QString& path) {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    }
    void read_into(QByteArray* got) const {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            got->append(buf, int(n));
        }
    }
    bool write(const QByteArray& bytes) const {
        return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
};

QByteArray pattern(int n, int salt) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        b[i] = char((i * 7 + salt) & 0xFF);
    }
    return b;
}

struct one_port {
    std::unique_ptr<pty_port> meter;
    station_end station;
    QByteArray to_station;    // what the meter wrote and the station read
    QByteArray from_station;  // what the station wrote and the meter received
};

}  // namespace

class tst_line_rate : public QObject {
    Q_OBJECT

private slots:
    void bytes_take_their_line_time_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("ports");
        QTest::addColumn<bool>("to_station");
        QTest::addColumn<bool>("from_station");
        // Lower bound: bytes x 10 / baud. Upper bound: 1.4 x that + 100 ms, below twice the line time
        // wherever two transfers share the run.
        QTest::newRow("9600, meter to station") << 9600 << 480 << 1 << true << false;
        QTest::newRow("9600, station to meter") << 9600 << 480 << 1 << false << true;
        QTest::newRow("2400, a short reply") << 2400 << 60 << 1 << true << false;
        QTest::newRow("115200, a long burst") << 115200 << 2880 << 1 << true << false;
        QTest::newRow("9600, both ways at once") << 9600 << 960 << 1 << true << true;
        QTest::newRow("9600, two ports at once") << 9600 << 960 << 2 << true << true;
    }
    void bytes_take_their_line_time() {
        QFETCH(int, baud);
        QFETCH(int, bytes);
        QFETCH(int, ports);
        QFETCH(bool, to_station);
        QFETCH(bool, from_station);
        std::vector<std::unique_ptr<one_port>> lines;
        for (int i = 0; i < ports; ++i) {
            auto p = std::make_unique<one_port>();
            p->meter = std::make_unique<pty_port>();
            p->meter->set_line_rate(baud);
            QString error;
            QVERIFY2(p->meter->open(QString(), &error), qPrintable(error));
            QVERIFY(p->station.open(p->meter->slave_path()));
            one_port* raw = p.get();
            connect(p->meter.get(), &pty_port::signal_received, this,
                    [raw](const QByteArray& data) { raw->from_station += data; });
            lines.push_back(std::move(p));
        }
        const QByteArray down = pattern(bytes, 1);
        const QByteArray up = pattern(bytes, 2);
        QElapsedTimer t;
        t.start();
        for (auto& p : lines) {
            if (to_station) {
                QVERIFY(p->meter->write(down));
            }
            if (from_station) {
                QVERIFY(p->station.write(up));
            }
        }
        // Every port is read on every look: bytes left unread for a while count as a closed port's and
        // are dropped.
        const auto done = [&] {
            bool all = true;
            for (auto& p : lines) {
                p->station.read_into(&p->to_station);
                all = all && (!to_station || p->to_station.size() >= bytes) &&
                      (!from_station || p->from_station.size() >= bytes);
            }
            return all;
        };
        const double line_ms = bytes * 10.0 * 1000.0 / baud;
        const auto progress = [&] {
            QString text;
            for (auto& p : lines) {
                text += QStringLiteral(" %1/%2").arg(p->to_station.size()).arg(p->from_station.size());
            }
            return text;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(done(), qPrintable(QStringLiteral("bytes through:") + progress()),
                                  int(line_ms * 3) + 2000);
        const double elapsed = double(t.nsecsElapsed()) / 1e6;
        for (auto& p : lines) {
            QCOMPARE(p->to_station, to_station ? down : QByteArray());
            QCOMPARE(p->from_station, from_station ? up : QByteArray());
        }
        QVERIFY2(elapsed >= line_ms - 1.0,
                 qPrintable(QStringLiteral("%1 ms, line time %2 ms").arg(elapsed).arg(line_ms)));
        QVERIFY2(elapsed <= line_ms * 1.4 + 100.0,
                 qPrintable(QStringLiteral("%1 ms, line time %2 ms").arg(elapsed).arg(line_ms)));
    }

    void without_a_rate_bytes_pass_at_once() {
        pty_port meter;
        QString error;
        QVERIFY2(meter.open(QString(), &error), qPrintable(error));
        station_end station;
        QVERIFY(station.open(meter.slave_path()));
        QByteArray got;
        QByteArray received;
        connect(&meter, &pty_port::signal_received, this, [&](const QByteArray& d) { received += d; });
        const QByteArray bytes = pattern(960, 3);
        QElapsedTimer t;
        t.start();
        QVERIFY(meter.write(bytes));
        QVERIFY(station.write(bytes));
        QTRY_VERIFY_WITH_TIMEOUT((station.read_into(&got), got.size() == bytes.size() && received == bytes),
                                 2000);
        QCOMPARE(got, bytes);
        // A second at 9600; well under it without a rate.
        QVERIFY(t.elapsed() < 500);
    }

    void a_rate_set_for_all_reaches_every_new_port() {
        pty_port::set_default_line_rate(9600);
        pty_port paced;
        pty_port::set_default_line_rate(0);
        pty_port unpaced;
        QCOMPARE(paced.line_rate(), 9600);
        QCOMPARE(unpaced.line_rate(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_line_rate)
#include "tst_line_rate.moc"
