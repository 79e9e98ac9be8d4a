#include "config/station_command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <utility>

namespace {

const char* const kLogLevel = "log_level";
const char* const kSkipRelay = "otc_skip_rele";
const char* const kHelp = "help";
const char* const kVersion = "version";

// The parser knows two forms the station's rule does not: "--log_level=N" (to the station an argument
// like any other it ignores) and "--" (which ends nothing here). The parser does not see them, unless
// one stands as the value after "--log_level", which takes whatever follows it.
QStringList without_parser_forms(const QStringList& args) {
    const QString option = QStringLiteral("--") + QLatin1String(kLogLevel);
    const QString assigned = option + QLatin1Char('=');
    QStringList out;
    bool value_next = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const bool is_value = value_next;
        value_next = !is_value && i > 0 && arg == option;
        if (i > 0 && !is_value && (arg == QLatin1String("--") || arg.startsWith(assigned))) {
            continue;
        }
        out << arg;
    }
    return out;
}

struct option_scan {
    // Arguments that begin with "-" and name none of the options, each as written.
    QStringList unknown;
    // The first name of each option given exactly ("--help", "-h"), not as letters run together.
    QStringList given;
};

// The arguments after the program, as the station reads them: the value after an option that takes one
// is that option's, whatever it looks like. (The parser would also read "-log_level" as the letters
// -l -o -g ..., and "-help" as -h.)
option_scan scan_options(const QStringList& args, const QList<QCommandLineOption>& options) {
    option_scan out;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg.size() < 2 || !arg.startsWith(QLatin1Char('-'))) {
            continue;
        }
        const bool long_form = arg.startsWith(QLatin1String("--"));
        const QString name = arg.mid(long_form ? 2 : 1);
        const QCommandLineOption* known = nullptr;
        for (const QCommandLineOption& option : options) {
            for (const QString& n : option.names()) {
                // Long names take two dashes, one-letter names one, as the parser reads them.
                if (n == name && (n.size() == 1) != long_form) {
                    known = &option;
                }
            }
        }
        if (!known) {
            out.unknown << arg;
            continue;
        }
        out.given << known->names().first();
        if (!known->valueName().isEmpty()) {
            ++i;
        }
    }
    return out;
}

}  // namespace

