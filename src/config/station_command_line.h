#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

// The station's command line, read once at start: "--log_level N" and the plain argument
// "otc_skip_rele". Any other argument is ignored; no command line stops the station.
struct station_command_line {
    static constexpr int default_log_level = 6;

    // The argument after the first "--log_level" as a decimal number (0 turns logging off; text that
    // is not a number gives 0, a number outside 0 to 6 is kept as it is); the default when the option
    // is absent or the last argument. "--log_level=N" is not the option.
    int log_level = default_log_level;
    // "otc_skip_rele" stands anywhere among the arguments: the inspection may then skip the relay test
    // when the user's permissions allow it too.
    bool skip_relay = false;

    // "-h" / "--help" and "--version" (also "-v"): print and exit 0 instead of starting the station. As
    // the value after "--log_level" they are that value, not these options.
    bool show_help = false;
    bool show_version = false;
    // Arguments that look like options but are none of the station's, as written ("--bogus",
    // "--log_level=4", "--"): named on standard error and ignored.
    QStringList unknown_options;
    // "--report [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--csv]": print the run records and end,
    // without a display or a server. A date that is not a date leaves report_error set.
    bool report = false;
    QDate since;
    QDate until;
    bool csv = false;
    QString report_error;
    // The line database, without a display: "--report --line" (the line report over the period),
    // "--history MODEM" (one meter on every station), "--trace-gaps [--days N]", "--line-db-migrate"
    // (bring its schema up to this station's), "--line-db-forward" (send the runs waiting and end).
    // "--line-db CONNINFO" and "--line-db-password-file FILE" stand for the settings' keys.
    bool line = false;
    QString history;
    bool trace_gaps = false;
    int days = 7;
    bool line_db_migrate = false;
    bool line_db_forward = false;
    QString line_db;
    QString line_db_password_file;

    // One of the line database's commands is asked for.
    bool line_db_command() const {
        return (report && line) || !history.isEmpty() || trace_gaps || line_db_migrate || line_db_forward;
    }

    // args as QCoreApplication::arguments() gives them, the program first.
    static station_command_line parse(const QStringList& args);

    // What --help prints; program is the name shown in the usage line.
    static QString help_text(const QString& program);
};
