#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include "cli/bench_command.h"
#include "cli/unix_signal_watch.h"
#include "logging/trace.h"
#include "meter/meter_bench.h"

namespace {

int usage_error(const QString& text) {
    QTextStream(stderr) << "station_sim: " << text << "\nTry 'station_sim --help'.\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("station_sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Virtual meters for the calibration and inspection stations: one pseudo-terminal per meter.\n"
        "Prints \"meter NAME MODEM PTY LINK\" per meter, then \"ready COUNT\", and runs until SIGTERM or "
        "SIGINT.");
    parser.addHelpOption();
    parser.addOption({"log_level", "Trace level 0 (off) to 6; 5 traces every command.", "level"});
    bench_command::add_options(parser);
    parser.process(app);

    if (parser.isSet("log_level")) {
        bool ok = false;
        debug_level = parser.value("log_level").toInt(&ok);
        if (!ok || debug_level < 0 || debug_level > 6) {
            return usage_error(QStringLiteral("--log_level needs a level from 0 to 6"));
        }
    }
    if (!bench_command::wanted(parser)) {
        return usage_error(QStringLiteral("nothing to run: give --bench FILE"));
    }

    unix_signal_watch signals_watch;
    QObject::connect(&signals_watch, &unix_signal_watch::signal_caught, &app, &QCoreApplication::quit);

    QString error;
    meter_bench* bench = bench_command::start(parser, &app, &error);
    if (!bench) {
        QTextStream(stderr) << "station_sim: " << error << '\n';
        return 1;
    }
    // Further parts (the production-server stand-in) start here, before the ready line.
    bench_command::announce(*bench);
    const int code = app.exec();
    delete bench;  // closes the ptys and removes the links
    return code;
}
