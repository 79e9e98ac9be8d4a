/*
 * Prints the run records of a period to a text stream and returns an exit code. The request picks
 * one of four forms: one meter's runs in full or their measurements as csv, all runs as csv lines,
 * or the summary figures. A bad request is turned down before the file is touched, a missing file
 * gives an empty report, and otherwise the store is opened read-only. Reports go to out and
 * failures to err, so csv can be redirected without messages mixed in.
 */
#include "records/station_report.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include "config/station_command_line.h"
#include "config/station_paths.h"
#include "records/record_period.h"
#include "records/record_report.h"
#include "records/record_store.h"
#include "records/run_statistics.h"
#include "records/station_records.h"

int station_report::run(const station_command_line& command_line, QTextStream& out, QTextStream& err) {
    const station_paths paths = station_paths::choose();
    return run_on(station_records::file_beside_log(paths.log_folder()), command_line, out, err);
}

int station_report::run_on(const QString& file, const station_command_line& command_line, QTextStream& out,
                           QTextStream& err) {
    const QString program = QCoreApplication::applicationName();
    if (!command_line.report_error.isEmpty()) {
        err << program << ": " << command_line.report_error << '\n';
        err.flush();
        return 1;
    }
    const record_period period = record_period::between(command_line.since, command_line.until);
    // A station that has not run a meter yet has no store: that is a report of no runs, not a fault.
    if (!QFileInfo::exists(file)) {
        // The empty report keeps the form that was asked for, so a program reading the csv never
        // meets the text summary. A modem of 0 means that no single meter was asked for.
        if (command_line.csv && command_line.modem != 0) {
            out << record_report::measures_csv({});
        } else if (command_line.csv) {
            out << record_report::csv({});
        } else {
            out << "records: " << file << " (no runs recorded yet)\n";
            out << record_report::summary(run_statistics::of({}), period);
        }
        out.flush();
        return 0;
    }
    record_store store;
    const record_store::status opened = store.open_read_only(file);
    if (opened != record_store::status::ok) {
        err << program << ": cannot read the run records " << file << ": " << store.error() << '\n';
        err.flush();
        return 1;
    }
    if (command_line.modem != 0) {
        // One meter's runs in full, oldest first.
        QList<run_record> runs;
        // The store selects by period only; the meter is picked here.
        for (const run_record& r : store.runs(period.from, period.to, true)) {
            if (r.modem == command_line.modem) {
                runs << r;
            }
        }
        if (command_line.csv) {
            out << record_report::measures_csv(runs);
        } else {
            out << "records: " << file << '\n';
            if (runs.isEmpty()) {
                out << "no runs of modem " << command_line.modem << " in the period\n";
            }
            for (const run_record& r : runs) {
                out << record_report::detail(r);
            }
        }
    } else if (command_line.csv) {
        // Line by line as the store yields them: the report of a million runs holds one at a time.
        out << record_report::csv_header() << '\n';
        store.each_run(period.from, period.to,
                       [&out](const run_record& r) { out << record_report::csv_line(r) << '\n'; });
    } else {
        const QVector<run_row> rows = store.rows(period.from, period.to);
        // Nothing is printed after a failed read, as figures over part of the rows would look like
        // those of the whole period.
        if (store.read_failure().isEmpty()) {
            out << "records: " << file << '\n';
            out << record_report::summary(run_statistics::of(rows), period);
        }
    }
    out.flush();
    // Checked after whichever read ran. The csv and single-meter forms have by then printed what
    // they got, so a caller must go by the exit code and not by the presence of output.
    if (!store.read_failure().isEmpty()) {
        err << program << ": cannot read the run records " << file << ": " << store.read_failure() << '\n';
        err.flush();
        return 1;
    }
    return 0;
}
