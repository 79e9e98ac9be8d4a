#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class disk_worker;

// One small file kept by the station, written whole (QSaveFile, synced, its folder synced after the
// rename) on a disk thread, so that the event loop never waits on the disk. Only the latest contents
// handed over are written: a burst of changes costs one write. signal_kept follows each write that put
// the latest contents on the disk for good.
class latest_file : public QObject {
    Q_OBJECT

public:
    explicit latest_file(const QString& path, QObject* parent = nullptr);
    // Writes what is still pending before it returns.
    ~latest_file() override;

    // The whole new contents, owner only.
    void save(const QByteArray& bytes);
    // The file goes (nothing left to keep).
    void remove();
    // Blocks until what was handed over is on the disk: for tests, never in a step.
    void wait_idle();

signals:
    // Contents handed over as change `generation` (counted from 1) are on the disk.
    void signal_kept(quint64 generation);
    // A write failed; the contents stay pending until the next change.
    void signal_failed(const QString& why);

private:
    void hand_over(std::optional<QByteArray> contents);
    void write_pending();

    QString path;
    std::mutex lock;
    // Under the lock: the contents not yet written (nullopt inside: remove the file) and their number.
    std::optional<std::optional<QByteArray>> pending;
    quint64 generation = 0;
    bool job_queued = false;
    std::unique_ptr<disk_worker> worker;
};
