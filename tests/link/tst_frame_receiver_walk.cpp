// The receiver against its per-byte form on inputs that reach every corner of the walk: flags inside a
// body, the longest L, bodies past L, bad checksums, noise past the longest frame, frames back to back,
// each cut into reads of every size. Messages and the whole receiver state must agree after each call.
#include <QTest>
#include <random>

#include "link/vudodiv5_frame.h"
#include "per_byte_receiver.h"

using streams = QList<QByteArray>;
Q_DECLARE_METATYPE(streams)

namespace {

QByteArray frame(const QByteArray& message) {
    return VUDODIV5_to_HDLC(message);
}

QByteArray bytes(int n, char fill) {
    return QByteArray(n, fill);
}

QByteArray pattern(int n, uint32_t seed, bool with_flags) {
    std::mt19937 rng(seed);
    QByteArray m(n, '\0');
    for (char& c : m) {
        c = char(rng() & 0xFF);
        if (with_flags && rng() % 5 == 0) {
            c = '\x7E';
        }
    }
    return m;
}

// A frame whose length byte says less or more than it carries, with the checksum over what it carries.
QByteArray wrong_length(const QByteArray& message, int length) {
    QByteArray f = frame(message);
    f[1] = char(0xC0 | ((length >> 8) & 7));
    f[2] = char(length & 0xFF);
    return f;
}

QString state_of(const type_slip_buf& s) {
    return QStringLiteral("buf %1 state %2 L %3 count %4 type %5 fcs %6 rx %7 pending %8 from %9")
        .arg(QString::fromLatin1(s.buf.toHex()))
        .arg(s.state)
        .arg(s.expected_len)
        .arg(s.count)
        .arg(s.frame_type)
        .arg(s.fcs)
        .arg(s.rx_fcs)
        .arg(QString::fromLatin1(s.pending.mid(s.pending_pos).toHex()))
        .arg(s.pending_pos < s.pending.size());
}

}  // namespace

class tst_frame_receiver_walk : public QObject {
    Q_OBJECT

private slots:
    void same_as_per_byte_data() {
        QTest::addColumn<streams>("reads");
        // Each stream is cut into reads of these sizes in turn, and also read at once and byte by byte.
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<bool>("must_yield");
        const QList<int> all = {1, 2, 3, 5, 7, 8, 9, 13, 64, 300, 4096};

        QTest::newRow("short frames back to back")
            << streams{frame("\xEF\x01") + frame("\xEF") + frame(pattern(20, 1, false))} << all << true;
        QTest::newRow("flags inside the body")
            << streams{frame(bytes(30, '\x7E')) + frame(pattern(90, 2, true))} << all << true;
        QTest::newRow("longest L (255)")
            << streams{frame(pattern(251, 3, true)) + frame(pattern(251, 4, false))} << all << true;
        QTest::newRow("L above 255 reads only its low byte")
            << streams{frame(pattern(600, 5, false)) + frame(pattern(2043, 6, true))} << all << false;
        QTest::newRow("body past L, then a flag")
            << streams{wrong_length(pattern(40, 7, true), 20) + frame("\xEF\x02")} << all << false;
        QTest::newRow("L shorter than the format")
            << streams{wrong_length("\xEF\x03", 2) + frame("\xEF\x04")} << all << true;
        QTest::newRow("bad checksum, then a good frame") << streams{[] {
            QByteArray f = frame(pattern(50, 8, true));
            f[20] = char(f[20] ^ 1);
            return f + frame(pattern(10, 9, false));
        }()} << all << true;
        QTest::newRow("noise past the longest frame")
            << streams{QByteArray("\x7E\xC0\x10") + pattern(5000, 10, false).replace('\x7E', '\x11') +
                       frame(pattern(33, 11, true))}
            << all << true;
        QTest::newRow("doubled flags and other frame types")
            << streams{QByteArray("\x7E\x7E\x7E\xA0\x05\x01\x02\x7E") + frame("\xEF\x05") +
                       QByteArray("\x7E\x7E") + frame("\xEF\x06")}
            << all << true;
        QTest::newRow("random line") << streams{[] {
            QByteArray s;
            std::mt19937 rng(12);
            for (int i = 0; i < 60; ++i) {
                const int len = 1 + int(rng() % 260);
                switch (rng() % 4) {
                    case 0:
                        s += pattern(int(rng() % 40), rng(), true);
                        break;
                    case 1:
                        s += wrong_length(pattern(len, rng(), true), int(rng() % 300));
                        break;
                    default:
                        s += frame(pattern(len, rng(), rng() % 2 == 0));
                        break;
                }
            }
            return s;
        }()} << all << true;
    }
    void same_as_per_byte() {
        QFETCH(streams, reads);
        QFETCH(QList<int>, sizes);
        QFETCH(bool, must_yield);
        const QByteArray stream = reads.value(0);
        for (int size : sizes) {
            type_slip_buf now;
            type_slip_buf before;
            int frames = 0;
            for (int at = 0; at < stream.size(); at += size) {
                const QByteArray read = stream.mid(at, size);
                QByteArray a = HDLC_to_VUDODIV5(&now, read);
                QByteArray b = per_byte_receiver::decode(&before, read);
                for (;;) {
                    QCOMPARE(a.toHex(), b.toHex());
                    QCOMPARE(state_of(now), state_of(before));
                    if (a.isEmpty()) {
                        break;
                    }
                    ++frames;
                    a = HDLC_to_VUDODIV5(&now, QByteArray());
                    b = per_byte_receiver::decode(&before, QByteArray());
                }
            }
            // Frames that should come out do; the rest of the table only has to agree.
            QVERIFY2(frames > 0 || !must_yield, qPrintable(QStringLiteral("no frame at size %1").arg(size)));
        }
    }
};

QTEST_GUILESS_MAIN(tst_frame_receiver_walk)
#include "tst_frame_receiver_walk.moc"
