#pragma once

#include <QString>

class QCommandLineParser;
class QObject;
class bench_link;
class standin_server;

// The "--server" part of station_sim: the production-server stand-in in the same process as the
// bench, so downlinks reach the virtual meters.
class server_command {
public:
    static void add_options(QCommandLineParser& parser);
    static bool wanted(const QCommandLineParser& parser);

    // Starts the stand-in on 127.0.0.1; null with a reason. The bench may be null.
    static standin_server* start(const QCommandLineParser& parser, bench_link* bench, QObject* parent,
                                 QString* error);

    // "standin url URL", "standin ca_file PATH" and "standin ready" on standard output, flushed.
    static void announce(const standin_server& server);
    // "standin error REASON" when the stand-in could not start, "standin stopped" once it has stopped.
    static void announce_error(const QString& reason);
    static void announce_stopped();

    // "--hash-password": reads one password line from standard input and prints its hash for a seed
    // file's "password_hash". The exit code: 0, or 1 with a reason on standard error.
    static bool hash_wanted(const QCommandLineParser& parser);
    static int print_password_hash();
};
