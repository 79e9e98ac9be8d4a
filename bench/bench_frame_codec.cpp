// Serial frame codec against a plain table-driven encoder and decoder written here, side by side in one
// run: encode, and decode with one frame per read, many frames per read and one byte per read. The
// reference copies body bytes in bulk, as any careful decoder does. Both
// decoders must give back every message sent, in order, or the benchmark fails.
#include <QByteArray>
#include <QList>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "bench_util.h"
#include "link/vudodiv5_frame.h"

namespace {

// --- the plain reference ---

std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int i = 0; i < 8; ++i) {
            v = (v & 1) ? (v >> 1) ^ 0x8408u : v >> 1;
        }
        t[b] = uint16_t(v);
    }
    return t;
}
const std::array<uint16_t, 256> table = make_table();

QByteArray ref_encode(const QByteArray& m) {
    const int len = m.size() + 4;
    QByteArray out;
    out.reserve(m.size() + 6);
    out.append(char(0x7E));
    out.append(char(0xC0 | ((len >> 8) & 7)));
    out.append(char(len & 0xFF));
    out.append(m);
    uint16_t fcs = 0xFFFF;
    for (int i = 1; i < out.size(); ++i) {
        fcs = uint16_t((fcs >> 8) ^ table[(fcs ^ uint8_t(out[i])) & 0xFF]);
    }
    fcs = uint16_t(~fcs);
    out.append(char(fcs & 0xFF));
    out.append(char(fcs >> 8));
    out.append(char(0x7E));
    return out;
}

// Flag, two format bytes, L - 4 message bytes, FCS, flag; frames of L up to 255 only. The body goes into
// a buffer of the longest frame in runs as long as the read allows, its FCS summed as it is copied.
struct ref_decoder {
    enum { hunt, format_1, format_2, body, closing } state = hunt;
    int need = 0;
    int have = 0;
    uint16_t fcs = 0xFFFF;
    char frame[256];  // message, FCS

    // Not inlined: like the product's decoder, it is called once per read.
    template <typename Out>
    __attribute__((noinline)) void feed(const char* p, int n, Out&& out) {
        for (int i = 0; i < n; ++i) {
            const uint8_t b = uint8_t(p[i]);
            switch (state) {
                case hunt:
                    if (b == 0x7E) {
                        state = format_1;
                    }
                    break;
                case format_1:
                    if (b != 0x7E) {
                        state = (b & 0xF8) == 0xC0 && (b & 7) == 0 ? format_2 : hunt;
                        fcs = uint16_t((0xFFFF >> 8) ^ table[(0xFFFF ^ b) & 0xFF]);
                    }
                    break;
                case format_2:
                    need = b - 4 + 2;
                    have = 0;
                    fcs = uint16_t((fcs >> 8) ^ table[(fcs ^ b) & 0xFF]);
                    state = need > 2 ? body : hunt;
                    break;
                case body: {
                    const int run = std::min(need - have, n - i);
                    const auto* r = reinterpret_cast<const uint8_t*>(p + i);
                    std::memcpy(frame + have, r, size_t(run));
                    // The FCS covers the message, not the two FCS bytes themselves.
                    const int summed = std::max(0, std::min(run, need - 2 - have));
                    uint16_t f = fcs;  // in a register, not in the object, while the run is summed
                    for (int k = 0; k < summed; ++k) {
                        f = uint16_t((f >> 8) ^ table[(f ^ r[k]) & 0xFF]);
                    }
                    fcs = f;
                    have += run;
                    i += run - 1;
                    if (have == need) {
                        state = closing;
                    }
                    break;
                }
                case closing:
                    if (b == 0x7E) {
                        const uint16_t good = uint16_t(~fcs);
                        if (uint8_t(frame[need - 2]) == (good & 0xFF) &&
                            uint8_t(frame[need - 1]) == (good >> 8)) {
                            out(QByteArray(frame, need - 2));
                        }
                    }
                    // The closing flag is not taken as the next opening one, as the product does.
                    state = hunt;
                    break;
            }
        }
    }
};

// --- the workload ---

