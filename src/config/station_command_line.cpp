/*
 * Turns the argument list into a station_command_line and prints the help from the same table of
 * options. parse walks the arguments once, find_row matches each dashed one to a row, and the
 * row's take function stores the value in the result. A bad value does not stop the walk: report
 * options leave a message in report_error, and unmatched options are collected in unknown_options
 * for the caller to act on. help_text goes through the rows in table order, so a new row shows up
 * in --help without further work.
 */
#include "config/station_command_line.h"

#include <QList>
#include <functional>

namespace {

// One option of the station: its names (one letter: one dash, longer: two), the name of its value (none:
// a switch), its line in --help, and what it sets. A new option is one more row.
struct option_row {
    QStringList names;
    QString value_name;
    QString help;
    // Called at most once per parse, with an empty value for a switch.
    std::function<void(station_command_line&, const QString& value)> take;
};

// On failure the invalid date stays in the field and the message replaces an earlier one, so with
// several bad report options the last one read is reported.
void take_date(QDate* date, const QString& text, QString* error) {
    *date = QDate::fromString(text, Qt::ISODate);
    if (!date->isValid()) {
        *error = QStringLiteral("not a date (YYYY-MM-DD): %1").arg(text);
    }
}

const QList<option_row>& option_table() {
    using cl = station_command_line;
    // Built at the first call and never changed afterwards, so pointers to rows stay valid;
    // find_row returns them and parse compares them.
    static const QList<option_row> rows{
        {{"log_level"},
         "N",
         "trace level of the log file, 0 (no log file) to 6 (the default);\n"
         "text that is not a number counts as 0; also --log_level=N",
         [](cl& c, const QString& v) { c.log_level = v.toInt(nullptr, 10); }},
        {{"h", "help"}, {}, "print this help and exit", [](cl& c, const QString&) { c.show_help = true; }},
        {{"v", "version"},
         {},
         "print the version and exit",
         [](cl& c, const QString&) { c.show_version = true; }},
        {{"report"},
         {},
         "print the summary of the run records and exit; needs no display and no server",
         [](cl& c, const QString&) { c.report = true; }},
        {{"since"},
         "YYYY-MM-DD",
         "first day of the report",
         [](cl& c, const QString& v) { take_date(&c.since, v, &c.report_error); }},
        {{"until"},
         "YYYY-MM-DD",
         "last day of the report",
         [](cl& c, const QString& v) { take_date(&c.until, v, &c.report_error); }},
        {{"modem"},
         "N",
         "the report: every step and measurement of that meter's runs",
         [](cl& c, const QString& v) {
             bool ok = false;
             c.modem = v.toUInt(&ok, 10);
             // 0 is refused although it is a number, because in this field it means that no modem
             // was given.
             if (!ok || c.modem == 0) {
                 c.modem = 0;
                 c.report_error = QStringLiteral("not a modem number: %1").arg(v);
             }
         }},
        {{"csv"},
         {},
         "the report as CSV: one line per run, with --modem one per measurement",
         [](cl& c, const QString&) { c.csv = true; }},
        {{"line"},
         {},
         "with --report: the line report over the line database (setting line_db)",
         [](cl& c, const QString&) { c.line = true; }},
        {{"history"},
         "MODEM",
         "every run of one meter on every station of the line",
         [](cl& c, const QString& v) {
             // The conversion only checks the text; history keeps it as typed, leading zeros
             // included.
             bool ok = false;
             v.toUInt(&ok, 10);
             c.history = v;
             if (!ok) {
                 c.report_error = QStringLiteral("not a meter's modem number: %1").arg(v);
             }
         }},
        {{"trace-gaps"},
         {},
         "meters inspected without a passed calibration, and meters calibrated\nbut not inspected within "
         "--days N days",
         [](cl& c, const QString&) { c.trace_gaps = true; }},
        {{"days"},
         "N",
         "with --trace-gaps: days to an inspection (default 7)",
         [](cl& c, const QString& v) {
             bool ok = false;
             c.days = v.toInt(&ok, 10);
             // Zero days is accepted. Text that is no number leaves 0 in days, so report_error
             // alone tells the two apart.
             if (!ok || c.days < 0) {
                 c.report_error = QStringLiteral("not a number of days: %1").arg(v);
             }
         }},
        {{"line-db-migrate"},
         {},
         "bring the line database's schema and roles up to this station's",
         [](cl& c, const QString&) { c.line_db_migrate = true; }},
        {{"line-db-forward"},
         {},
         "send the runs not yet in the line database and exit",
         [](cl& c, const QString&) { c.line_db_forward = true; }},
        {{"line-db"},
         "CONNINFO",
         "instead of the settings' line_db",
         [](cl& c, const QString& v) { c.line_db = v; }},
        {{"line-db-password-file"},
         "FILE",
         "instead of the settings' line_db_password_file",
         [](cl& c, const QString& v) { c.line_db_password_file = v; }},
    };
    return rows;
}

// It has no dash and no row in the table, so parse compares it directly. usage_line and help_text
// spell the word out themselves and must change along with it.
const QString kSkipRelay = QStringLiteral("otc_skip_rele");

// The row an argument names: "--name" for a long name, "-n" for a one-letter name.
const option_row* find_row(const QString& arg, QString* inline_value, bool* has_inline) {
    *has_inline = false;
    const bool long_form = arg.startsWith(QLatin1String("--"));
    QString name = arg.mid(long_form ? 2 : 1);
    if (long_form) {
        // For --log_level=3 the sign is at 9, giving the name log_level and the value 3. An empty
        // name is not split: --=3 stays whole, matches no row and is listed as unknown. One-dash
        // arguments are not split either, so -h=1 is unknown.
        const int eq = name.indexOf(QLatin1Char('='));
        if (eq > 0) {
            *inline_value = name.mid(eq + 1);
            *has_inline = true;
            name.truncate(eq);
        }
    }
    for (const option_row& row : option_table()) {
        for (const QString& n : row.names) {
            // The number of dashes must fit the length of the name: -h and --help match, --h and
            // -help do not.
            if (n == name && (n.size() == 1) != long_form) {
                // "=value" only for an option that takes one.
                return *has_inline && row.value_name.isEmpty() ? nullptr : &row;
            }
        }
    }
    return nullptr;
}

}  // namespace

