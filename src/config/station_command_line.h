#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <cstdint>

// The station's command line, read once at start: the options of one table ("--log_level N" or
// "--log_level=N", --help, --version, the report's) and the plain argument "otc_skip_rele". Other plain
// arguments are ignored; an argument that looks like an option and is none is listed as unknown.
struct station_command_line {
    static constexpr int default_log_level = 6;

    // The argument after the first "--log_level" as a decimal number (0 turns logging off; text that
    // is not a number gives 0, a number outside 0 to 6 is kept as it is); the default when the option
    // is absent or the last argument.
    int log_level = default_log_level;
    // "otc_skip_rele" stands anywhere among the arguments: the inspection may then skip the relay test
    // when the user's permissions allow it too.
    bool skip_relay = false;

    // "-h" / "--help" and "--version" (also "-v"): print and exit 0 instead of starting the station. As
    // the value after "--log_level" they are that value, not these options.
    bool show_help = false;
    bool show_version = false;
    // Arguments that look like options but are none of the station's, as written ("--bogus", "-x",
    // "--"): the station refuses to start with them.
    QStringList unknown_options;
    // "--report [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--csv]": print the run records and end,
    // without a display or a server. A date that is not a date leaves report_error set.
    bool report = false;
    QDate since;
    QDate until;
    bool csv = false;
    // "--report --modem N": every step and measurement of that meter's runs; 0 when not given.
    uint32_t modem = 0;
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

    // "Usage: PROGRAM ...", the first line of --help and of the refusal of an unknown option.
    static QString usage_line(const QString& program);
    // What --help prints; program is the name shown in the usage line.
    static QString help_text(const QString& program);
};