// Message lengths as the meters send them: short replies, measurement sets, calibration records and a
// few of the longest frames.
QList<QByteArray> make_messages(int count) {
    static const int lengths[] = {2, 3, 4, 7, 9, 12, 20, 33, 47, 64, 75, 98, 120, 160, 200, 251};
    std::mt19937 rng(7);
    QList<QByteArray> out;
    for (int i = 0; i < count; ++i) {
        QByteArray m(lengths[i % 16], '\0');
        for (char& c : m) {
            c = char(rng() & 0xFF);
        }
        m[0] = char(0xEF);
        out << m;
    }
    return out;
}

QList<QByteArray> cut(const QByteArray& stream, int size) {
    QList<QByteArray> reads;
    for (int i = 0; i < stream.size(); i += size) {
        reads << stream.mid(i, size);
    }
    return reads;
}

int product_decode(const QList<QByteArray>& reads, QList<QByteArray>* got) {
    type_slip_buf s;
    int frames = 0;
    for (const QByteArray& r : reads) {
        for (QByteArray m = HDLC_to_VUDODIV5(&s, r); !m.isEmpty(); m = HDLC_to_VUDODIV5(&s, QByteArray())) {
            ++frames;
            if (got) {
                got->append(m);
            }
            bench::keep(m);
        }
    }
    return frames;
}

int reference_decode(const QList<QByteArray>& reads, QList<QByteArray>* got) {
    ref_decoder d;
    int frames = 0;
    for (const QByteArray& r : reads) {
        d.feed(r.constData(), r.size(), [&](QByteArray m) {
            ++frames;
            if (got) {
                got->append(m);
            }
            bench::keep(m);
        });
    }
    return frames;
}

struct row {
    const char* name;
    double product_ns;
    double reference_ns;
    double bytes;
};

void print(const row& r) {
    const double product_mbs = r.bytes / r.product_ns * 1000.0;
    const double reference_mbs = r.bytes / r.reference_ns * 1000.0;
    std::printf("codec  %-26s %8.1f MB/s  reference %8.1f MB/s  ratio %.2f\n", r.name, product_mbs,
                reference_mbs, r.reference_ns / r.product_ns);
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const QList<QByteArray> messages = make_messages(512);
    QByteArray stream;
    for (const QByteArray& m : messages) {
        stream += VUDODIV5_to_HDLC(m);
        if (VUDODIV5_to_HDLC(m) != ref_encode(m)) {
            std::fprintf(stderr, "encoders differ for a message of %d bytes\n", int(m.size()));
            return 1;
        }
    }
    double message_bytes = 0;
    for (const QByteArray& m : messages) {
        message_bytes += m.size();
    }

    struct mode {
        const char* name;
        QList<QByteArray> reads;
    };
    QList<mode> modes;
    {
        QList<QByteArray> frames;
        for (const QByteArray& m : messages) {
            frames << VUDODIV5_to_HDLC(m);
        }
        modes << mode{"decode, one frame per read", frames};
    }
    modes << mode{"decode, 4 KiB reads", cut(stream, 4096)};
    modes << mode{"decode, one byte per read", cut(stream, 1)};

    int failures = 0;
    for (const mode& m : modes) {
        QList<QByteArray> a;
        QList<QByteArray> b;
        product_decode(m.reads, &a);
        reference_decode(m.reads, &b);
        if (a != messages || b != messages) {
            std::fprintf(stderr, "%s: product %d, reference %d of %d frames\n", m.name, int(a.size()),
                         int(b.size()), int(messages.size()));
            ++failures;
        }
    }
    if (failures) {
        return 1;
    }
    std::printf("codec  %d messages, %d frame bytes, every frame back from both decoders in every mode\n",
                int(messages.size()), int(stream.size()));

    const auto enc = bench::side_by_side(
        [&] {
            for (const QByteArray& m : messages) {
                bench::keep(VUDODIV5_to_HDLC(m));
            }
        },
        [&] {
            for (const QByteArray& m : messages) {
                bench::keep(ref_encode(m));
            }
        },
        reps, 20);
    print({"encode", enc.first, enc.second, message_bytes});
    for (const mode& m : modes) {
        const int inner = m.reads.size() > 10000 ? 2 : 20;
        const auto dec = bench::side_by_side([&] { product_decode(m.reads, nullptr); },
                                             [&] { reference_decode(m.reads, nullptr); }, reps, inner);
        print({m.name, dec.first, dec.second, double(stream.size())});
    }
    return 0;
}
