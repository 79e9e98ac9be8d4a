#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QTest>
#include <cerrno>

// A pseudo-terminal pair: the test plays the meter on the raw, non-blocking master; the panel opens
// the slave by its path as a serial port.
class pty_pair {
public:
    pty_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return;
        }
        const char* name = ptsname(master);
        if (!name) {
            return;
        }
        slave = QString::fromLocal8Bit(name);
        termios t{};
        if (tcgetattr(master, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(master, TCSANOW, &t);
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~pty_pair() {
        if (master >= 0) {
            ::close(master);
        }
    }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    bool ok() const { return master >= 0 && !slave.isEmpty(); }
    // The meter side goes away, as when a USB adapter is pulled or a bench process dies.
    void close_master() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }
    const QString& path() const { return slave; }

    // Bytes the slave side sent, until n have come or the time is up; events keep running meanwhile.
    QByteArray read(int n, int timeout_ms = 5000) {
        QByteArray out;
        QDeadlineTimer deadline(timeout_ms);
        while (out.size() < n && !deadline.hasExpired()) {
            out += drain();
            if (out.size() < n) {
                QTest::qWait(5);
            }
        }
        return out;
    }

    // Whatever is waiting now.
    QByteArray drain() {
        QByteArray out;
        char buf[512];
        for (;;) {
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got <= 0) {
                break;  // EAGAIN when empty, EIO while no one holds the slave
            }
            out.append(buf, static_cast<int>(got));
        }
        return out;
    }

    bool write(const QByteArray& bytes) {
        return ::write(master, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
    }

private:
    int master = -1;
    QString slave;
};
