/*
 * Runs one line database command and returns the exit code: 0 with the result on out, or 1 with a
 * single message on err. Settings from the station's files are gathered first and the command line
 * may override them. Forwarding is handled before a connection is opened here; migration needs the
 * connection, and the reports also need a schema that passes the check.
 */
#include "line_db/line_db_command.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTextStream>

#include "config/station_command_line.h"
#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "line_db/line_db_connection.h"
#include "line_db/line_db_forwarder.h"
#include "line_db/line_db_report.h"
#include "line_db/line_db_schema.h"
#include "records/record_period.h"
#include "records/station_records.h"

namespace line_db_command {

int run(const station_command_line& command_line, QTextStream& out, QTextStream& err) {
    const station_paths paths = station_paths::choose();
    station_config_file settings(paths.settings_file());
    where at;
    at.conninfo = settings.config().line_db;
    at.password_file = settings.config().line_db_password_file;
    at.records_file = station_records::file_beside_log(paths.log_folder());
    // toUInt gives 0 when the configured id is empty or not a number.
    at.station = settings.config().bs_id.toUInt();
    return run_on(at, command_line, out, err);
}

int run_on(const where& given, const station_command_line& command_line, QTextStream& out, QTextStream& err) {
    const QString program = QCoreApplication::applicationName();
    // Returns the exit code, so a caller can report and leave in one statement.
    const auto fault = [&](const QString& text) {
        err << program << ": " << text << '\n';
        err.flush();
        return 1;
    };
    if (!command_line.report_error.isEmpty()) {
        return fault(command_line.report_error);
    }
    where at = given;
    // Each option overrides its own setting: giving only the database keeps the password file from
    // the settings.
    if (!command_line.line_db.isEmpty()) {
        at.conninfo = command_line.line_db;
    }
    if (!command_line.line_db_password_file.isEmpty()) {
        at.password_file = command_line.line_db_password_file;
    }
    if (at.conninfo.isEmpty()) {
        return fault(QStringLiteral("no line database: set line_db in the settings file or give --line-db"));
    }
    // The forwarder gets the login data and connects for itself, so this branch comes before the
    // connection below. If migration is requested too, forwarding wins.
    if (command_line.line_db_forward) {
        line_db_forwarder::options o;
        o.conninfo = at.conninfo;
        o.password_file = at.password_file;
        o.records_file = at.records_file;
        o.station = at.station;
        line_db_forwarder forwarder(o);
        QString error;
        const bool ok = forwarder.forward_all(&error);
        if (!ok) {
            // Runs sent before the failure are counted in the message, so the operator can see how
            // far it got.
            return fault(
                QStringLiteral("line database: %1 (%2 runs sent)").arg(error).arg(forwarder.state().sent));
        }
        out << "line database: " << forwarder.state().sent << " runs sent, none waiting\n";
        out.flush();
        return 0;
    }
    line_db_connection connection;
    if (!connection.open(line_db_login::of(at.conninfo, at.password_file))) {
        return fault(
            QStringLiteral("cannot connect to the line database: %1").arg(connection.error().simplified()));
    }
    // Declared after connection, so this handle is destroyed before the connection's destructor
    // removes the database from Qt's registry.
    QSqlDatabase db = connection.db();
    // Comes ahead of the schema check, so that a database the check would refuse can still be
    // migrated.
    if (command_line.line_db_migrate) {
        QString done;
        QString error;
        if (!line_db_schema::migrate(db, &done, &error)) {
            return fault(QStringLiteral("line database migration failed: %1").arg(error));
        }
        out << done << '\n';
        out.flush();
        return 0;
    }
    const QString refused = line_db_schema::check(db);
    if (!refused.isEmpty()) {
        return fault(refused);
    }
    const record_period period = record_period::between(command_line.since, command_line.until);
    QString text;
    QString error;
    bool ok = false;
    // History wins over the gap report, and the line report is the default. History takes no
    // period, so since and until have no effect on it.
    if (!command_line.history.isEmpty()) {
        ok = line_db_report::history(db, command_line.history.toUInt(), command_line.csv, &text, &error);
    } else if (command_line.trace_gaps) {
        ok = line_db_report::trace_gaps(db, period, command_line.days, QDateTime::currentMSecsSinceEpoch(),
                                        command_line.csv, &text, &error);
    } else {
        ok = line_db_report::line(db, period, command_line.csv, &text, &error);
    }
    if (!ok) {
        return fault(QStringLiteral("line database: %1").arg(error));
    }
    // The report is built in full before it is printed, so a failed one leaves no partial output.
    out << text;
    out.flush();
    return 0;
}

}  // namespace line_db_command
