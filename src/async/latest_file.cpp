/*
 * Keeps one file at its latest contents, with the disk work on a worker thread. save() and
 * remove() only replace `pending` and see that one write_pending() job is queued; the job takes
 * what is newest when it runs, so three quick saves may cost one write, reported with the number
 * of the last. `lock` guards what both threads touch, and the signals are queued to the object's
 * own thread.
 */
#include "async/latest_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSaveFile>

#include "async/disk_worker.h"

namespace {

// A rename is on the disk only once its folder is.
void sync_folder(const QString& file) {
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

latest_file::latest_file(const QString& file, QObject* parent)
    : QObject(parent), path(file), worker(std::make_unique<disk_worker>()) {}

latest_file::~latest_file() {
    // The worker finishes its queued job here, while the members that job uses still exist.
    worker.reset();
}

void latest_file::save(const QByteArray& bytes) {
    hand_over(bytes);
}

void latest_file::remove() {
    hand_over(std::nullopt);
}

void latest_file::wait_idle() {
    worker->wait_idle();
}

void latest_file::hand_over(std::optional<QByteArray> contents) {
    bool post = false;
    {
        const std::lock_guard<std::mutex> hold(lock);
        pending = std::move(contents);
        ++generation;
        post = !job_queued;
        job_queued = true;
    }
    if (post) {
        worker->post([this] { write_pending(); });
    }
}

void latest_file::write_pending() {
    std::optional<QByteArray> contents;
    quint64 number = 0;
    {
        const std::lock_guard<std::mutex> hold(lock);
        // Cleared under the same lock that takes the contents, so a save that comes during the
        // write below queues a job of its own.
        job_queued = false;
        if (!pending) {
            return;
        }
        contents = std::move(*pending);
        pending.reset();
        number = generation;
    }
    QString why;
    // Empty contents stand for a removal; a file that is not there counts as removed.
    if (!contents) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            why = QStringLiteral("cannot be removed");
        } else {
            sync_folder(path);
        }
    } else {
        // QSaveFile writes to a temporary file and renames it on commit(), so a failed write
        // leaves the old file whole.
        QSaveFile out(path);
        const bool ok = out.open(QIODevice::WriteOnly) &&
                        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                        out.write(*contents) == contents->size() && out.commit();
        if (ok) {
            // Owner only, also when it replaced an older one.
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            sync_folder(path);
        } else {
            why = out.errorString();
        }
    }
    if (why.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this, number] { emit signal_kept(number); }, Qt::QueuedConnection);
    } else {
        {
            // Written with the next change, unless that one is newer.
            const std::lock_guard<std::mutex> hold(lock);
            if (!pending) {
                pending = std::move(contents);
            }
        }
        QMetaObject::invokeMethod(
            this, [this, why] { emit signal_failed(why); }, Qt::QueuedConnection);
    }
}
