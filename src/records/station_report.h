#pragma once

#include <QString>

class QTextStream;
struct station_command_line;

// The station's run records without a display or a server: the summary of the period, or with --csv
// one line per run. Reads the store of the station files in use and never writes it.
namespace station_report {

// 0, or 1 with a message on err when the records cannot be read (or a date is not one).
int run(const station_command_line& command_line, QTextStream& out, QTextStream& err);
// The same for the store in file.
int run_on(const QString& file, const station_command_line& command_line, QTextStream& out, QTextStream& err);

}  // namespace station_report
