#include "logging/station_log.h"

#include "logging/trace.h"

station_log::station_log(QObject* parent) : QObject(parent) {}

void station_log::add(const station_log_line& line) {
    emit signal_view(line.html());
    // The trace file is where a run's end is read later: a line kept from the server (why a run
    // stopped, a port that did not open) belongs there too.
    TRACE_EXC << line.modem() << line.trace_text();
    if (line.to_server()) {
        emit signal_server(line.modem(), line.server_text());
    }
}
