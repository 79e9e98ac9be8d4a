#pragma once

#include <QStringList>

class bench_link;

// Runs the stand-in until the event loop ends (QCoreApplication::quit, SIGINT or SIGTERM).
// Options: --data DIR, --seed FILE, --port N (0 = any), --log-requests, --hash-password, --help.
// Leading words that are not options (a program name, a sub-command) are skipped.
// Prints on stdout, one line each, in this order:
//   standin url https://127.0.0.1:<port>
//   standin ca_file <absolute path of the CA certificate>
//   standin ready
// and "standin stopped" at the end; a failure prints "standin error <reason>" and returns 1.
// A QCoreApplication must exist; the bench (may be null) lives on its thread.
int standin_main(const QStringList& args, bench_link* bench);
