#pragma once

#include <QString>

class QTextStream;
struct station_command_line;

// The line database's commands of the command line: the reports, the migration and the forwarding of
// the runs waiting. No display, no server.
namespace line_db_command {

struct where {
    QString conninfo;
    QString password_file;
    QString records_file;
    quint32 station = 0;
};

// With the settings file and the records file the station would use.
int run(const station_command_line& command_line, QTextStream& out, QTextStream& err);
int run_on(const where& at, const station_command_line& command_line, QTextStream& out, QTextStream& err);

}  // namespace line_db_command
