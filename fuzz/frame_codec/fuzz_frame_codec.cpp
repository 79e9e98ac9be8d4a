// Arbitrary bytes in arbitrary read splits into the serial-frame receiver.
// Checks that the messages delivered do not depend on how the bytes were split into reads, that the
// receiver state stays in its known states and that every message delivered re-frames to itself.
#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/vudodiv5_frame.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

void drain(type_slip_buf& s, const QByteArray& read, QList<QByteArray>& out) {
    QByteArray m = HDLC_to_VUDODIV5(&s, read);
    while (!m.isEmpty()) {
        out << m;
        m = HDLC_to_VUDODIV5(&s, QByteArray());
    }
    check(s.state == 0 || s.state == 1 || s.state == 2 || s.state == 7);
    check(s.buf.size() <= 2045);
}

}  // namespace

// Input: a split byte k, then the stream. Reads are cut at lengths taken from the stream itself
// (byte value XOR k, 0 meaning an empty read), so the fuzzer controls both bytes and splits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t k = data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    type_slip_buf whole;
    QList<QByteArray> expected;
    drain(whole, stream, expected);

    type_slip_buf split;
    QList<QByteArray> got;
    int pos = 0;
    while (pos < stream.size()) {
        const int len = static_cast<uint8_t>(stream[pos]) ^ k;
        drain(split, stream.mid(pos, len), got);
        pos += len;
        if (len == 0) {
            drain(split, stream.mid(pos, 1), got);
            pos += 1;
        }
    }
    check(got == expected);

    for (const QByteArray& m : expected) {
        check(!m.isEmpty());
        type_slip_buf fresh;
        QList<QByteArray> again;
        drain(fresh, VUDODIV5_to_HDLC(m), again);
        // A message longer than 251 bytes can only have come from a frame that fooled the FCS.
        check(m.size() > 251 || again == QList<QByteArray>{m});
    }
    return 0;
}
