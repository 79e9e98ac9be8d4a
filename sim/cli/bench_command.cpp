/*
 * Turns the command line into a running bench of virtual meters. The options are registered on the
 * parser first, and once it has parsed the arguments, start reads the JSON file into one
 * bench_config and lays the other options over it. Nothing is opened until that configuration is
 * complete, so a bad value ends the start with a null result and a message. The order of the
 * overrides matters, since later ones act on the meters that earlier ones added.
 */
#include "sim/cli/bench_command.h"

#include <QCommandLineParser>
#include <QTextStream>

#include "sim/cli/bench_console.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/bench_positions.h"
#include "sim/meter/meter_bench.h"
#include "sim/meter/pty_port.h"

namespace {

const char kBench[] = "bench";
const char kUnlock[] = "unlock-hex";
const char kReboot[] = "reboot-hex";
const char kFault[] = "fault";
const char kRestart[] = "restart-ms";
const char kConsole[] = "console";
const char kLineRate[] = "line-rate";
const char kPositions[] = "positions";
const char kCircuit[] = "circuit";
// From the slowest line a meter port is set to up to what a USB adapter still carries.
constexpr int kMinRate = 300;
constexpr int kMaxRate = 4000000;

// "--fault NAME:FAULT" for one meter, or "--fault FAULT" for all of them.
bool apply_fault(const QString& text, bench_config* config, QString* error) {
    // The last colon splits the text, so a meter name may hold colons itself: "a:b:FAULT" gives
    // meter "a:b". Without a colon the index is -1, and mid(0) takes the whole text as the fault.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    const QString meter = colon >= 0 ? text.left(colon) : QString();
    const QString name = text.mid(colon + 1);
    meter_fault fault;
    if (!meter_faults::from_name(name, &fault)) {
        *error = QStringLiteral("--fault %1: unknown fault (known: %2)")
                     .arg(text, meter_faults::names().join(", "));
        return false;
    }
    bool found = false;
    // No stop at the first match: an empty meter part selects every meter, and a name or decimal
    // modem number may fit several.
    for (meter_options& m : config->meters) {
        if (meter.isEmpty() || m.name == meter || QString::number(m.modem) == meter) {
            m.faults.set(fault, true);
            found = true;
        }
    }
    if (!found) {
        *error = QStringLiteral("--fault %1: no meter %2 on the bench").arg(text, meter);
    }
    return found;
}

}  // namespace

// Must run before the parser processes the arguments, or these options are rejected as unknown.
void bench_command::add_options(QCommandLineParser& parser) {
    parser.addOption({kBench, "Run the bench of virtual meters that the JSON file describes.", "file"});
    parser.addOption({kUnlock, "Unlock value after EF85 for every meter (four hex digits).", "hex"});
    parser.addOption({kReboot, "Reboot confirmation after EF82 for every meter (four hex digits).", "hex"});
    parser.addOption(
        {kFault, "Switch a fault on: METER:FAULT for one meter, FAULT for all (repeatable).", "meter:fault"});
    parser.addOption({kRestart, "Restart time of every meter after a reboot, in ms.", "ms"});
    parser.addOption({kConsole, "Read bench commands from standard input (event, fault, telesignal, load)."});
    parser.addOption({kPositions,
                      "Calibrate on N positions: the first meter under calibration of the file is copied "
                      "to positions 2 to N (name-k, modem + k - 1, link-k), 1 to 8.",
                      "n"});
    parser.addOption(
        {kCircuit, "The current circuit of the bench: series or isolated (overrides the file).", "circuit"});
    parser.addOption(
        {kLineRate,
         "Every byte takes its line time at this rate (8N1: ten bits a byte), both ways, on every "
         "port, each port on its own; without it bytes pass at once.",
         "baud"});
}

bool bench_command::wanted(const QCommandLineParser& parser) {
    return parser.isSet(kBench);
}

// The caller owns the result through parent; on null, *error holds the reason.
meter_bench* bench_command::start(const QCommandLineParser& parser, QObject* parent, QString* error) {
    bench_config config;
    if (!bench_file::read(parser.value(kBench), &config, error)) {
        return nullptr;
    }
    // The loop hands on the arrays' own addresses, so key == kUnlock below compares pointers, not
    // text. It holds only while both sides name the same array; a string literal in the list would
    // break it.
    for (const char* key : {kUnlock, kReboot}) {
        if (!parser.isSet(key)) {
            continue;
        }
        QByteArray value;
        if (!bench_file::parse_key(parser.value(key), &value)) {
            *error = QStringLiteral("--%1 needs four hexadecimal digits").arg(key);
            return nullptr;
        }
        for (meter_options& m : config.meters) {
            (key == kUnlock ? m.unlock_key : m.reboot_key) = value;
        }
    }
    // Comes before the faults and the restart time, so that "name-2:FAULT" finds its copy and the
    // copies get the restart time too.
    if (parser.isSet(kPositions)) {
        bool ok = false;
        const int n = parser.value(kPositions).toInt(&ok);
        if (!ok) {
            *error =
                QStringLiteral("--positions needs a number from 1 to %1").arg(bench_positions::kMaxPositions);
            return nullptr;
        }
        // Only the dashes are put in front, so the message from expand has to begin with the
        // option's name.
        if (!bench_positions::expand(&config, n, error)) {
            *error = QStringLiteral("--") + *error;
            return nullptr;
        }
    }
    if (parser.isSet(kCircuit)) {
        const QString circuit = parser.value(kCircuit);
        if (circuit != QLatin1String("series") && circuit != QLatin1String("isolated")) {
            *error = QStringLiteral("--circuit needs series or isolated");
            return nullptr;
        }
        config.series_current = circuit == QLatin1String("series");
    }
    for (const QString& f : parser.values(kFault)) {
        if (!apply_fault(f, &config, error)) {
            return nullptr;
        }
    }
    if (parser.isSet(kRestart)) {
        bool ok = false;
        const int ms = parser.value(kRestart).toInt(&ok);
        // toInt gives 0 for text that is no number, and 0 is a valid restart time, so ok alone
        // tells the two apart.
        if (!ok || ms < 0 || ms > 600000) {
            *error = QStringLiteral("--restart-ms needs a number of milliseconds from 0 to 600000");
            return nullptr;
        }
        for (meter_options& m : config.meters) {
            m.restart_ms = ms;
        }
    }
    if (parser.isSet(kLineRate)) {
        bool ok = false;
        const int baud = parser.value(kLineRate).toInt(&ok);
        // At ten bits a byte, 300 baud means about 33 ms for each byte and 4000000 baud 2.5
        // microseconds.
        if (!ok || baud < kMinRate || baud > kMaxRate) {
            *error =
                QStringLiteral("--line-rate needs a rate from %1 to %2 baud").arg(kMinRate).arg(kMaxRate);
            return nullptr;
        }
        // Every pty opened from here on: the meters' and any DLMS meter's.
        pty_port::set_default_line_rate(baud);
    }
    auto* bench = new meter_bench(parent);
    if (!bench->start(config, error)) {
        // Deleted here because the parent would otherwise keep the failed bench until its own end.
        delete bench;
        return nullptr;
    }
    if (parser.isSet(kConsole)) {
        (new bench_console(bench, bench))->start();
    }
    return bench;
}

void bench_command::announce(const meter_bench& bench) {
    QTextStream out(stdout);
    for (const QString& line : bench.meter_lines()) {
        out << line << '\n';
    }
    // Printed last and flushed, so a program reading the output through a pipe knows at this line
    // that the list of meters is complete.
    out << "ready " << bench.count() << '\n' << Qt::flush;
}
