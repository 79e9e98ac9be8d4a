#pragma once

#include <QString>

class QCommandLineParser;
class QObject;
class meter_bench;

// The "--bench FILE" part of station_sim: its options, and the bench they describe.
class bench_command {
public:
    static void add_options(QCommandLineParser& parser);

    // True when the command line asks for a bench.
    static bool wanted(const QCommandLineParser& parser);

    // Reads the bench file, applies the command-line knobs and opens the ptys. Null with a reason.
    static meter_bench* start(const QCommandLineParser& parser, QObject* parent, QString* error);

    // The meter lines and the ready line on standard output, flushed.
    static void announce(const meter_bench& bench);
};
