// The floor of the start-up benchmark: the station's start-up job done as plainly as Qt allows, and
// nothing of the station. It signs in over TLS to the server given on the command line (the CA file added
// to the system roots), makes the station's start-up requests one after the other on the same
// kept-alive connection, each request written whole on a socket without Nagle's delay, and then shows a
// plain Qt Widgets window with the kinds and numbers of widgets the station's main window holds (the
// menu, the connection panel's boxes, the log view with 200 rich-text lines), a network access manager
// and two serial ports. On standard error it prints "signed in <ms since 1970>" when the sign-in is
// answered, "shown <ms since 1970>" when its window is first shown, or "failed <why>"; it runs until it
// is ended.
//
// Usage: bench_floor_window --url https://HOST:PORT --ca FILE --user NAME --pass PASSWORD
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSerialPort>
#include <QShowEvent>
#include <QSslCertificate>
#include <QSslSocket>
#include <QStatusBar>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>

namespace {

void say(const char* what) {
    std::fprintf(stderr, "%s %lld\n", what, static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    std::fflush(stderr);
}

class floor_window : public QMainWindow {
public:
    floor_window() {
        QMenu* menu = menuBar()->addMenu(QStringLiteral("Меню"));
        menu->addAction(QStringLiteral("Обновить список портов"));
        menu->addAction(QStringLiteral("Лог калибровки"));
        menu->addAction(QStringLiteral("Выход"));
        statusBar();

        auto* central = new QWidget(this);
        auto* main = new QHBoxLayout(central);
        auto* left = new QWidget(central);
        auto* grid = new QGridLayout(left);
        for (int i = 0; i < 7; ++i) {
            grid->addWidget(new QLabel(QStringLiteral("Порт %1").arg(i), left), i, 0);
            auto* box = new QComboBox(left);
            box->addItems({QStringLiteral("COM3"), QStringLiteral("COM4"), QStringLiteral("/dev/ttyUSB0")});
            grid->addWidget(box, i, 1);
            if (i < 6) {
                grid->addWidget(new QLineEdit(left), i, 2);
            }
            if (i < 4) {
                grid->addWidget(new QCheckBox(QStringLiteral("Выбор %1").arg(i), left), i, 3);
            }
        }
        grid->addWidget(new QPushButton(QStringLiteral("Калибровать"), left), 7, 0, 1, 4);
        main->addWidget(left);

        auto* log = new QTextBrowser(central);
        for (int i = 0; i < 200; ++i) {
            log->append(QStringLiteral("<span style=\"color:#%1\">2026.01.01 12:00:%2</span> <b>%3</b> "
                                       "строка журнала калибровки номер %4")
                            .arg(i % 2 ? QStringLiteral("008000") : QStringLiteral("C00000"))
                            .arg(i % 60, 2, 10, QLatin1Char('0'))
                            .arg(1234567 + i)
                            .arg(i));
        }
        main->addWidget(log, 1);
        setCentralWidget(central);

        new QNetworkAccessManager(this);
        new QSerialPort(this);
        new QSerialPort(this);
    }

protected:
    void showEvent(QShowEvent* event) override {
        QMainWindow::showEvent(event);
        if (!shown) {
            shown = true;
            say("shown");
        }
    }

private:
    bool shown = false;
};

// One HTTP/1.1 exchange after another on one TLS connection; the reply's status and body go to the
// callback. Replies are read by their Content-Length (the stand-in sends one).
class https_line : public QObject {
public:
    using done_fn = std::function<void(int status, const QByteArray& headers, const QByteArray& body)>;

    explicit https_line(const QUrl& base) : host(base.host()), port(quint16(base.port(443))) {
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(&socket, &QSslSocket::readyRead, this, [this] { read_reply(); });
        connect(&socket, &QSslSocket::encrypted, this, [this] {
            socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            if (!waiting.isEmpty()) {
                socket.write(waiting);
            }
        });
        connect(&socket, &QAbstractSocket::errorOccurred, this, [this] {
            if (done) {
                const done_fn fn = std::move(done);
                done = nullptr;
                fn(0, QByteArray(), socket.errorString().toUtf8());
            }
        });
    }

    void post(const QByteArray& path, const QByteArray& type, const QByteArray& extra, const QByteArray& body,
              done_fn fn) {
        QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: " + host.toUtf8() + ':' +
                             QByteArray::number(port) + "\r\nContent-Type: " + type +
                             "\r\nCache-Control: no-cache\r\n" + extra +
                             "Content-Length: " + QByteArray::number(body.size()) +
                             "\r\nConnection: Keep-Alive\r\n\r\n" + body;
        done = std::move(fn);
        received.clear();
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            waiting = request;
            socket.connectToHostEncrypted(host, port);
        } else {
            waiting.clear();
            socket.write(request);
        }
    }

private:
    void read_reply() {
        received += socket.readAll();
        const int end = received.indexOf("\r\n\r\n");
        if (end < 0 || !done) {
            return;
        }
        const QByteArray head = received.left(end);
        qint64 length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:")) {
                length = line.mid(15).trimmed().toLongLong();
            }
        }
        if (length < 0 || received.size() - (end + 4) < length) {
            return;
        }
        const QList<QByteArray> status = head.left(head.indexOf('\r')).split(' ');
        const QByteArray body = received.mid(end + 4, int(length));
        received.remove(0, end + 4 + int(length));
        const done_fn fn = std::move(done);
        done = nullptr;
        fn(status.value(1).toInt(), head, body);
    }

    QSslSocket socket;
    QString host;
    quint16 port;
    QByteArray waiting;
    QByteArray received;
    done_fn done;
};

