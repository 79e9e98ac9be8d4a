// The station's reply parser over the measurement-set replies the virtual meters give (made at start from
// the meter model of the simulator, for every meter of the demo benches), against a plain careful decoder
// written here that builds the same decoded-reply map from the same replies: one pass of upper-case
// hexadecimal, the OBIS key written straight from its six bytes. Both maps must be equal for every reply,
// or the benchmark fails.
#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QVariantMap>
#include <cstdio>

#include "bench_util.h"
#include "logging/trace.h"
#include "meter/meter_commands.h"
#include "meter/reply_parser.h"
#include "sim/meter/bench_config.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/virtual_meter.h"

namespace {

constexpr qint64 kT0 = 1700000000000;

// The measurement-set replies of every meter of the bench file, as often as a calibration asks.
bool replies_of(const QString& path, QList<QByteArray>* out, QString* error) {
    bench_config config;
    if (!bench_file::read(path, &config, error)) {
        return false;
    }
    for (const meter_options& options : config.meters) {
        virtual_meter meter(options, &config.load);
        qint64 now = kT0;
        // The identity first: some meters answer measurements only once they are known.
        meter.handle(QByteArray::fromHex(meter_commands::identity), now += 100);
        for (int i = 0; i < 30; ++i) {
            const QByteArray reply = meter.handle(QByteArray::fromHex(meter_commands::measure), now += 1000);
            if (!reply.isEmpty()) {
                *out << reply;
            }
        }
    }
    return true;
}

// --- the floor ---

const char digits[] = "0123456789ABCDEF";

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reply 40: <frame index> <head> <time:4> then records <packed OBIS> <value:4, MSB first>.
QVariantMap floor_decode(const QByteArray& reply) {
    QVariantMap map;
    const int n = reply.size();
    const auto* b = reinterpret_cast<const uint8_t*>(reply.constData());
    if (n == 0 || b[0] != 0x40) {
        return map;
    }
    QByteArray hex(2 * n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) {
        hex[2 * i] = digits[b[i] >> 4];
        hex[2 * i + 1] = digits[b[i] & 15];
    }
    map.insert(QStringLiteral("payload"), hex);
    map.insert(QStringLiteral("header"), 0x40);
    if (n <= 6) {
        map.insert(QStringLiteral("error"), QStringLiteral("no header data"));
        return map;
    }
    map.insert(QStringLiteral("index_send"), int{b[1]});
    map.insert(QStringLiteral("index_head"), int{b[2]});
    map.insert(QStringLiteral("timestamp"), uint{be32(b + 3)});
    QVariantMap values;
    int pos = 7;
    while (n >= 13 && n - pos >= 6) {
        uint8_t o[6];
        int len;
        const uint8_t b0 = b[pos];
        if (b0 & 0x80) {
            len = 2;
            const uint8_t b1 = b[pos + 1];
            o[0] = (b1 >> 3) & 1, o[1] = 0, o[2] = b0 & 0x7F, o[3] = b1 >> 4, o[4] = b1 & 7, o[5] = 255;
        } else if ((b0 & 0xC0) == 0x40) {
            len = 4;
            o[0] = (b0 >> 3) & 7, o[1] = b0 & 7, o[2] = b[pos + 1], o[3] = b[pos + 2], o[4] = b[pos + 3];
            o[5] = 255;
        } else {
            len = 6;
            o[0] = b0 & 0x3F;
            for (int k = 1; k < 6; ++k) {
                o[k] = b[pos + k];
            }
        }
        if (n - pos - len < 4) {
            break;
        }
        const uint32_t raw = be32(b + pos + len);
        double value = raw / 1000.0;
        if (o[3] == 7) {
            value = o[2] % 20 > 4 ? int32_t(raw) / 1000.0 : double(int32_t(raw));
        }
        QString key(12, Qt::Uninitialized);
        QChar* k = key.data();
        for (int i = 0; i < 6; ++i) {
            k[2 * i] = QLatin1Char(digits[o[i] >> 4]);
            k[2 * i + 1] = QLatin1Char(digits[o[i] & 15]);
        }
        values.insert(key, value);
        pos += len + 4;
    }
    if (values.isEmpty()) {
        return {};
    }
    map.insert(QStringLiteral("data"), values);
    if (pos != n) {
        map.insert(QStringLiteral("error"), QStringLiteral("not null tail"));
    }
    return map;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // Trace lines off: what they cost is the log's, not the parser's.
    debug_level = 0;
    const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    QList<QByteArray> mix;
    for (const char* name :
         {"demo.json", "demo_three_phase.json", "inspection.json", "self_calibration.json"}) {
        QString error;
        if (!replies_of(QStringLiteral(TARVEL_BENCHES_DIR "/") + QLatin1String(name), &mix, &error)) {
            std::fprintf(stderr, "%s: %s\n", name, qPrintable(error));
            return 1;
        }
    }
    double bytes = 0;
    int decoded = 0;
    for (const QByteArray& r : mix) {
        bytes += r.size();
        const QVariantMap product = reply_parser::decode(r).map;
        if (product != floor_decode(r)) {
            std::fprintf(stderr, "the maps differ for the reply %s\n", r.toHex().constData());
            return 1;
        }
        decoded += product.contains(QStringLiteral("data")) ? 1 : 0;
    }
    if (decoded == 0) {
        std::fprintf(stderr, "no measurement-set reply decoded\n");
        return 1;
    }
    std::printf(
        "parser %d measurement-set replies from the virtual meters, %d bytes, %d with values, the same map "
        "from both; trace lines off\n",
        int(mix.size()), int(bytes), decoded);

    const auto t = bench::side_by_side(
        [&] {
            for (const QByteArray& r : mix) {
                bench::keep(reply_parser::decode(r));
            }
        },
        [&] {
            for (const QByteArray& r : mix) {
                bench::keep(floor_decode(r));
            }
        },
        reps, 20);
    const double per_reply = t.first / mix.size();
    std::printf(
        "parser  decode                     %8.2f us/reply %8.1f MB/s  floor %8.2f us/reply  ratio %.2f\n",
        per_reply / 1000.0, bytes / t.first * 1000.0, t.second / mix.size() / 1000.0, t.second / t.first);
    return 0;
}
