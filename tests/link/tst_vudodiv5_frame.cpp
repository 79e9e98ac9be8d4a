/*
 * Tests the frame codec without a port: the checksum, the encoder's byte layout, and the receiver
 * that turns reads back into messages. Each HDLC_to_VUDODIV5 call takes new bytes and returns at
 * most one message; further calls with an empty array fetch the messages still waiting, until an
 * empty result. Everything the receiver remembers lives in a type_slip_buf, so a test picks a
 * fresh or a carried-over receiver by the object it passes. Expected messages are mostly compared
 * as whole lists, which catches lost, doubled and reordered ones alike.
 */
#include <QTest>

#include "link/DLMS_CRC.h"
#include "link/vudodiv5_frame.h"

using chunks = QList<QByteArray>;
using messages = QList<QByteArray>;

// Both aliases name the same type, so this one declaration serves the messages columns too; a
// second would be a redefinition.
Q_DECLARE_METATYPE(chunks)

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// A message of n bytes with no flag in it.
QByteArray filler(int n) {
    QByteArray m(n, '\0');
    for (int i = 0; i < n; ++i) {
        // The remainder is at most 0x7C, so 0x7E cannot occur and nothing in the message can pass
        // for an opening flag.
        m[i] = static_cast<char>(i % 0x7D);
    }
    return m;
}

// A message of n bytes full of flags and frame-format look-alikes.
QByteArray flaggy(int n) {
    QByteArray m(n, '\x7E');
    for (int i = 0; i < n; i += 3) {
        // The result for n = 5 is C0 7E 7E C3 7E. A flag followed by a byte with high nibble C
        // looks like the start of a frame, so a receiver that trusted flags over the length would
        // cut the message short.
        m[i] = static_cast<char>(0xC0 + i % 16);
    }
    return m;
}

// Everything a port would deliver for these reads, drained after every read.
messages receive(type_slip_buf& s, const chunks& reads) {
    messages out;
    for (const QByteArray& read : reads) {
        QByteArray m = HDLC_to_VUDODIV5(&s, read);
        // An empty result ends the draining, so a frame with an empty message must not produce one
        // while later frames still wait.
        while (!m.isEmpty()) {
            out << m;
            m = HDLC_to_VUDODIV5(&s, QByteArray());
        }
    }
    return out;
}

// A new receiver for each call, so rows of a table cannot affect each other.
messages receive(const chunks& reads) {
    type_slip_buf s;
    return receive(s, reads);
}

// One byte per read puts a call boundary between every two bytes, so each step of the receiver has
// to survive in its stored state.
chunks bytewise(const QByteArray& data) {
    chunks out;
    for (char c : data) {
        out << QByteArray(1, c);
    }
    return out;
}

}  // namespace

