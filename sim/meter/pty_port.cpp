/*
 * Passes bytes between a pseudo-terminal master and a Qt signal, either at once or spread out at a
 * line rate. Reads are gathered in slot_readable() and writes come in through write(); with a rate
 * set, both join a queue per direction, which slot_pace() empties as bytes fall due while
 * arm_pace() sets the next wake. A second timer compares unread counts to discard output that no
 * station takes. Bytes flow after a successful open(); its failures, like the destructor, end in
 * close_all().
 */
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
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/trace.h"

namespace {

constexpr int kUnreadCheckMs = 500;
// Start, eight data and stop bits.
constexpr int kBitsPerByte = 10;

// Read once in each constructor, so a later change leaves existing ports as they are.
int default_baud = 0;

QString errno_text() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

pty_port::pty_port(QObject* parent) : QObject(parent), pace_timer_(new QTimer(this)) {
    pace_timer_->setSingleShot(true);
    pace_timer_->setTimerType(Qt::PreciseTimer);
    connect(pace_timer_, &QTimer::timeout, this, &pty_port::slot_pace);
    line_clock_.start();
    // The timer must exist and the clock must run by now: at rate 0 this call goes straight into
    // slot_pace(), which uses both.
    set_line_rate(default_baud);
}

void pty_port::set_default_line_rate(int baud) {
    default_baud = baud > 0 ? baud : 0;
}

int pty_port::default_line_rate() {
    return default_baud;
}

void pty_port::set_line_rate(int baud) {
    baud_ = baud > 0 ? baud : 0;
    // Nanoseconds per byte, rounded to nearest: 9600 baud gives 1041667. Zero means no pacing, and
    // the other methods test for that.
    byte_ns_ = baud_ > 0 ? (qint64{kBitsPerByte} * 1000000000 + baud_ / 2) / baud_ : 0;
    if (baud_ == 0) {
        // Whatever waits goes through at once.
        slot_pace();
    }
}

pty_port::~pty_port() {
    close_all();
}

void pty_port::close_all() {
    pace_timer_->stop();
    to_station_ = paced();
    from_station_ = paced();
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
    // O_NOCTTY keeps the pty from becoming the process's controlling terminal, and O_CLOEXEC keeps
    // child processes from inheriting it.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(errno_text());
        // Runs after the message is built, since its close() calls could overwrite errno.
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
        // exists() follows links, so a dangling symbolic link gives false here and is handled by
        // isSymLink() below.
        if (info.exists() && !info.isSymLink()) {
            *error = QStringLiteral("%1 exists and is not a symbolic link").arg(link);
            close_all();
            return false;
        }
        QDir().mkpath(info.absolutePath());
        if (info.isSymLink()) {
            // A link to a pseudo-terminal that is still there belongs to a simulator that runs: taking
            // it over would cut that one's station off, and its removal at our end would cut it again.
            const QString held = QFile::symLinkTarget(link);
            if (held.startsWith(QLatin1String("/dev/pts/")) && QFileInfo::exists(held)) {
                *error =
                    QStringLiteral(
                        "%1 is held by a running simulator (it leads to %2): stop that one, or give this "
                        "bench links of its own")
                        .arg(link, held);
                close_all();
                return false;
            }
            QFile::remove(link);
        }
        if (::symlink(name, QFile::encodeName(link).constData()) != 0) {
            *error = QStringLiteral("cannot link %1: %2").arg(link, errno_text());
            close_all();
            return false;
        }
        // Set only once the link is made, so that close_all() on an earlier failure has no link to
        // remove.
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
    // The master is non-blocking, so this loop ends with an error once the input is drained
    // instead of stalling the event loop. What was read leaves as one block.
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
    if (data.isEmpty()) {
        return;
    }
    if (byte_ns_ > 0) {
        enqueue(from_station_, data.constData(), data.size());
        arm_pace();
        return;
    }
    emit signal_received(data);
}

bool pty_port::write(const QByteArray& bytes) {
    if (master_ < 0) {
        return false;
    }
    if (byte_ns_ > 0) {
        enqueue(to_station_, bytes.constData(), bytes.size());
        arm_pace();
        // True means queued; if the pty is full when the bytes fall due, the loss shows only in
        // the trace.
        return true;
    }
    return write_now(bytes.constData(), bytes.size());
}

void pty_port::enqueue(paced& line, const char* bytes, int size) {
    if (size <= 0) {
        return;
    }
    if (line.bytes.isEmpty()) {
        // An idle line starts on this byte now; a busy one takes it after the last byte queued.
        line.due_ns = std::max(line_clock_.nsecsElapsed(), line.free_ns) + byte_ns_;
    }
    line.bytes.append(bytes, size);
    // The time the last queued byte is through: three bytes on a line idle at 0 give due_ns
    // 1041667 and free_ns 3125001 at 9600 baud.
    line.free_ns = line.due_ns + qint64(line.bytes.size() - 1) * byte_ns_;
}

QByteArray pty_port::take_due(paced& line, qint64 now_ns) {
    if (line.bytes.isEmpty()) {
        return {};
    }
    if (byte_ns_ == 0) {
        QByteArray all;
        all.swap(line.bytes);
        return all;
    }
    if (now_ns < line.due_ns) {
        return {};
    }
    // The first byte is due at due_ns and one more for each full byte time since. With due_ns
    // 1041667 and now 3200000 that is 2 + 1 = 3 bytes, and due_ns moves on to 4166668, so a late
    // wake causes no drift.
    const qint64 due = std::min<qint64>(line.bytes.size(), (now_ns - line.due_ns) / byte_ns_ + 1);
    QByteArray out = line.bytes.left(int(due));
    line.bytes.remove(0, int(due));
    line.due_ns += due * byte_ns_;
    return out;
}

void pty_port::slot_pace() {
    const qint64 now = line_clock_.nsecsElapsed();
    const QByteArray out = take_due(to_station_, now);
    if (!out.isEmpty()) {
        write_now(out.constData(), out.size());
    }
    const QByteArray in = take_due(from_station_, now);
    // Armed before the emit, so a receiver that calls write() from the signal meets queues and
    // timer in a consistent state.
    arm_pace();
    if (!in.isEmpty()) {
        emit signal_received(in);
    }
}

// One timer serves both directions, set for whichever first byte is due sooner; with both queues
// empty it stops.
void pty_port::arm_pace() {
    qint64 next = -1;
    for (const paced* line : {&to_station_, &from_station_}) {
        if (!line->bytes.isEmpty() && (next < 0 || line->due_ns < next)) {
            next = line->due_ns;
        }
    }
    if (next < 0) {
        pace_timer_->stop();
        return;
    }
    // Woken on the millisecond the next byte is through; at rates above 9600 a wake takes several.
    const qint64 wait_ns = std::max<qint64>(0, next - line_clock_.nsecsElapsed());
    // Rounded up: 1041667 ns becomes 2 ms. Rounding down would wake before the byte is due, with
    // nothing to take.
    const int ms = int((wait_ns + 999999) / 1000000);
    // A shot that already comes soon enough is left alone; slot_pace() arms the next one.
    if (!pace_timer_->isActive() || pace_timer_->remainingTime() > ms) {
        pace_timer_->start(ms);
    }
}

// Goes on after partial writes and interrupts. Any other failure, such as a full buffer, drops the
// rest.
bool pty_port::write_now(const char* bytes, int size) {
    if (master_ < 0) {
        return false;
    }
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(master_, bytes + done, size_t(size - done));
        if (n > 0) {
            done += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    // Counts partial writes too, because slot_drop_unread() balances this sum against what is
    // still unread.
    written_since_check_ += done;
    if (done < size) {
        TRACE_EXC << "pty" << slave_path_ << "dropped" << (size - done) << "bytes";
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
    // With 40 bytes unread before, 10 written since and 50 unread now, nothing was consumed and
    // the input is flushed; with 30 unread now, 20 were consumed and a reader is there.
    const qint64 consumed = qint64(unread_before_) + written_since_check_ - unread;
    // Requiring unread bytes at the previous check too gives fresh output at least one full
    // interval to be read.
    if (unread > 0 && unread_before_ > 0 && consumed <= 0) {
        ::tcflush(slave_, TCIFLUSH);
        unread = 0;
    }
    unread_before_ = unread;
    written_since_check_ = 0;
}