station_command_line station_command_line::parse(const QStringList& args) {
    QCommandLineParser parser;
    const QCommandLineOption log_level(QLatin1String(kLogLevel),
                                       QStringLiteral("Log level, 0 (no log file) to 6 (the default)."),
                                       QStringLiteral("N"));
    parser.addOption(log_level);
    const QCommandLineOption help({QStringLiteral("h"), QLatin1String(kHelp)},
                                  QStringLiteral("Print this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QLatin1String(kVersion)},
                                     QStringLiteral("Print the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    // The report of the run records.
    const QCommandLineOption report(QStringLiteral("report"),
                                    QStringLiteral("Print the run records and exit."));
    const QCommandLineOption since(QStringLiteral("since"), QStringLiteral("First day of the report."),
                                   QStringLiteral("YYYY-MM-DD"));
    const QCommandLineOption until(QStringLiteral("until"), QStringLiteral("Last day of the report."),
                                   QStringLiteral("YYYY-MM-DD"));
    const QCommandLineOption csv(QStringLiteral("csv"),
                                 QStringLiteral("The report as one CSV line per run."));
    parser.addOptions({report, since, until, csv});
    // The line database.
    const QCommandLineOption line(QStringLiteral("line"),
                                  QStringLiteral("The report over the line database."));
    const QCommandLineOption history(QStringLiteral("history"),
                                     QStringLiteral("One meter's runs on every station."),
                                     QStringLiteral("MODEM"));
    const QCommandLineOption trace_gaps(QStringLiteral("trace-gaps"),
                                        QStringLiteral("Meters that skipped a station."));
    const QCommandLineOption days(QStringLiteral("days"), QStringLiteral("Days to an inspection."),
                                  QStringLiteral("N"));
    const QCommandLineOption migrate(QStringLiteral("line-db-migrate"),
                                     QStringLiteral("Apply the line database's schema."));
    const QCommandLineOption forward(QStringLiteral("line-db-forward"),
                                     QStringLiteral("Send the waiting runs."));
    const QCommandLineOption line_db(QStringLiteral("line-db"),
                                     QStringLiteral("The line database connection."),
                                     QStringLiteral("CONNINFO"));
    const QCommandLineOption password_file(QStringLiteral("line-db-password-file"),
                                           QStringLiteral("Its password file."), QStringLiteral("FILE"));
    parser.addOptions({line, history, trace_gaps, days, migrate, forward, line_db, password_file});

    parser.addPositionalArgument(QLatin1String(kSkipRelay),
                                 QStringLiteral("Final inspection may skip the relay test."));
    // An unknown option, or a "--log_level" without a value, is an error to the parser but not to the
    // station: what the parser has read up to there and after it stands.
    parser.parse(without_parser_forms(args));

    station_command_line out;
    const QStringList levels = parser.values(log_level);
    if (!levels.isEmpty()) {
        out.log_level = levels.first().toInt(nullptr, 10);
    }
    // Also as the value after "--log_level" (the level is then 0).
    out.skip_relay = parser.positionalArguments().contains(QLatin1String(kSkipRelay)) ||
                     levels.contains(QLatin1String(kSkipRelay));
    const option_scan scan =
        scan_options(args, {log_level, help, version, report, since, until, csv, line, history, trace_gaps,
                            days, migrate, forward, line_db, password_file});
    out.show_help = scan.given.contains(help.names().first());
    out.show_version = scan.given.contains(version.names().first());
    out.unknown_options = scan.unknown;
    out.report = parser.isSet(report);
    out.csv = parser.isSet(csv);
    out.line = parser.isSet(line);
    out.history = parser.value(history);
    out.trace_gaps = parser.isSet(trace_gaps);
    out.line_db_migrate = parser.isSet(migrate);
    out.line_db_forward = parser.isSet(forward);
    out.line_db = parser.value(line_db);
    out.line_db_password_file = parser.value(password_file);
    if (parser.isSet(days)) {
        bool ok = false;
        out.days = parser.value(days).toInt(&ok, 10);
        if (!ok || out.days < 0) {
            out.report_error = QStringLiteral("not a number of days: %1").arg(parser.value(days));
        }
    }
    if (parser.isSet(history)) {
        bool ok = false;
        parser.value(history).toUInt(&ok, 10);
        if (!ok) {
            out.report_error = QStringLiteral("not a meter's modem number: %1").arg(parser.value(history));
        }
    }
    for (const auto& [option, date] : {std::pair{&since, &out.since}, std::pair{&until, &out.until}}) {
        if (!parser.isSet(*option)) {
            continue;
        }
        const QString text = parser.value(*option);
        *date = QDate::fromString(text, Qt::ISODate);
        if (!date->isValid()) {
            out.report_error = QStringLiteral("not a date (YYYY-MM-DD): %1").arg(text);
        }
    }
    return out;
}

QString station_command_line::help_text(const QString& program) {
    return QStringLiteral(
               "Usage: %1 [--log_level N] [otc_skip_rele]\n"
               "Production-line station for electricity meters: calibration or final inspection,\n"
               "as the signed-in user's permissions decide.\n"
               "\n"
               "  --log_level N   trace level of the log file, 0 (no log file) to 6 (the default);\n"
               "                  text that is not a number counts as 0\n"
               "  otc_skip_rele   final inspection may skip the relay test, where the user's\n"
               "                  permissions allow it too\n"
               "  -h, --help      print this help and exit\n"
               "  -v, --version   print the version and exit\n"
               "  --report [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--csv]\n"
               "                  print the summary of the run records (with --csv one line per run)\n"
               "                  and exit; needs no display and no server\n"
               "  --report --line [--since ...] [--until ...] [--csv]\n"
               "                  the line report over the line database (setting line_db)\n"
               "  --history MODEM [--csv]\n"
               "                  every run of one meter on every station of the line\n"
               "  --trace-gaps [--since ...] [--days N]\n"
               "                  meters inspected without a passed calibration, and meters\n"
               "                  calibrated but not inspected within N days (default 7)\n"
               "  --line-db-migrate\n"
               "                  bring the line database's schema and roles up to this station's\n"
               "  --line-db-forward\n"
               "                  send the runs not yet in the line database and exit\n"
               "  --line-db CONNINFO, --line-db-password-file FILE\n"
               "                  instead of the settings' line_db and line_db_password_file\n"
               "\n"
               "Other arguments are ignored (an unknown option is named on standard error).\n"
               "The settings file is <executable folder>/tarvel_calib.json when it exists, else\n"
               "~/.config/tarvel_calib/tarvel_calib.json; its keys are in tarvel_calib(1).\n"
               "Exit status: 1 when the settings file stops the start, or when any start-up fault\n"
               "meets no one to answer its message box (offscreen or minimal platform); else 0.\n"
               "The reason is also written to standard error.\n")
        .arg(program);
}
