#include "config/station_command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <utility>

namespace {

const char* const kLogLevel = "log_level";
const char* const kSkipRelay = "otc_skip_rele";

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

}  // namespace

station_command_line station_command_line::parse(const QStringList& args) {
    QCommandLineParser parser;
    const QCommandLineOption log_level(QLatin1String(kLogLevel),
                                       QStringLiteral("Log level, 0 (no log file) to 6 (the default)."),
                                       QStringLiteral("N"));
    parser.addOption(log_level);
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
    out.report = parser.isSet(report);
    out.csv = parser.isSet(csv);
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
