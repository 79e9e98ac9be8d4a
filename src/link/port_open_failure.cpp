/*
 * Works out why a port did not open by combining two checks: which other processes hold the
 * device, found through /proc, and what error a plain open of it gives. explain runs both, picks a
 * cause and has text word it for the operator. An error from the plain open decides first; a
 * holder or the caller's locked flag counts as busy when the device opens.
 */
#include "link/port_open_failure.h"

#include <fcntl.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>

port_open_failure::cause port_open_failure::of_errno(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return cause::missing;
        case EACCES:
        case EPERM:
            return cause::permission;
        case EBUSY:
            return cause::busy;
        default:
            return cause::other;
    }
}

QString port_open_failure::text(cause c, const QString& holder, const QString& detail) {
    switch (c) {
        case cause::missing:
            return QStringLiteral("нет такого устройства (адаптер не подключён или порт назван неверно)");
        case cause::permission:
            return QStringLiteral(
                "нет прав на устройство: пользователь должен входить в группу dialout "
                "(sudo usermod -aG dialout $USER, затем войти в систему заново)");
        case cause::busy:
            return holder.isEmpty() ? QStringLiteral("порт занят другой программой")
                                    : QStringLiteral("порт занят: его держит %1").arg(holder);
        case cause::other:
            break;
    }
    // Only cause::other gets here, so the system's own text is shown just when no better wording
    // exists.
    return detail;
}

QString port_open_failure::holders(const QString& device) {
    // The links under /proc name the real device, so a symlinked path must be resolved before
    // comparing. The result is empty when the device does not exist, and then nobody can be
    // matched.
    const QString target = QFileInfo(device).canonicalFilePath();
    if (target.isEmpty()) {
        return QString();
    }
    const qint64 self = QCoreApplication::applicationPid();
    QStringList found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        // Only the numeric entries of /proc are processes.
        if (!number || id == self) {
            continue;
        }
        const QDir fds(proc.filePath(pid + QStringLiteral("/fd")));
        // QDir::System is needed to list descriptors that lead to device files. A directory the
        // user may not read lists nothing, so that process is passed over.
        for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            if (QFile::symLinkTarget(fds.filePath(fd)) != target) {
                continue;
            }
            QFile comm(proc.filePath(pid + QStringLiteral("/comm")));
            const QString name =
                comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
            // The name is empty if comm cannot be read, for instance when the process has just
            // ended; the PID still identifies it.
            found << (name.isEmpty() ? QStringLiteral("процесс %1").arg(pid)
                                     : QStringLiteral("процесс %1 (%2)").arg(pid, name));
            // One match is enough: a process with several descriptors on the device is listed
            // once.
            break;
        }
    }
    return found.join(QStringLiteral(", "));
}

int port_open_failure::probe(const QString& device) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming this process's controlling terminal.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

QString port_open_failure::explain(const QString& device, const QString& qt_error, bool locked) {
    const QString holder = holders(device);
    const int error = probe(device);
    if (error != 0) {
        const cause c = of_errno(error);
        // A held port may also refuse with a permission error (exclusive use).
        return text(c == cause::permission && !holder.isEmpty() ? cause::busy : c, holder, qt_error);
    }
    // The device opens on its own: what stops the port is its lock or its exclusive use by another.
    if (!holder.isEmpty() || locked) {
        return text(cause::busy, holder);
    }
    // Nothing points to a cause here, so the toolkit's text is all there is to pass on.
    return qt_error.isEmpty() ? QString() : text(cause::other, QString(), qt_error);
}
