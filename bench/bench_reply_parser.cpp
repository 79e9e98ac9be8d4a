// The station's reply parser over a mix of replies the virtual meters give to the stations' commands
// (made at start from the meter model of the simulator, for every meter of the demo benches), against a
// floor that does the least any decoder into the decoded-reply map does: one map entry per reply
// holding the reply as hexadecimal text.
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

// Replies of every meter of the bench file: the measurement set as often as a calibration asks for
// it, every other reading command once.
bool replies_of(const QString& path, QList<QByteArray>* out, QString* error) {
    bench_config config;
    if (!bench_file::read(path, &config, error)) {
        return false;
    }
    namespace mc = meter_commands;
    const char* once[] = {mc::identity,  mc::calib_read,  mc::pulse_read,   mc::display_read, mc::relay_read,
                          mc::mode_read, mc::module_type, mc::module_state, mc::radio_read,   "EF0F04",
                          "EF10040000",  "EF10040001",    "EF0A01"};
    for (const meter_options& options : config.meters) {
        virtual_meter meter(options, &config.load);
        qint64 now = kT0;
        for (const char* command : once) {
            const QByteArray reply = meter.handle(QByteArray::fromHex(command), now += 100);
            if (!reply.isEmpty()) {
                *out << reply;
            }
        }
        for (int i = 0; i < 30; ++i) {
            const QByteArray reply = meter.handle(QByteArray::fromHex(mc::measure), now += 1000);
            if (!reply.isEmpty()) {
                *out << reply;
            }
        }
    }
    return true;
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
        decoded += reply_parser::decode(r).map.isEmpty() ? 0 : 1;
    }
    std::printf(
        "parser %d replies from the virtual meters, %d bytes, %d decoded into a map; trace lines off\n",
        int(mix.size()), int(bytes), decoded);

    const auto t = bench::side_by_side(
        [&] {
            for (const QByteArray& r : mix) {
                bench::keep(reply_parser::decode(r));
            }
        },
        [&] {
            for (const QByteArray& r : mix) {
                QVariantMap m;
                m.insert(QStringLiteral("hex"), QString::fromLatin1(r.toHex()));
                bench::keep(m);
            }
        },
        reps, 20);
    const double per_reply = t.first / mix.size();
    std::printf(
        "parser  decode                     %8.2f us/reply %8.1f MB/s  floor %8.2f us/reply  ratio %.2f\n",
        per_reply / 1000.0, bytes / t.first * 1000.0, t.second / mix.size() / 1000.0, t.second / t.first);
    return 0;
}
