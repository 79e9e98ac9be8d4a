#include "logging/station_log.h"

#include "logging/trace.h"

station_log::station_log(QObject* parent) : QObject(parent) {}

void station_log::add(const station_log_line& line) {
    emit signal_view(line.html());
    if (!line.to_server()) {
        return;
    }
    emit signal_server(line.modem(), line.server_text());
    TRACE_EXC << line.modem() << line.trace_text();
}