QString arg_after(const QStringList& args, const char* name) {
    const int at = args.indexOf(QLatin1String(name));
    return at >= 0 ? args.value(at + 1) : QString();
}

void fail(const QByteArray& why) {
    std::fprintf(stderr, "failed %s\n", why.constData());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QUrl base(arg_after(args, "--url"));
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(arg_after(args, "--ca"));
    if (!base.isValid() || ca.isEmpty()) {
        fail("usage: --url https://HOST:PORT --ca FILE --user NAME --pass PASSWORD");
        return 2;
    }
    // Besides the system roots, looked up as the handshake needs them.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::addDefaultCaCertificates(ca);
    QT_WARNING_POP

    https_line line(base);
    floor_window* window = nullptr;
    QByteArray cookie;
    const QByteArray json = "application/json";
    const QList<QByteArray> after_sign_in = {"/api/get_settings", "/api/get_permissions", "/api/get_etalons"};
    std::function<void(int)> next;
    next = [&](int i) {
        if (i == after_sign_in.size()) {
            window = new floor_window;
            window->setWindowState(Qt::WindowMaximized);
            window->show();
            return;
        }
        line.post(after_sign_in[i], json, "X-Requested-With: XMLHttpRequest\r\nCookie: " + cookie + "\r\n",
                  "{}", [&, i](int status, const QByteArray&, const QByteArray& body) {
                      if (status != 200) {
                          fail(after_sign_in[i] + " answered " + QByteArray::number(status) + ": " + body);
                          return;
                      }
                      next(i + 1);
                  });
    };
    const QByteArray form = "identity=" + QUrl::toPercentEncoding(arg_after(args, "--user")) +
                            "&credential=" + QUrl::toPercentEncoding(arg_after(args, "--pass"));
    line.post("/auth", "application/x-www-form-urlencoded", QByteArray(), form,
              [&](int status, const QByteArray& headers, const QByteArray& body) {
                  for (const QByteArray& h : headers.split('\n')) {
                      if (h.toLower().startsWith("set-cookie:")) {
                          cookie = h.mid(11).trimmed().split(';').value(0);
                      }
                  }
                  if (status != 200 || cookie.isEmpty()) {
                      fail("sign-in answered " + QByteArray::number(status) + ": " + body);
                      return;
                  }
                  say("signed in");
                  next(0);
              });
    const int code = app.exec();
    delete window;
    return code;
}
