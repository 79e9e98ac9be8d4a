/*
 * Works out where the run records live and builds a recorder over them. Both ways of opening go
 * through open_in_background; open then waits for the disk thread and hands over its message.
 */
#include "records/station_records.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "logging/trace.h"
#include "records/record_store.h"
#include "records/run_recorder.h"

QString station_records::file_beside_log(const QString& log_folder) {
    // cleanPath drops a trailing slash, without which dir() would give the log folder itself:
    // "/data/logs/" becomes "/data/logs", and its dir() is "/data".
    const QDir data = QFileInfo(QDir::cleanPath(log_folder)).dir();
    return data.filePath(QCoreApplication::applicationName() + QStringLiteral(".records.sqlite"));
}

run_recorder* station_records::open(const QString& file, int keep_days, qint64 now_ms, QObject* parent,
                                    QString* message) {
    run_recorder* rec = open_in_background(file, keep_days, now_ms, parent);
    // The message is set by the background open, so it can be read only after this wait.
    rec->wait_for_store();
    *message = rec->open_message();
    return rec;
}

run_recorder* station_records::open_in_background(const QString& file, int keep_days, qint64 now_ms,
                                                  QObject* parent) {
    TRACE_EXC << "records file:" << file;
    auto* store = new record_store;
    // The reader's connection waits for the disk thread's open; nothing is read before.
    store->open_later(file);
    auto* rec = new run_recorder(store, parent);
    rec->open_in_background(file, keep_days, now_ms);
    return rec;
}
