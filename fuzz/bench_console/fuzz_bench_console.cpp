// Arbitrary lines typed at the bench console of a running bench of two meters: every line gets an
// answer that starts "ok", "error:" or is the help text, and no command upsets the bench.
#include <QCoreApplication>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "sim/cli/bench_console.h"
#include "sim/meter/meter_bench.h"

namespace {
meter_bench* bench = nullptr;
bench_console* console = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    debug_level = 0;
    static QCoreApplication app(*argc, *argv);
    bench_config config;
    meter_options a;
    a.name = QStringLiteral("etalon");
    a.modem = 1001;
    a.reference = true;
    meter_options b;
    b.name = QStringLiteral("dut");
    b.modem = 1002;
    config.meters = {a, b};
    bench = new meter_bench;
    QString error;
    if (!bench->start(config, &error)) {
        __builtin_trap();
    }
    console = new bench_console(bench);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QString help = console->run(QStringLiteral("help"));
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString answer = console->run(line);
        if (!answer.startsWith(QLatin1String("ok ")) && !answer.startsWith(QLatin1String("error: ")) &&
            answer != help) {
            __builtin_trap();
        }
    }
    return 0;
}
