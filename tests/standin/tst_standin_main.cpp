#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <csignal>
#include <cstdio>

#include "sim/server/password_hash.h"
#include "sim/server/standin_main.h"

namespace {

// Points one standard stream (fd 0 or 1) at a file for the life of the object.
class redirect_fd {
public:
    redirect_fd(int fd, const QString& path, int flags) : fd_(fd) {
        // Text still in the buffer belongs to the old target and would otherwise end up in the
        // file.
        std::fflush(stdout);
        // Has to come before dup2(), which closes the old target of this descriptor.
        saved_ = ::dup(fd);
        const int file = ::open(QFile::encodeName(path).constData(), flags, 0600);
        ::dup2(file, fd);
        ::close(file);
    }
    // A failed check returns from the test early; the stream is then put back here.
    ~redirect_fd() { restore(); }
    void restore() {
        // Already restored. The tests call restore() themselves and the destructor calls it again.
        if (saved_ < 0) {
            return;
        }
        // Moves the last buffered lines into the file while the descriptor still points to it.
        std::fflush(stdout);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        // Reading the file to its end leaves the end-of-file mark on stdin, which would stop later
        // reads.
        clearerr(stdin);
    }

private:
    int fd_;
    int saved_ = -1;
};

// A file that can't be opened gives an empty list, and blank lines are dropped.
QStringList lines_of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

class tst_standin_main : public QObject {
    Q_OBJECT

private slots:
    void prints_its_lines_serves_and_stops_on_sigterm() {
        QTemporaryDir dir;
        const QString out = dir.filePath("stdout.txt");
        // -1 means that the timer's callback never got as far as the request, 0 that no HTTP
        // answer came.
        int status = -1;
        bool saw_ready = false;
        QTimer poll;
        poll.setInterval(20);
        // Runs inside standin_main() below. The locals captured by reference are still alive then,
        // as this function has not returned.
        connect(&poll, &QTimer::timeout, this, [&] {
            const QStringList lines = lines_of(out).filter(QRegularExpression("^standin "));
            if (!lines.contains("standin ready")) {
                return;
            }
            // Stopped first, so the sign-in and the signal happen once.
            poll.stop();
            saw_ready = true;
            const QUrl url(lines.value(0).section(' ', 2));
            httplib::SSLClient cli("127.0.0.1", url.port());
            cli.set_ca_cert_path(QFile::encodeName(lines.value(1).section(' ', 2)).constData());
            cli.enable_server_certificate_verification(true);
            QUrlQuery q;
            q.addQueryItem("identity", "petrova");
            q.addQueryItem("credential", "otc-pass");
            // Blocks this thread and its event loop, so the sign-in has to be answered without
            // them.
            auto res = cli.Post("/auth", q.query(QUrl::FullyEncoded).toStdString(),
                                "application/x-www-form-urlencoded");
            status = res ? res->status : 0;
            ::raise(SIGTERM);
        });
        // Must be started before standin_main(), which holds this thread until the signal comes.
        poll.start();
        redirect_fd capture(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC);
        // A program name and a sub-command in front are skipped.
        const int rc = standin_main({"station_sim", "standin", "--data", dir.filePath("data"), "--seed",
                                     STANDIN_TEST_SEED, "--port", "0", "--log-requests"},
                                    nullptr);
        capture.restore();
        QCOMPARE(rc, 0);
        QVERIFY(saw_ready);
        QCOMPARE(status, 200);
        // The test harness prints trace lines on stdout too; the stand-in's own lines begin with "standin ".
        const QStringList lines = lines_of(out).filter(QRegularExpression("^standin "));
        // The number and the order of these lines are fixed, since a script reads them: address,
        // CA file, ready, stopped.
        QCOMPARE(lines.size(), 4);
        // --port 0 lets the system choose a free port. The pattern wants a first digit from 1 to
        // 9, so printing the requested 0 would fail.
        QVERIFY2(QRegularExpression("^standin url https://127\\.0\\.0\\.1:[1-9][0-9]*$")
                     .match(lines.at(0))
                     .hasMatch(),
                 qPrintable(lines.at(0)));
        QCOMPARE(lines.at(1),
                 QString("standin ca_file ") + QDir(dir.filePath("data")).absoluteFilePath("ca.pem"));
        QVERIFY(QFile::exists(lines.at(1).section(' ', 2)));
        QCOMPARE(lines.at(2), QString("standin ready"));
        QCOMPARE(lines.at(3), QString("standin stopped"));
    }

    void faulty_options_print_an_error_line_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("port too big") << QStringList{"--port", "70000"};
        QTest::newRow("port not a number") << QStringList{"--port", "x"};
        QTest::newRow("port without value") << QStringList{"--port"};
        QTest::newRow("unknown option") << QStringList{"--bogus"};
        QTest::newRow("missing seed") << QStringList{"--seed", "/nonexistent/seed.json"};
    }
    void faulty_options_print_an_error_line() {
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        const QString out = dir.filePath("stdout.txt");
        redirect_fd capture(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC);
        // Here the options come first, without a program name or sub-command in front.
        const int rc = standin_main(QStringList{"--data", dir.filePath("data")} + args, nullptr);
        capture.restore();
        // All rows give 1, the unknown option too.
        QCOMPARE(rc, 1);
        const QStringList lines = lines_of(out);
        QVERIFY(!lines.isEmpty());
        // The error must be the last line, so nothing may follow it.
        QVERIFY2(lines.last().startsWith("standin error "), qPrintable(lines.last()));
        QVERIFY(!lines.contains("standin ready"));
    }

    void hash_password_prints_a_seed_hash() {
        QTemporaryDir dir;
        const QString in = dir.filePath("stdin.txt");
        const QString out = dir.filePath("stdout.txt");
        {
            // The inner block closes the file, so its text is written out before standard input is
            // opened on it.
            QFile f(in);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("пароль 1+2\n");
        }
        redirect_fd feed(STDIN_FILENO, in, O_RDONLY);
        redirect_fd capture(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC);
        const int rc = standin_main({"--hash-password"}, nullptr);
        capture.restore();
        feed.restore();
        QCOMPARE(rc, 0);
        const QStringList lines = lines_of(out);
        // Nothing but the hash may be printed, so that the output can be pasted into a seed as it
        // is.
        QCOMPARE(lines.size(), 1);
        // The input ended with a newline and the password checked here has none, so the line end
        // must not be hashed. The space and the plus sign must be kept.
        QVERIFY(password_hash::verify(QStringLiteral("пароль 1+2").toUtf8(), lines.at(0)));
    }
};

QTEST_GUILESS_MAIN(tst_standin_main)
#include "tst_standin_main.moc"
