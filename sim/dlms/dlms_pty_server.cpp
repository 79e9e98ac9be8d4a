/*
 * Makes a raw pseudo-terminal pair and moves bytes between its master side and Qt signals. Bytes
 * from the client leave in one signal per wake-up; bytes for the client join a queue that is
 * written at once as far as the pty takes them, the rest when the write notifier reports room.
 * open() has to succeed before bytes can be sent, and close() returns the object to its unopened
 * state but keeps the connections made by serve().
 */
#include "dlms/dlms_pty_server.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dlms/dlms_meter_peer.h"
#include "logging/trace.h"

dlms_pty_server::dlms_pty_server(QObject* parent) : QObject(parent) {}

dlms_pty_server::~dlms_pty_server() {
    close();
}

bool dlms_pty_server::open() {
    // A repeated open() thus starts without old descriptors, notifiers or queued bytes.
    close();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        TRACE_EXC << "pty: no pseudo-terminal pair" << std::strerror(errno);
        close();
        return false;
    }
    // On Linux the master reads EIO while no slave descriptor is open, so this one bridges the
    // time between clients.
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    termios t{};
    if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) {
        TRACE_EXC << "pty: cannot open" << name << std::strerror(errno);
        close();
        return false;
    }
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_path_ = QString::fromLocal8Bit(name);
    read_notifier_ = new QSocketNotifier(master_, QSocketNotifier::Read, this);
    connect(read_notifier_, &QSocketNotifier::activated, this, &dlms_pty_server::read_master);
    write_notifier_ = new QSocketNotifier(master_, QSocketNotifier::Write, this);
    // A pty with room is always writable, so an enabled notifier would fire without end; it is on
    // only while a write is held up.
    write_notifier_->setEnabled(false);
    connect(write_notifier_, &QSocketNotifier::activated, this, &dlms_pty_server::flush);
    return true;
}

void dlms_pty_server::close() {
    // The notifiers go first, because they must not watch a descriptor number that is closed or
    // already reused.
    delete read_notifier_;
    read_notifier_ = nullptr;
    delete write_notifier_;
    write_notifier_ = nullptr;
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    slave_path_.clear();
    out_.clear();
}

void dlms_pty_server::serve(dlms_meter_peer* peer) {
    connect(this, &dlms_pty_server::signal_bytes_from_client, peer, &dlms_meter_peer::slot_bytes_from_client);
    connect(peer, &dlms_meter_peer::signal_bytes_to_client, this, &dlms_pty_server::slot_bytes_to_client);
}

void dlms_pty_server::slot_bytes_to_client(QByteArray data) {
    if (master_ < 0) {
        return;
    }
    out_.append(data);
    flush();
}

void dlms_pty_server::read_master() {
    QByteArray data;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<int>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // The master is non-blocking, so a drained pty ends here with EAGAIN; end of file and
            // other errors end the loop in the same way.
            break;
        }
    }
    if (!data.isEmpty()) {
        emit signal_bytes_from_client(data);
    }
}

void dlms_pty_server::flush() {
    while (!out_.isEmpty() && master_ >= 0) {
        const ssize_t n = ::write(master_, out_.constData(), static_cast<size_t>(out_.size()));
        if (n > 0) {
            // A write may take only part of the queue; the loop goes on with the remainder.
            out_.remove(0, static_cast<int>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The unsent bytes stay in out_ and the notifier calls flush() again once there is
            // room.
            write_notifier_->setEnabled(true);
            return;
        } else {
            TRACE_EXC << "pty: write failed" << std::strerror(errno);
            // Emptying the queue also ends the loop; the undelivered bytes are lost.
            out_.clear();
        }
    }
    if (write_notifier_) {
        write_notifier_->setEnabled(false);
    }
}
