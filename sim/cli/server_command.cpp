#include "sim/cli/server_command.h"

#include <QCommandLineParser>
#include <cstdio>

#include "sim/server/standin_server.h"

namespace {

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
    if (!ok || cfg.port < 0 || cfg.port > 65535) {
        *error = QStringLiteral("--port needs a number from 0 to 65535");
        return nullptr;
    }
    cfg.log_requests = parser.isSet("log-requests");
    auto* server = new standin_server(bench, parent);
    if (!server->start(cfg, error)) {
        delete server;
        return nullptr;
    }
    return server;
}

void server_command::announce(const standin_server& server) {
    say(QStringLiteral("standin url ") + server.base_url());
    say(QStringLiteral("standin ca_file ") + server.ca_path());
}
