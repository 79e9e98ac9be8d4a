#include "records/station_records.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "logging/trace.h"
#include "records/record_store.h"
#include "records/run_recorder.h"

QString station_records::file_beside_log(const QString& log_folder) {
    const QDir data = QFileInfo(QDir::cleanPath(log_folder)).dir();
    return data.filePath(QCoreApplication::applicationName() + QStringLiteral(".records.sqlite"));
}

run_recorder* station_records::open(const QString& file, int keep_days, qint64 now_ms, QObject* parent,
                                    QString* message) {
    message->clear();
    auto* store = new record_store;
    TRACE_EXC << "records file:" << file;
    if (!QFileInfo::exists(file)) {
        store->open_later(file);
        return new run_recorder(store, parent);
    }
    const record_store::status opened = store->open(file);
    if (opened == record_store::status::set_aside) {
        *message = QStringLiteral("Файл результатов не читается, он сохранён как %1, начат новый")
                       .arg(store->set_aside_path());
    } else if (opened == record_store::status::failed) {
        *message = QStringLiteral("Файл результатов не открывается, результаты не сохраняются: %1")
                       .arg(store->error());
        delete store;
        return new run_recorder(nullptr, parent);
    }
    const int interrupted = store->mark_interrupted();
    const int pruned = store->prune(now_ms - qint64(keep_days) * 24 * 3600 * 1000);
    TRACE_EXC << "records interrupted" << interrupted << "pruned" << pruned;
    return new run_recorder(store, parent);
}
