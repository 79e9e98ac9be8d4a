/*
 * Runs the HTTPS server beside the bench from command-line options and reports its state as single
 * lines on standard output, which a script can follow. start() hands back a running server or null
 * with a reason, and the caller then picks the matching announce method. Hashing a password is a
 * separate path that needs no server.
 */
#include "sim/cli/server_command.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>
#include <cstdio>

#include "sim/server/password_hash.h"
#include "sim/server/standin_server.h"

namespace {

constexpr int kMaxPasswordBytes = 4096;

// Flushes after each line: standard output to a pipe is fully buffered, so a reader waiting for
// "standin ready" would otherwise get it late.
void say(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

void server_command::add_options(QCommandLineParser& parser) {
    parser.addOption({"server", "Also run the production-server stand-in (HTTPS on 127.0.0.1)."});
    parser.addOption({"data",
                      "Stand-in data folder: store, CA and server certificate (default standin-data).", "dir",
                      "standin-data"});
    parser.addOption(
        {"seed", "Stand-in seed file: users, permissions, settings, reference meters, devices.", "file"});
    parser.addOption({"port", "Stand-in TCP port, 0 = any free port (default 0).", "n", "0"});
    parser.addOption({"log-requests", "Trace every stand-in request and reply (secrets left out)."});
    parser.addOption({"hash-password",
                      "Read one password line from standard input, print its hash for a seed file, exit."});
}

bool server_command::wanted(const QCommandLineParser& parser) {
    return parser.isSet("server");
}

standin_server* server_command::start(const QCommandLineParser& parser, bench_link* bench, QObject* parent,
                                      QString* error) {
    standin_server::config cfg;
    cfg.data_dir = parser.value("data");
    cfg.seed_path = parser.value("seed");
    bool ok = false;
    cfg.port = parser.value("port").toInt(&ok);
    // Text such as "abc" converts to 0, which is a valid port here, so only ok tells the two
    // apart.
    if (!ok || cfg.port < 0 || cfg.port > 65535) {
        *error = QStringLiteral("--port needs a number from 0 to 65535");
        return nullptr;
    }
    cfg.log_requests = parser.isSet("log-requests");
    auto* server = new standin_server(bench, parent);
    if (!server->start(cfg, error)) {
        // A server that failed to start must not stay behind as a child of parent.
        delete server;
        return nullptr;
    }
    return server;
}

void server_command::announce(const standin_server& server) {
    say(QStringLiteral("standin url ") + server.base_url());
    say(QStringLiteral("standin ca_file ") + server.ca_path());
    say(QStringLiteral("standin ready"));
}

void server_command::announce_error(const QString& reason) {
    // One line: a script reading standard output takes everything after "standin error ".
    say(QStringLiteral("standin error ") + QString(reason).replace(QLatin1Char('\n'), QLatin1Char(' ')));
}

void server_command::announce_stopped() {
    say(QStringLiteral("standin stopped"));
}

bool server_command::hash_wanted(const QCommandLineParser& parser) {
    return parser.isSet("hash-password");
}

int server_command::print_password_hash() {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        QTextStream(stderr) << "station_sim: cannot read standard input\n";
        return 1;
    }
    // The bytes are hashed as they come (UTF-8 from a terminal), as the seed loader hashes "password".
    QByteArray line = in.readLine(kMaxPasswordBytes + 3);
    // The last line may lack its '\n' at the end of input. The read limit has room for 4096 bytes
    // and "\r\n" (4098), so a longer line is cut short and refused instead of being hashed in
    // part.
    const bool whole = line.endsWith('\n') || in.atEnd();
    // Takes off the line end in either form, so "abc\r\n" and "abc\n" are hashed alike. Spaces
    // stay part of the password.
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (!whole || line.size() > kMaxPasswordBytes) {
        QTextStream(stderr) << "station_sim: the password is longer than " << kMaxPasswordBytes << " bytes\n";
        return 1;
    }
    // Tested after the line end is gone, so a bare Enter counts as no password.
    if (line.isEmpty()) {
        QTextStream(stderr) << "station_sim: no password on standard input\n";
        return 1;
    }
    const QString hash = password_hash::make(line);
    if (hash.isEmpty()) {
        QTextStream(stderr) << "station_sim: the password hash could not be made\n";
        return 1;
    }
    // Standard output gets the hash alone; the messages above go to standard error, so the output
    // can be captured as it is.
    say(hash);
    return 0;
}