class tst_vudodiv5_frame : public QObject {
    Q_OBJECT

private slots:
    void fcs_known_answers_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("fcs");
        // This is the usual check value of CRC-16/X-25, which starts at FFFF and inverts the
        // result. That is also why no bytes at all give 0: the start value is inverted unchanged.
        QTest::newRow("check string") << QByteArray("123456789") << 0x906E;
        QTest::newRow("no bytes") << QByteArray() << 0;
        // Format bytes and message of the EF 49 01 frame: its FCS is sent as B0 10.
        QTest::newRow("frame EF4901") << hex("C007EF4901") << 0x10B0;
    }
    void fcs_known_answers() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, fcs);
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
        QCOMPARE(int(DLMS_crc_buff(p, unsigned(bytes.size()))), fcs);
    }

    void fcs_table_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("value");
        QTest::newRow("0") << 0 << 0x0000;
        QTest::newRow("1") << 1 << 0x1189;
        QTest::newRow("2") << 2 << 0x2312;
        // Index 128 gives the reflected polynomial itself, 0x8408, because its single set bit
        // reaches the low end only on the last of the eight shifts.
        QTest::newRow("128") << 128 << 0x8408;
        QTest::newRow("255") << 255 << 0x0F78;
    }
    void fcs_table() {
        QFETCH(int, index);
        QFETCH(int, value);
        QCOMPARE(int(fcstab[index]), value);
        // From a zero register, one step must return the bare table entry, which ties the byte
        // function to the table.
        QCOMPARE(int(DLMS_crc_byte(0, uint8_t(index))), value);
    }

    void encode_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("EF4901") << hex("EF4901") << hex("7EC007EF4901B0107E");
        QByteArray empty = hex("7EC004");
        // With no message, L is 4: two format bytes and two FCS bytes. The FCS then covers just C0
        // 04 and goes out low byte first.
        const uint16_t f = DLMS_crc_buff(reinterpret_cast<const uint8_t*>("\xC0\x04"), 2);
        empty.append(char(f & 0xFF)).append(char(f >> 8)).append('\x7E');
        QTest::newRow("empty message") << QByteArray() << empty;
    }
    void encode() {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, frame);
        QCOMPARE(VUDODIV5_to_HDLC(message).toHex(), frame.toHex());
    }

    void encode_layout_data() {
        QTest::addColumn<int>("n");
        QTest::newRow("flags inside") << 5;
        QTest::newRow("251") << 251;
        // L = 256 no longer fits the low byte, so the format bytes become C1 00.
        QTest::newRow("252, L=256") << 252;
        QTest::newRow("2043, the longest") << 2043;
        // L = 2048 is 0x800, whose low 11 bits are all zero, so the format bytes read C0 00
        // although the whole message is still sent.
        QTest::newRow("2044, length cut to 11 bits") << 2044;
    }
    void encode_layout() {
        QFETCH(int, n);
        const QByteArray m = flaggy(n);
        const QByteArray f = VUDODIV5_to_HDLC(m);
        const int len = n + 4;
        QCOMPARE(f.size(), n + 6);
        QCOMPARE(uint8_t(f[0]), uint8_t(0x7E));
        QCOMPARE(uint8_t(f[1]), uint8_t(0xC0 | ((len >> 8) & 7)));
        QCOMPARE(uint8_t(f[2]), uint8_t(len & 0xFF));
        QCOMPARE(f.mid(3, n), m);  // no byte stuffing
        // The FCS starts after the opening flag and covers the two format bytes and the message,
        // hence n + 2 bytes.
        const uint16_t fcs =
            DLMS_crc_buff(reinterpret_cast<const uint8_t*>(f.constData()) + 1, unsigned(n + 2));
        QCOMPARE(uint8_t(f[3 + n]), uint8_t(fcs & 0xFF));
        QCOMPARE(uint8_t(f[4 + n]), uint8_t(fcs >> 8));
        QCOMPARE(uint8_t(f[5 + n]), uint8_t(0x7E));
    }

    void decode_data() {
        QTest::addColumn<chunks>("reads");
        QTest::addColumn<messages>("expected");

        const QByteArray a = hex("EF4901");
        const QByteArray b = hex("EF06");
        const QByteArray fa = VUDODIV5_to_HDLC(a);
        const QByteArray fb = VUDODIV5_to_HDLC(b);
        QByteArray bad = fa;
        // Byte 4 is the 49 of the message, which becomes 48; in the copy below, byte 6 is the low
        // FCS byte.
        bad[4] = char(bad[4] ^ 0x01);
        QByteArray bad_fcs = fa;
        bad_fcs[6] = char(bad_fcs[6] ^ 0x80);
        const QByteArray flags_inside = hex("7E7E017E");

        QTest::newRow("one frame") << chunks{fa} << messages{a};
        QTest::newRow("flags inside the message")
            << chunks{VUDODIV5_to_HDLC(flags_inside)} << messages{flags_inside};
        QTest::newRow("split in two") << chunks{fa.left(4), fa.mid(4)} << messages{a};
        QTest::newRow("byte by byte") << bytewise(fa) << messages{a};
        QTest::newRow("split before closing flag") << chunks{fa.chopped(1), fa.right(1)} << messages{a};
        QTest::newRow("leading garbage") << chunks{hex("0011C0FFC8") + fa} << messages{a};
        QTest::newRow("repeated opening flags") << chunks{hex("7E7E7E7E") + fa} << messages{a};
        // The flag stays in force while bytes that cannot start a format are skipped: after 7E 00
        // 11 FF, the C0 07 that follows still begins the frame without a flag of its own.
        QTest::newRow("noise after the flag") << chunks{hex("7E0011FF") + fa.mid(1)} << messages{a};
        QTest::newRow("garbage between frames") << chunks{fa + hex("123456") + fb} << messages{a, b};
        // The flag closing a bad frame does not open the next one.
        QTest::newRow("corrupted byte, then a good frame") << chunks{bad, fb} << messages{b};
        QTest::newRow("corrupted FCS, then a good frame") << chunks{bad_fcs + fb} << messages{b};
        QTest::newRow("bad frame, then a good one in one read") << chunks{bad + fb} << messages{b};
        // One flag between two frames closes the first and is not taken as the opening of the second.
        QTest::newRow("shared flag after a bad frame") << chunks{bad.chopped(1) + fb} << messages{};
        QTest::newRow("shared flag after a good frame") << chunks{fa.chopped(1) + fb} << messages{a};
        QTest::newRow("frame of another type") << chunks{hex("7EA007EF4901B0107E"), fb} << messages{b};
        QTest::newRow("empty message, L=4") << chunks{VUDODIV5_to_HDLC(QByteArray())} << messages{};
        QTest::newRow("empty message, then a good frame")
            << chunks{VUDODIV5_to_HDLC(QByteArray()), fb} << messages{b};
        QTest::newRow("two frames in one read") << chunks{fa + fb} << messages{a, b};
        QTest::newRow("three frames, the last split")
            << chunks{fa + fb + fa.left(3), fa.mid(3)} << messages{a, b, a};
        QTest::newRow("frame end and next frame in one read")
            << chunks{fa.left(5), fa.mid(5) + fb} << messages{a, b};
        // Length and FCS are complete here, but a message is handed out only once its closing flag
        // has arrived.
        QTest::newRow("no closing flag yet") << chunks{fa.chopped(1)} << messages{};
        QTest::newRow("251 bytes") << chunks{VUDODIV5_to_HDLC(flaggy(251))} << messages{flaggy(251)};
        QTest::newRow("251 bytes, byte by byte")
            << bytewise(VUDODIV5_to_HDLC(flaggy(251))) << messages{flaggy(251)};
        // A message of 251 bytes gives L = 255, the longest the receiver takes; one byte more
        // gives 256 and must yield nothing. The filler has no flag in it, so no part of the
        // refused message can open a frame.
        QTest::newRow("252 bytes") << chunks{VUDODIV5_to_HDLC(filler(252))} << messages{};
        QTest::newRow("252 bytes, then a good frame")
            << chunks{VUDODIV5_to_HDLC(filler(252)), fb} << messages{b};
        QTest::newRow("1000 bytes") << chunks{VUDODIV5_to_HDLC(filler(1000))} << messages{};
    }
    void decode() {
        QFETCH(chunks, reads);
        QFETCH(messages, expected);
        QCOMPARE(receive(reads), expected);
    }

    // One line stream cut into reads of every size that matters to the receiver (a byte, a few bytes,
    // just around the point where it switches from appending to writing into its buffer, frame-sized
    // and larger): the same messages come back whatever the cut, also when a part of the reads is
    // drained only after the next one came.
    void decode_any_cut_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("drain_late");
        for (int size : {1, 2, 3, 7, 8, 9, 10, 11, 16, 64, 255, 4096}) {
            QTest::addRow("reads of %d", size) << size << false;
            QTest::addRow("reads of %d, drained late", size) << size << true;
        }
    }
    void decode_any_cut() {
        QFETCH(int, size);
        QFETCH(bool, drain_late);
        const QByteArray a = hex("EF4901"), b = hex("EF06");
        QByteArray bad = VUDODIV5_to_HDLC(hex("EF0A07"));
        bad[4] = char(bad[4] ^ 0x01);
        QByteArray stream;
        stream += VUDODIV5_to_HDLC(a) + VUDODIV5_to_HDLC(b) + bad + VUDODIV5_to_HDLC(b);
        // The stream mixes in everything that must be passed over: noise, doubled flags, an empty
        // message, a frame of another type and one that is too long. None of them appears in the
        // expected list, and none may cost the frame after it.
        stream += hex("00117E7E") + VUDODIV5_to_HDLC(flaggy(251)) + VUDODIV5_to_HDLC(QByteArray());
        stream += hex("7EA007EF4901B0107E") + VUDODIV5_to_HDLC(filler(300)) + VUDODIV5_to_HDLC(flaggy(40));
        for (int i = 0; i < 30; ++i) {
            stream += VUDODIV5_to_HDLC(filler(i + 1));
        }
        messages expected{a, b, b, flaggy(251), flaggy(40)};
        for (int i = 0; i < 30; ++i) {
            expected << filler(i + 1);
        }

        type_slip_buf s;
        messages got;
        // Each read number decides whether its messages are drained at once or left waiting, so in
        // the late rows new bytes regularly meet old ones still pending.
        for (int at = 0, read = 0; at < stream.size(); at += size, ++read) {
            QByteArray m = HDLC_to_VUDODIV5(&s, stream.mid(at, size));
            // Late: only the first message of every other read is taken at once, the rest after the
            // next read has come in behind it.
            while (!m.isEmpty()) {
                got << m;
                if (drain_late && read % 2 == 0) {
                    break;
                }
                m = HDLC_to_VUDODIV5(&s, QByteArray());
            }
        }
        // Collects what the last read left waiting. With reads of 4096 the whole stream comes in
        // as read 0, so in the late row every message but the first comes out here.
        for (QByteArray m = HDLC_to_VUDODIV5(&s, QByteArray()); !m.isEmpty();
             m = HDLC_to_VUDODIV5(&s, QByteArray())) {
            got << m;
        }
        QCOMPARE(got, expected);
        // The stream ends with a whole frame, so nothing may be left over, and the last closing
        // flag must not count as an opening one.
        QVERIFY(s.buf.isEmpty());
        QCOMPARE(int(s.state), 0);
    }

    // Every message length the receiver can take comes back intact; longer ones do not.
    void round_trip_by_length() {
        for (int n = 1; n <= 260; ++n) {
            type_slip_buf s;
            const QByteArray m = flaggy(n);
            const messages got = receive(s, chunks{VUDODIV5_to_HDLC(m)});
            if (n <= 251) {
                QVERIFY2(got == messages{m}, qPrintable(QString::number(n)));
            } else {
                // Only the absence of m is required. The body is full of flags and format
                // look-alikes, so this check does not rule out other messages being found in it.
                QVERIFY2(!got.contains(m), qPrintable(QString::number(n)));
            }
        }
    }

    void only_the_first_frame_without_draining() {
        type_slip_buf s;
        const QByteArray a = hex("01"), b = hex("02");
        QCOMPARE(HDLC_to_VUDODIV5(&s, VUDODIV5_to_HDLC(a) + VUDODIV5_to_HDLC(b)), a);
        QCOMPARE(HDLC_to_VUDODIV5(&s, QByteArray()), b);
        QCOMPARE(HDLC_to_VUDODIV5(&s, QByteArray()), QByteArray());
    }

    // A large read holding many frames and the start of one more: draining gives every frame in order,
    // and a later read completes the last one.
    void many_frames_in_one_read() {
        type_slip_buf s;
        QByteArray input;
        messages sent;
        for (int i = 0; i < 380; ++i) {
            // Numbered messages of fixed width show at once which frame is missing or out of
            // order. Each frame takes 7 + 6 = 13 bytes, so the read holds 4940 bytes plus the
            // start of one more frame.
            const QByteArray m = QByteArray::number(i).rightJustified(7, '0');
            sent << m;
            input += VUDODIV5_to_HDLC(m);
        }
        const QByteArray last = VUDODIV5_to_HDLC(hex("EF4901"));
        input += last.left(4);
        messages got;
        for (QByteArray m = HDLC_to_VUDODIV5(&s, input); !m.isEmpty();
             m = HDLC_to_VUDODIV5(&s, QByteArray())) {
            got << m;
        }
        QCOMPARE(got, sent);
        // The four bytes 7E C0 07 EF survived the draining, so the remaining five complete the
        // frame.
        QCOMPARE(HDLC_to_VUDODIV5(&s, last.mid(4)), hex("EF4901"));
    }

    // New bytes that arrive while frames of an earlier read still wait go in behind them.
    void new_read_before_the_draining_is_done() {
        type_slip_buf s;
        const QByteArray a = hex("01"), b = hex("02"), c = hex("03");
        QCOMPARE(HDLC_to_VUDODIV5(&s, VUDODIV5_to_HDLC(a) + VUDODIV5_to_HDLC(b)), a);
        // The call brings the bytes of c but returns b, the oldest message waiting; c needs a call
        // of its own.
        QCOMPARE(HDLC_to_VUDODIV5(&s, VUDODIV5_to_HDLC(c)), b);
        QCOMPARE(HDLC_to_VUDODIV5(&s, QByteArray()), c);
        QCOMPARE(HDLC_to_VUDODIV5(&s, QByteArray()), QByteArray());
    }

    void state_after_a_frame_is_reset() {
        type_slip_buf s;
        QCOMPARE(HDLC_to_VUDODIV5(&s, VUDODIV5_to_HDLC(hex("EF4901"))), hex("EF4901"));
        QVERIFY(s.buf.isEmpty());
        QCOMPARE(int(s.state), 0);
        QCOMPARE(int(s.count), 0);
        QCOMPARE(int(s.expected_len), 0);
        QCOMPARE(int(s.frame_type), 0);
        // The checksum restarts at FFFF, not 0; any other value left here would make the next good
        // frame fail.
        QCOMPARE(int(s.fcs), 0xFFFF);
        QCOMPARE(int(s.rx_fcs), 0);
    }

    void partial_frame_is_carried_over() {
        type_slip_buf s;
        QVERIFY(HDLC_to_VUDODIV5(&s, hex("7EC007EF")).isEmpty());
        QCOMPARE(int(s.state), 7);
        QCOMPARE(int(s.expected_len), 7);
        QCOMPARE(int(s.frame_type), 0xC);
        // The count includes the format bytes, C0 07 and EF making 3, while buf holds only the
        // message byte. The type is the high nibble of C0.
        QCOMPARE(int(s.count), 3);
        QCOMPARE(s.buf, hex("EF"));
        QCOMPARE(HDLC_to_VUDODIV5(&s, hex("4901B0107E")), hex("EF4901"));
    }

    void clear_drops_partial_and_kept_bytes() {
        type_slip_buf s;
        const QByteArray fa = VUDODIV5_to_HDLC(hex("01"));
        // After the first message, one whole frame and the first three bytes of another are still
        // held.
        QCOMPARE(HDLC_to_VUDODIV5(&s, fa + fa + fa.left(3)), hex("01"));
        VUDODIV5_Clear(&s);
        // An empty result here shows that the waiting frame is gone; the next call shows the same
        // for the partial one, whose remaining bytes no longer complete anything.
        QCOMPARE(HDLC_to_VUDODIV5(&s, QByteArray()), QByteArray());
        QCOMPARE(HDLC_to_VUDODIV5(&s, fa.mid(3)), QByteArray());
        QCOMPARE(int(s.state), 1);  // the rest of the frame was hunted through; its closing flag opens
        QCOMPARE(HDLC_to_VUDODIV5(&s, fa), hex("01"));
    }

    // Line noise without flags must not grow the receiver without end, in large reads or byte by byte.
    void endless_noise_is_bounded_data() {
        QTest::addColumn<int>("read_size");
        QTest::newRow("reads of 1000") << 1000;
        QTest::newRow("one byte per read") << 1;
    }
    void endless_noise_is_bounded() {
        QFETCH(int, read_size);
        type_slip_buf s;
        // The header announces L = 16, and the zeros that follow never supply a closing flag, so
        // the receiver is left inside a frame that cannot end properly.
        QVERIFY(HDLC_to_VUDODIV5(&s, hex("7EC010")).isEmpty());
        for (int i = 0; i < 100000 / read_size; ++i) {
            QVERIFY(HDLC_to_VUDODIV5(&s, QByteArray(read_size, '\0')).isEmpty());
            // Checked after every read, because a size that is right only at the end could hide
            // growth in between.
            QVERIFY(s.buf.size() <= 2045);
        }
        // The abandoned frame must not swallow the next good one.
        QCOMPARE(HDLC_to_VUDODIV5(&s, VUDODIV5_to_HDLC(hex("EF06"))), hex("EF06"));
    }
};

// The codec needs no event loop, so no application object is created.
QTEST_APPLESS_MAIN(tst_vudodiv5_frame)
#include "tst_vudodiv5_frame.moc"
