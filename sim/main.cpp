#include <QCommandLineParser>
#include <QCoreApplication>
#include <QList>
#include <QTextStream>

#include "logging/trace.h"
#include "sim/cli/bench_command.h"
#include "sim/cli/dlms_command.h"
#include "sim/cli/server_command.h"
#include "sim/cli/unix_signal_watch.h"
#include "sim/dlms/dlms_client_main.h"
#include "sim/dlms/dlms_pty_meter.h"  // complete type for qDeleteAll
#include "sim/meter/meter_bench.h"
#include "sim/server/standin_server.h"

namespace {

// Returns the exit status for usage errors, so that main() can report and leave in one statement.
int usage_error(const QString& text) {
    QTextStream(stderr) << "station_sim: " << text << "\nTry 'station_sim --help'.\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("station_sim"));

    // Developer entry: a meter object over the DLMS tunnel on a serial device.
    const QStringList args = QCoreApplication::arguments();
    // Tested before the parser exists, because the subcommand's own options would be unknown to
    // it. mid(1) leaves "dlms-client" as the first item, where a program name would stand.
    if (args.size() > 1 && args.at(1) == QLatin1String("dlms-client")) {
        return dlms_client_main(args.mid(1));
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Virtual meters for the calibration and inspection stations, one pseudo-terminal per meter, and the\n"
        "production-server stand-in. Prints \"meter NAME MODEM PTY LINK\" per meter, \"dlms NAME PTY LINK\" "
        "per\n"
        "DLMS pty, \"standin url URL\", \"standin ca_file PATH\" and \"standin ready\" with --server, then\n"
        "\"ready COUNT\", and runs until SIGTERM or SIGINT (then \"standin stopped\" with --server).\n"
        "Exit status: 0 after SIGTERM or SIGINT; 1 when a file, a pty or an option's value cannot be used\n"
        "(\"standin error REASON\" on standard output for the stand-in); 2 on a usage error.\n"
        "Bench and seed files: station_sim(5).\n"
        "station_sim dlms-client --help   runs a meter object over the DLMS tunnel on a serial device.");
    const QCommandLineOption help = parser.addHelpOption();
    parser.addOption({"log_level", "Trace level 0 (off) to 6; 5 traces every command.", "level"});
    bench_command::add_options(parser);
    dlms_command::add_options(parser);
    server_command::add_options(parser);
    // Not process(): it ends an unknown option with exit code 1, which scripts take for a failed start.
    if (!parser.parse(args)) {
        return usage_error(parser.errorText());
    }
    // addHelpOption() may also define help-all. parse() only records both, unlike process(), so
    // they are acted on here; showHelp() ends the process.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        parser.showHelp(0);
    }

    if (parser.isSet("log_level")) {
        bool ok = false;
        debug_level = parser.value("log_level").toInt(&ok);
        // Text that is not a whole number clears ok, so "abc" is refused as well as 7.
        if (!ok || debug_level < 0 || debug_level > 6) {
            // A value the run cannot use, as every other option's: exit code 1, not a usage error.
            QTextStream(stderr) << "station_sim: --log_level needs a level from 0 to 6\n";
            return 1;
        }
    }
    // Comes before the check for something to run, so printing a hash needs neither --bench nor
    // --server.
    if (server_command::hash_wanted(parser)) {
        return server_command::print_password_hash();
    }
    if (!bench_command::wanted(parser) && !server_command::wanted(parser)) {
        return usage_error(QStringLiteral("nothing to run: give --bench FILE and/or --server"));
    }
    if (parser.isSet("dlms") && !bench_command::wanted(parser)) {
        return usage_error(QStringLiteral("--dlms needs --bench FILE"));
    }

    // quit() makes exec() return, so a caught signal leads through the ordered teardown below
    // instead of ending the process at once.
    unix_signal_watch signals_watch;
    QObject::connect(&signals_watch, &unix_signal_watch::signal_caught, &app, &QCoreApplication::quit);

    QString error;
    meter_bench* bench = nullptr;
    if (bench_command::wanted(parser)) {
        bench = bench_command::start(parser, &app, &error);
        if (!bench) {
            QTextStream(stderr) << "station_sim: " << error << '\n';
            return 1;
        }
    }
    QList<dlms_pty_meter*> dlms_meters;
    // Skipped without a bench; --dlms without --bench was already refused above.
    if (bench && !dlms_command::start(parser, *bench, &app, &dlms_meters, &error)) {
        QTextStream(stderr) << "station_sim: " << error << '\n';
        delete bench;
        return 1;
    }
    standin_server* server = nullptr;
    if (server_command::wanted(parser)) {
        server = server_command::start(parser, bench, &app, &error);
        if (!server) {
            server_command::announce_error(error);
            QTextStream(stderr) << "station_sim: " << error << '\n';
            delete bench;
            return 1;
        }
        server_command::announce(*server);
    }
    dlms_command::announce(parser.values("dlms"), dlms_meters);
    if (bench) {
        bench_command::announce(*bench);
    } else {
        // A run with only the server still prints a ready line, so a script can wait for the same
        // word in both cases.
        QTextStream(stdout) << "ready 0\n";
    }
    const int code = app.exec();
    // The server was started with a pointer to the bench, so it is stopped and deleted while the
    // bench still exists.
    if (server) {
        server->stop();
        delete server;
        server_command::announce_stopped();
    }
    // The DLMS meters were started on the bench and have to go before it.
    qDeleteAll(dlms_meters);
    delete bench;  // closes the ptys and removes the links
    return code;
}
