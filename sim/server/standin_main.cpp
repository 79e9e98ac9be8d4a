/*
 * Turns command-line words into a server configuration, starts the HTTPS server and keeps it up
 * for as long as the Qt event loop runs. Password hashing is a separate mode that ends before an
 * application object or a server is needed. Progress and failures go to standard output as single
 * flushed lines, which a parent process can follow while the server is up.
 */
#include "sim/server/standin_main.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "sim/cli/unix_signal_watch.h"
#include "sim/server/password_hash.h"
#include "sim/server/standin_server.h"

namespace {

const char* const usage =
    "standin [--data DIR] [--seed FILE] [--port N] [--log-requests]\n"
    "  --data DIR       data folder: store, CA and server certificate (default: standin-data)\n"
    "  --seed FILE      load users, permissions, settings, reference meters and devices from a JSON seed\n"
    "  --port N         TCP port on 127.0.0.1, 0 = any free port (default: 0)\n"
    "  --log-requests   write every request and reply as a trace line (secrets left out)\n"
    "standin --hash-password   read a password from stdin and print its hash for a seed file\n";

// Flushes after each line because a piped stdout is block buffered: without it a reader waiting
// for the ready line would get nothing while the event loop runs.
void say(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

int fail(const QString& why) {
    say(QStringLiteral("standin error ") + why);
    return 1;
}

}  // namespace

int standin_main(const QStringList& args, bench_link* bench) {
    standin_server::config cfg;
    cfg.data_dir = QStringLiteral("standin-data");
    bool hash_only = false;
    int i = 0;
    // Stops at the first word that begins with two dashes: for "prog standin --port 0" option
    // parsing starts at index 2. Past that point a bare word is an error.
    while (i < args.size() && !args.at(i).startsWith(QLatin1String("--"))) {
        ++i;
    }
    for (; i < args.size(); ++i) {
        const QString& a = args.at(i);
        // False for the last argument, so a trailing --port matches no branch that takes a value
        // and ends in the usage text and an error.
        const bool has_value = i + 1 < args.size();
        if (a == QLatin1String("--data") && has_value) {
            cfg.data_dir = args.at(++i);
        } else if (a == QLatin1String("--seed") && has_value) {
            cfg.seed_path = args.at(++i);
        } else if (a == QLatin1String("--port") && has_value) {
            bool ok = false;
            cfg.port = args.at(++i).toInt(&ok);
            if (!ok || cfg.port < 0 || cfg.port > 65535) {
                return fail(QStringLiteral("--port needs a number from 0 to 65535"));
            }
        } else if (a == QLatin1String("--log-requests")) {
            cfg.log_requests = true;
        } else if (a == QLatin1String("--hash-password")) {
            hash_only = true;
        } else if (a == QLatin1String("--help")) {
            std::fputs(usage, stdout);
            return 0;
        } else {
            std::fputs(usage, stderr);
            return fail(QStringLiteral("unknown option or missing value: ") + a);
        }
    }
    if (hash_only) {
        QTextStream in(stdin);
        const QString password = in.readLine();
        const QString hash = password.isEmpty() ? QString() : password_hash::make(password.toUtf8());
        if (hash.isEmpty()) {
            return fail(QStringLiteral("no password on stdin"));
        }
        say(hash);
        return 0;
    }
    if (!QCoreApplication::instance()) {
        return fail(QStringLiteral("no application object"));
    }
    standin_server server(bench);
    QString error;
    if (!server.start(cfg, &error)) {
        return fail(error);
    }
    // Inside station_sim the program's own watch already does this; this one then stays idle.
    unix_signal_watch signals_watch;
    QObject::connect(&signals_watch, &unix_signal_watch::signal_caught, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    // Printed only after a successful start: with port 0 the real port is not known until the
    // socket is bound.
    say(QStringLiteral("standin url ") + server.base_url());
    say(QStringLiteral("standin ca_file ") + server.ca_path());
    say(QStringLiteral("standin ready"));
    const int rc = QCoreApplication::exec();
    // Joins the listener and closes the store first, so the stopped line means both are finished.
    server.stop();
    say(QStringLiteral("standin stopped"));
    return rc;
}
