#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "sim/server/standin_server.h"

namespace {

// The TCP port of a socket's own or its peer's address; 0 when it has none (or is no TCP socket).
int port_of(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

// TCP_NODELAY of a socket: 1 on, 0 off, -1 when it cannot be read.
int nodelay_of(int fd) {
    int on = 0;
    socklen_t len = sizeof(on);
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? (on != 0 ? 1 : 0) : -1;
}

// The server's end of the client's connection: the descriptor of this process whose address is the
// server port and whose peer is the client's port; -1 while the listener has not accepted it.
int accepted_end(int server_port, int client_port) {
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System);
    for (const QString& name : fds) {
        bool ok = false;
        const int fd = name.toInt(&ok);
        if (ok && port_of(fd, false) == server_port && port_of(fd, true) == client_port) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

// The stand-in answers without Nagle's delay: the sockets it accepts have TCP_NODELAY, so a local
// request costs about a millisecond rather than a delayed acknowledgement of 40 ms or more.
class tst_standin_socket : public QObject {
    Q_OBJECT

private slots:
    void accepted_sockets_have_no_delay() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        standin_server server(nullptr);
        standin_server::config cfg;
        cfg.data_dir = dir.filePath("standin");
        QString error;
        QVERIFY2(server.start(cfg, &error), qPrintable(error));

        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(client >= 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(server.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        // The probe tells the two apart: our own end was left with the system's default.
        QCOMPARE(nodelay_of(client), 0);

        int accepted = -1;
        for (QDeadlineTimer deadline(10000); accepted < 0 && !deadline.hasExpired();) {
            accepted = accepted_end(server.port(), port_of(client, false));
            if (accepted < 0) {
                QThread::msleep(5);
            }
        }
        QVERIFY2(accepted >= 0, "the stand-in did not accept the connection");
        QCOMPARE(nodelay_of(accepted), 1);
        ::close(client);
        server.stop();
    }
};

QTEST_GUILESS_MAIN(tst_standin_socket)
#include "tst_standin_socket.moc"
