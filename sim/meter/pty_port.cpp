#include "sim/meter/pty_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "logging/trace.h"

namespace {

constexpr int kUnreadCheckMs = 500;

QString errno_text() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

pty_port::pty_port(QObject* parent) : QObject(parent) {}

pty_port::~pty_port() {
    close_all();
}

void pty_port::close_all() {
    delete notifier_;
    notifier_ = nullptr;
    if (!link_path_.isEmpty()) {
        // Only our own link goes; someone may have replaced it meanwhile.
        if (QFileInfo(link_path_).isSymLink() && QFile::symLinkTarget(link_path_) == slave_path_) {
            QFile::remove(link_path_);
        }
        link_path_.clear();
    }
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

bool pty_port::open(const QString& link, QString* error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(errno_text());
        close_all();
        return false;
    }
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        *error = QStringLiteral("cannot name the pseudo-terminal: %1").arg(errno_text());
        close_all();
        return false;
    }
    slave_path_ = QString::fromLocal8Bit(name);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(slave_path_, errno_text());
        close_all();
        return false;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(slave_, TCSANOW, &tio);

    if (!link.isEmpty()) {
        const QFileInfo info(link);
        if (info.exists() && !info.isSymLink()) {
            *error = QStringLiteral("%1 exists and is not a symbolic link").arg(link);
            close_all();
            return false;
        }
        QDir().mkpath(info.absolutePath());
        if (info.isSymLink()) {
            QFile::remove(link);
        }
        if (::symlink(name, QFile::encodeName(link).constData()) != 0) {
            *error = QStringLiteral("cannot link %1: %2").arg(link, errno_text());
            close_all();
            return false;
        }
        link_path_ = link;
    }

    notifier_ = new QSocketNotifier(master_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &pty_port::slot_readable);
    unread_timer_ = new QTimer(this);
    connect(unread_timer_, &QTimer::timeout, this, &pty_port::slot_drop_unread);
    unread_timer_->start(kUnreadCheckMs);
    return true;
}

void pty_port::slot_readable() {
    QByteArray data;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    if (!data.isEmpty()) {
        emit signal_received(data);
    }
}

bool pty_port::write(const QByteArray& bytes) {
    if (master_ < 0) {
        return false;
    }
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    written_since_check_ += done;
    if (done < bytes.size()) {
        TRACE_EXC << "pty" << slave_path_ << "dropped" << (bytes.size() - done) << "bytes";
        return false;
    }
    return true;
}

void pty_port::slot_drop_unread() {
    // Bytes waiting at the slave of which nothing was read since the last check have no reader:
    // the station closed the port. A real line loses them; so do we, or the next session would
    // start with stale replies.
    int unread = 0;
    if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &unread) != 0) {
        return;
    }
    const qint64 consumed = qint64(unread_before_) + written_since_check_ - unread;
    if (unread > 0 && unread_before_ > 0 && consumed <= 0) {
        ::tcflush(slave_, TCIFLUSH);
        unread = 0;
    }
    unread_before_ = unread;
    written_since_check_ = 0;
}