station_command_line station_command_line::parse(const QStringList& args) {
    station_command_line out;
    // Holds rows, not names, so -v and --version count as one option.
    QList<const option_row*> seen;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == kSkipRelay) {
            out.skip_relay = true;
            continue;
        }
        // A lone dash is a plain argument and is ignored, while -5 goes on to find_row and ends up
        // as unknown, unless an option before it took it as its value.
        if (arg.size() < 2 || !arg.startsWith(QLatin1Char('-'))) {
            continue;
        }
        QString value;
        bool has_inline = false;
        const option_row* row = find_row(arg, &value, &has_inline);
        if (!row) {
            out.unknown_options << arg;
            continue;
        }
        if (!row->value_name.isEmpty() && !has_inline) {
            // The next argument is the value, whatever it looks like; an option last has none.
            if (i + 1 >= args.size()) {
                // The option is not marked as seen and its field keeps the default: a final
                // --log_level leaves 6.
                continue;
            }
            // Moving i on keeps the value from being read again as an argument: --log_level --help
            // sets level 0 and prints no help.
            value = args.at(++i);
            // The loop will not meet this argument again, so the word is recognised here as well;
            // the option still receives it as its value.
            if (value == kSkipRelay) {
                out.skip_relay = true;
            }
        }
        // The first occurrence counts.
        if (!seen.contains(row)) {
            // A repeated option has already used up its value by now, so --days 3 --days 5 gives 3
            // and the 5 is not taken for a plain argument.
            seen << row;
            row->take(out, value);
        }
    }
    return out;
}

QString station_command_line::usage_line(const QString& program) {
    return QStringLiteral("Usage: %1 [--log_level N] [otc_skip_rele]").arg(program);
}

QString station_command_line::help_text(const QString& program) {
    QString text = usage_line(program) +
                   QStringLiteral(
                       "\n"
                       "Production-line station for electricity meters: calibration or final inspection,\n"
                       "as the signed-in user's permissions decide.\n"
                       "\n"
                       "  otc_skip_rele   final inspection may skip the relay test, where the user's\n"
                       "                  permissions allow it too\n");
    for (const option_row& row : option_table()) {
        QStringList forms;
        for (const QString& n : row.names) {
            forms << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
        }
        QString head = forms.join(QStringLiteral(", "));
        if (!row.value_name.isEmpty()) {
            head += QLatin1Char(' ') + row.value_name;
        }
        const QStringList lines = row.help.split(QLatin1Char('\n'));
        // The negative width pads on the right to 14 characters. "-h, --help" has 10 and shares
        // the line with its help; "--since YYYY-MM-DD" has 18 and gets a line of its own.
        if (head.size() <= 14) {
            text += QStringLiteral("  %1  %2\n").arg(head, -14).arg(lines.first());
        } else {
            // The empty string padded to 14 stands in for the head, so the help text starts in the
            // same column in both layouts.
            text += QStringLiteral("  %1\n  %2  %3\n").arg(head).arg(QString(), -14).arg(lines.first());
        }
        // Further lines of a row's help, split at its line breaks, are indented to that column
        // too.
        for (int k = 1; k < lines.size(); ++k) {
            text += QStringLiteral("  %1  %2\n").arg(QString(), -14).arg(lines.at(k));
        }
    }
    text += QStringLiteral(
        "\n"
        "An unknown option stops the start with exit status 2 and this usage line.\n"
        "The settings file is <executable folder>/tarvel_calib.json when it exists, else\n"
        "~/.config/tarvel_calib/tarvel_calib.json; its keys are in tarvel_calib(1).\n"
        "Exit status: 2 for an unknown option; 1 when the settings file stops the start, or when\n"
        "any start-up fault meets no one to answer its message box (offscreen or minimal\n"
        "platform); else 0. The reason is also written to standard error.\n");
    return text;
}
