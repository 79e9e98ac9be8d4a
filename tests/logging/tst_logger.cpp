/*
 * Feeds messages to the logger through Qt's message functions, the trace macros and Logger::Log(),
 * then reads back the files that appear in a temporary directory. The logger's state belongs to
 * the whole process: the open file, the level, the size and count limits, the is_lable_used flag
 * and Qt's message handler. cleanup() therefore puts it back after each test, and a test that
 * needs other limits sets them before it opens the log. A fatal message ends the process, so it is
 * sent by a second run of this binary, which main() recognizes by its arguments.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <thread>
#include <vector>

#include <cstring>

#include "child_process.h"
#include "logging/Logger.h"
#include "logging/trace.h"

namespace {

// Regular expression for the time at the start of a line, as in "2020.01.31 09:05:07.042". It has
// no anchors and no capture groups; the tests add "^" themselves.
const char* const stamp = R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// Names of the log files of one base name, oldest first.
QStringList logFiles(const QString& dir, const QString& base) {
    // Sorting by name gives the order in time because the names carry date and time from the year
    // down to milliseconds, with fixed widths. The base name is matched as a mere prefix: "app"
    // would also take in "apple.log", so base names used in one directory must not begin with each
    // other.
    QStringList out;
    for (const QString& name : QDir(dir).entryList(QDir::Files, QDir::Name)) {
        if (name.startsWith(base) && name.endsWith(".log")) {
            out << name;
        }
    }
    return out;
}

// Gives an empty list both for a file that cannot be opened and for an empty one, so a test that
// needs to tell them apart must look at the file itself.
QStringList lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QString text = QString::fromUtf8(f.readAll());
    QStringList out = text.split('\n');
    // A text that ends in a line break leaves an empty last piece: "a\nb\n" splits into "a", "b"
    // and "". Dropping it makes the size of the list the number of lines. A last line without a
    // break is kept.
    if (!out.isEmpty() && out.last().isEmpty()) {
        out.removeLast();
    }
    return out;
}

// Makes an empty file, which is enough for pruning, where names count. An existing file would be
// emptied.
void touch(const QString& path) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

// A child run of this binary: opens the log in the given directory and sends a fatal message.
int fatalChild(const char* dir) {
    // Level 1, the lowest that opens a file, shows that a fatal message needs no higher one.
    // qFatal() does not return; if it did, the 0 below would be a normal exit and the parent's
    // check for a crash would fail.
    Logger::initializeLogger(QString::fromLocal8Bit(dir) + "/app.log", 1, true);
    qFatal("fatal %d", 7);
    return 0;
}

}  // namespace

// One object serves all tests, so the temporary directory and the saved handler are members that
// init() and cleanup() keep in order between them.
class tst_logger : public QObject {
    Q_OBJECT

private:
    QtMessageHandler test_handler_ = nullptr;
    QTemporaryDir tmp_;

    // The one file written by the open log.
    QStringList current() const {
        // Takes the newest file, so after a rotation the older lines are not included. The log
        // must have been opened with the base name "app", since last() needs a list that is not
        // empty. The file is read while the logger still has it open, so these tests also rely on
        // each message reaching the disk at once.
        return lines(QDir(Logger::directoryPath()).filePath(logFiles(Logger::directoryPath(), "app").last()));
    }

private slots:
    void init() {
        // Qt has no call that just tells the current handler, so it is swapped out and put back at
        // once. The saved one is Qt Test's own, which cleanup() reinstates.
        test_handler_ = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(test_handler_);
        QVERIFY(tmp_.isValid());
    }

    // The log is closed before its directory is deleted. The limits are set back to 4194304 bytes
    // (4 MiB) and 16 files, and the flag is cleared, so that no test depends on the one before it.
    void cleanup() {
        Logger::shutdownLogger();
        Logger::setDebugLevel(2);
        Logger::setMaxFileSize(4194304);
        Logger::setMaxFileCount(16);
        is_lable_used = false;
        qInstallMessageHandler(test_handler_);
        QDir(tmp_.path()).removeRecursively();
        // removeRecursively() takes the directory itself away too, while the QTemporaryDir goes on
        // naming the same path. Without this line the next test would have no parent directory for
        // its log.
        QDir().mkpath(tmp_.path());
    }

    // The expected entries are line beginnings in the order of sending, which is why the warning
    // stands before the critical message. Level 2 adds critical, 4 adds warning and 5 adds both
    // kinds of debug line. The qInfo() text is missing even at 6, so it must not appear in the
    // file at all.
    void tags_by_level_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("1") << 1 << QStringList{"(Exc)  {tst_logger.cpp;"};
        QTest::newRow("2") << 2 << QStringList{"(Exc)  {tst_logger.cpp;", "(Err)  critical 3"};
        QTest::newRow("4") << 4
                           << QStringList{"(Exc)  {tst_logger.cpp;", "(Wrn)  warning 2", "(Err)  critical 3"};
        QTest::newRow("5") << 5
                           << QStringList{"(Exc)  {tst_logger.cpp;", "(Dbg)  {tst_logger.cpp;",
                                          "(Dbg)  debug 1", "(Wrn)  warning 2", "(Err)  critical 3"};
        QTest::newRow("6") << 6
                           << QStringList{"(Exc)  {tst_logger.cpp;", "(Dbg)  {tst_logger.cpp;",
                                          "(Dbg)  debug 1", "(Wrn)  warning 2", "(Err)  critical 3"};
    }
    void tags_by_level() {
        QFETCH(int, level);
        QFETCH(QStringList, expected);
        QVERIFY(Logger::initializeLogger(tmp_.filePath("log/app.log"), level, true));
        QVERIFY(Logger::isLogToFile());
        QVERIFY(Logger::LogOpened());
        TRACE_EXC << "exc";
        TRACE_DBG << "dbg";
        qDebug("debug %d", 1);
        qInfo("info");
        qWarning("warning %d", 2);
        qCritical("critical %d", 3);
        // A flag left set would make the next message go out without time and tag. This matters
        // most at the lower levels, where the debug trace is dropped and must not leave the flag
        // behind.
        QVERIFY(!is_lable_used);
        const QStringList got = current();
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i) {
            // The expected text is escaped because of its brackets, and only the start of the line
            // is anchored, so the line number after "tst_logger.cpp;" is left open.
            const QRegularExpression re(
                QString("^%1  %2").arg(stamp, QRegularExpression::escape(expected[i])));
            QVERIFY2(re.match(got[i]).hasMatch(), qPrintable(got[i]));
        }
    }

    // Level 0 counts as success: the call returns true although no file is opened. That sets it
    // apart from a file that cannot be opened, where it returns false.
    void level_zero_makes_no_directory() {
        const QString location = tmp_.filePath("log");
        QVERIFY(Logger::initializeLogger(location, 0, true));
        TRACE_EXC << "nothing";
        qWarning("to standard error");
        QVERIFY(!QFileInfo::exists(location));
        QVERIFY(!Logger::isLogToFile());
        QVERIFY(!Logger::LogOpened());
    }

    // The line number is padded on the left to four places so that the columns line up. A longer
    // number widens the label instead of losing digits.
    void trace_line_layout_data() {
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("label");
        QTest::newRow("one digit") << 7 << "{unit.cpp;   7}";
        QTest::newRow("two digits") << 76 << "{unit.cpp;  76}";
        QTest::newRow("four digits") << 1234 << "{unit.cpp;1234}";
        QTest::newRow("five digits shown whole") << 12345 << "{unit.cpp;12345}";
    }
    void trace_line_layout() {
        QFETCH(int, line);
        QFETCH(QString, label);
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 1, true));
        // Called directly instead of through the macro, so that path and line can be chosen
        // freely. The message is complete when the temporary stream is destroyed at the end of
        // this statement, before the file is read.
        trace::begin(" (Exc) ", "/src/some/dir/unit.cpp", line)
            << "fixed" << 42 << QString("text \"q\"") << QByteArray("bytes");
        const QStringList got = current();
        QCOMPARE(got.size(), 1);
        // QDebug writes a plain C string as it is but puts a QString or QByteArray in quotes and
        // escapes the quotes inside, hence the three layers of backslashes.
        const QString tail = QString("  (Exc)  %1 fixed 42 \"text \\\"q\\\"\" \"bytes\"").arg(label);
        QVERIFY2(QRegularExpression(QString("^%1%2$").arg(stamp, QRegularExpression::escape(tail)))
                     .match(got[0])
                     .hasMatch(),
                 qPrintable(got[0]));
    }

    void trace_macro_labels_own_line() {
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 1, true));
        // Must stay directly above the trace statement: a line put between the two would make the
        // expected number wrong.
        const int here = __LINE__ + 1;
        TRACE_EXC << "exit";
        const QString label = QString("{tst_logger.cpp;%1}").arg(here, 4);
        QVERIFY2(current().value(0).endsWith("  (Exc)  " + label + " exit"), qPrintable(current().value(0)));
    }

    // With the flag set, the next message that is written goes out as it stands, without time or
    // tag, and clears the flag. qInfo() is not written even at level 6, so it must leave the flag
    // for the warning that follows.
    void labelled_message_is_written_unchanged() {
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 6, true));
        is_lable_used = true;
        qInfo("info keeps the flag");
        QVERIFY(is_lable_used);
        qWarning("ready line");
        QVERIFY(!is_lable_used);
        QCOMPARE(current(), QStringList{"ready line"});
    }

    // In these rows a code divided by 16 gives the lowest level that writes it: 48 is written from
    // 3, 80 from 5, and 80 at 4 gives nothing. An empty tag stands for no output. Code 17 would
    // pass by level but is not known, so it is dropped even at 6, while 97 writes blanks in place
    // of a tag.
    void log_codes_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("tag");
        QTest::newRow("Exc") << 1 << 16 << " (Exc) ";
        QTest::newRow("Err") << 2 << 32 << " (Err) ";
        QTest::newRow("Wrn") << 3 << 48 << " (Wrn) ";
        QTest::newRow("Ntc") << 4 << 64 << " (Ntc) ";
        QTest::newRow("Inf") << 4 << 65 << " (Inf) ";
        QTest::newRow("Dbg") << 5 << 80 << " (Dbg) ";
        QTest::newRow("Trc") << 6 << 96 << " (Trc) ";
        QTest::newRow("continuation") << 6 << 97 << "       ";
        QTest::newRow("Dbg below level") << 4 << 80 << "";
        QTest::newRow("Err below level") << 1 << 32 << "";
        QTest::newRow("unknown code") << 6 << 17 << "";
    }
    void log_codes() {
        QFETCH(int, level);
        QFETCH(int, code);
        QFETCH(QString, tag);
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), level, true));
        // The two calls take the two overloads, one with a format and arguments, the other with a
        // finished std::string. Both must give the same line head.
        Logger::Log(code, "value %d of %s", 5, "x");
        Logger::Log(code, std::string("ready ") + "text");
        QVERIFY(!is_lable_used);
        const QStringList got = current();
        if (tag.isEmpty()) {
            QCOMPARE(got, QStringList());
            return;
        }
        QCOMPARE(got.size(), 2);
        const QString head = QString("^%1 %2 ").arg(stamp, QRegularExpression::escape(tag));
        QVERIFY2(QRegularExpression(head + "value 5 of x$").match(got[0]).hasMatch(), qPrintable(got[0]));
        QVERIFY2(QRegularExpression(head + "ready text$").match(got[1]).hasMatch(), qPrintable(got[1]));
    }

    // The digit in each text tells which of the six functions wrote the line, so the loop checks
    // that none is missing or out of order. Both overload forms occur among them.
    void log_copies_behave_as_log() {
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 6, true));
        Logger::Log_(48, "a%d", 0);
        Logger::Log_1(48, "a%d", 1);
        Logger::Log_2(48, std::string("a2"));
        Logger::Log_3(48, "a%d", 3);
        Logger::Log_4(48, std::string("a4"));
        Logger::Log_5(48, "a%d", 5);
        const QStringList got = current();
        QCOMPARE(got.size(), 6);
        for (int i = 0; i < 6; ++i) {
            QVERIFY2(got[i].endsWith(QString("  (Wrn)  a%1").arg(i)), qPrintable(got[i]));
        }
    }

    // The cut must not split a letter. Two-byte letters fit 8191 times, which is 16382 bytes, one
    // less than the limit; three-byte letters fit 5461 times, which is exactly 16383.
    void long_log_text_is_cut_at_the_buffer_data() {
        QTest::addColumn<QByteArray>("unit");
        QTest::addColumn<int>("kept_bytes");
        QTest::newRow("ascii") << QByteArray("a") << 16383;
        // 16383 is odd: the second byte of the last two-byte letter would be cut off.
        QTest::newRow("two-byte letters") << QByteArray("ж") << 16382;
        QTest::newRow("three-byte letters") << QByteArray("€") << 16383;
    }
    void long_log_text_is_cut_at_the_buffer() {
        QFETCH(QByteArray, unit);
        QFETCH(int, kept_bytes);
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 1, true));
        // About 40000 bytes whatever the letter, for instance 13333 times three bytes, so each row
        // goes far beyond the limit.
        const QByteArray text = unit.repeated(40000 / unit.size());
        Logger::Log(16, "%s", text.constData());
        Logger::Log(16, "%s", "after");
        const QStringList got = current();
        QCOMPARE(got.size(), 2);
        // The searched text is 8 bytes long, so the body starts right behind it. The work is done
        // on UTF-8 bytes because the limit counts bytes, not characters.
        const QByteArray body = got[0].toUtf8().mid(got[0].toUtf8().indexOf(" (Exc)  ") + 8);
        QCOMPARE(body.size(), kept_bytes);
        QCOMPARE(body, text.left(kept_bytes));
        // The cut message must still end its line, or this one would be stuck to it.
        QVERIFY(got[1].endsWith("  (Exc)  after"));
    }

    // The std::string overload does not share the limit of the formatted one: 20000 characters is
    // more than the 16383 kept there.
    void ready_text_is_not_cut() {
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 1, true));
        const std::string text(20000, 'b');
        Logger::Log(16, text);
        QVERIFY(current().value(0).endsWith(QString::fromStdString("  " + text)));
    }

    void rotation_at_size_limit_data() {
        QTest::addColumn<int>("kib");
        QTest::addColumn<qint64>("limit");
        QTest::newRow("setMaxFileSize") << 0 << qint64(300);
        QTest::newRow("setLogRotateParams") << 1 << qint64(1024);
    }
    // Sends messages one by one until a second file appears. A limit counts as reached at equality
    // or above, and it is tested before a message is written: the line that crosses it stays in
    // the old file and the next one opens the new file.
    void rotation_at_size_limit() {
        QFETCH(int, kib);
        QFETCH(qint64, limit);
        if (kib > 0) {
            Logger::setLogRotateParams(kib, 16, 0);
        } else {
            Logger::setMaxFileSize(limit);
        }
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 6, true));
        const QString dir = Logger::directoryPath();
        const QString first = logFiles(dir, "app").value(0);
        int n = 0;
        qint64 before = 0;
        // The bound of 1000 ends the test if rotation never happens. When the loop stops, "before"
        // is the old file's size just ahead of the last message, and n is the number of that
        // message.
        while (logFiles(dir, "app").size() == 1 && n < 1000) {
            before = QFileInfo(QDir(dir).filePath(first)).size();
            qWarning("message number %d", ++n);
        }
        const QStringList files = logFiles(dir, "app");
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[0], first);
        // The file had reached the limit before the message that started the next one, not earlier.
        QVERIFY(before >= limit);
        const QStringList old = lines(QDir(dir).filePath(first));
        QVERIFY(old.last().endsWith(QString("message number %1").arg(n - 1)));
        // Without its last line the old file was still below the limit, so rotation did not come
        // late. With limit 300 a line here takes 49 bytes with its line break: six make 294, the
        // seventh 343, and message 8 starts the new file.
        QVERIFY(QFileInfo(QDir(dir).filePath(first)).size() - old.last().toUtf8().size() - 1 < limit);
        const QStringList fresh = lines(QDir(dir).filePath(files[1]));
        QCOMPARE(fresh.size(), 1);
        QVERIFY(fresh[0].endsWith(QString("  (Wrn)  message number %1").arg(n)));
        QVERIFY(Logger::isLogToFile());
        QVERIFY(Logger::LogOpened());
    }

    // The toolkit's network thread may report while the main thread writes or rotates the file.
    void messages_from_several_threads_are_whole_lines_data() {
        QTest::addColumn<qint64>("max_size");
        QTest::newRow("one file") << qint64(4194304);
        QTest::newRow("rotating") << qint64(4000);
        QTest::newRow("rotating at every few lines") << qint64(300);
    }
    // Torn lines fail the pattern and lost lines fail the count, so the two checks together show
    // that writing and rotating exclude each other between threads.
    void messages_from_several_threads_are_whole_lines() {
        QFETCH(qint64, max_size);
        Logger::setMaxFileSize(max_size);
        // Keeps pruning out of the count. At limit 300 a line of 50 bytes fills a file after six,
        // so 1200 lines make about 200 files, far from 1000.
        Logger::setMaxFileCount(1000);
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 6, true));
        constexpr int kThreads = 4;
        constexpr int kLines = 300;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value, since the loop changes it while the threads
            // are running.
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    qWarning("thread %d line %d", t, i);
                }
            });
        }
        for (std::thread& th : threads) {
            // All writers must have finished before the log is closed and its files are read.
            th.join();
        }
        const QString dir = Logger::directoryPath();
        Logger::shutdownLogger();
        int whole = 0;
        for (const QString& name : logFiles(dir, "app")) {
            for (const QString& line : lines(QDir(dir).filePath(name))) {
                QVERIFY2(
                    QRegularExpression("^\\S+ \\S+  \\(Wrn\\)  thread \\d line \\d+$").match(line).hasMatch(),
                    qPrintable(line));
                ++whole;
            }
        }
        // Also while a file is being replaced: no thread's line may miss the log.
        QCOMPARE(whole, kThreads * kLines);
    }

    void file_name_pattern() {
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 1, true));
        const QStringList files = logFiles(tmp_.path(), "app");
        QCOMPARE(files.size(), 1);
        QVERIFY2(QRegularExpression(R"(^app___\d{4}-\d{2}-\d{2}___\d{2}-\d{2}-\d{2}-\d{3}\.log$)")
                     .match(files[0])
                     .hasMatch(),
                 qPrintable(files[0]));
    }

    // The new file counts towards the limit, and a limit below 1 is taken as 1. So existing + 1 -
    // limit files go, or none if that is negative: 20 + 1 - 16 = 5, 5 + 1 - 3 = 3, and with limit
    // 0, 4 + 1 - 1 = 4.
    void pruning_data() {
        QTest::addColumn<int>("existing");
        QTest::addColumn<int>("max_count");
        QTest::addColumn<int>("removed");
        QTest::newRow("16 present, oldest goes") << 16 << 16 << 1;
        QTest::newRow("20 present") << 20 << 16 << 5;
        QTest::newRow("few present") << 3 << 16 << 0;
        QTest::newRow("count 3") << 5 << 3 << 3;
        QTest::newRow("count 0 treated as 1") << 4 << 0 << 4;
        QTest::newRow("negative count") << 2 << -5 << 2;
    }
    void pruning() {
        QFETCH(int, existing);
        QFETCH(int, max_count);
        QFETCH(int, removed);
        QStringList old;
        for (int i = 0; i < existing; ++i) {
            // The number becomes the seconds with a leading zero, 07 for 7, so the names sort in
            // the order they are made. Their date lies in the past, which puts the new log file
            // last.
            old << QString("app___2020-01-01___00-00-%1-000.log").arg(i, 2, 10, QChar('0'));
            touch(tmp_.filePath(old.last()));
        }
        // Near misses that pruning must spare: another base name, another ending, a log without
        // the date pattern and a name that merely contains "app".
        const QStringList foreign{"other___2020-01-01___00-00-00-000.log", "app___2020-01-01.txt",
                                  "readme.log", "zapp.log"};
        for (const QString& name : foreign) {
            touch(tmp_.filePath(name));
        }
        // Set before the log is opened, because no message follows: the old files must go while
        // the log is being opened.
        Logger::setMaxFileCount(max_count);
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 1, true));
        const QStringList now = logFiles(tmp_.path(), "app");
        QCOMPARE(now.size(), existing - removed + 1);
        // Without the new file at the end, what remains must be the old list minus its first
        // entries, so the oldest went and nothing else.
        QCOMPARE(now.mid(0, now.size() - 1), old.mid(removed));
        for (const QString& name : foreign) {
            QVERIFY2(QFileInfo::exists(tmp_.filePath(name)), qPrintable(name));
        }
    }

    // Only the last directory of a path is created. "dir" is made by the test, so "dir/sub" can
    // follow; "none" does not exist, so "none/sub" is not created either.
    void make_dir_and_log_name_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("created");
        QTest::newRow("file in sub directory") << "dir/sub/app.log"
                                               << "dir/sub"
                                               << "app" << true;
        QTest::newRow("plain directory") << "logs"
                                         << "logs"
                                         << "" << true;
        QTest::newRow("missing parent") << "none/sub"
                                        << "none/sub"
                                        << "" << false;
    }
    void make_dir_and_log_name() {
        QFETCH(QString, location);
        QFETCH(QString, dir);
        QFETCH(QString, base);
        QFETCH(bool, created);
        QVERIFY(QDir().mkpath(tmp_.filePath("dir")));
        QString dir_name = tmp_.filePath(location);
        QString base_name;
        // The first argument is both input and output: it goes in as the full location and comes
        // back as the directory. The second receives the base name, which is the executable's name
        // when the location names no log file.
        makeDirAndLogName(dir_name, base_name);
        QCOMPARE(dir_name, tmp_.filePath(dir));
        QCOMPARE(base_name, base.isEmpty()
                                ? QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName()
                                : base);
        QCOMPARE(QFileInfo(dir_name).isDir(), created);
    }

    // A name without a directory is placed in "log" beside the executable, outside the temporary
    // directory, so cleanup() does not reach it.
    void bare_file_name_goes_beside_executable() {
        const QString dir = QCoreApplication::applicationDirPath() + "/log";
        const bool existed = QFileInfo::exists(dir);
        QString dir_name = "app.log";
        QString base_name;
        makeDirAndLogName(dir_name, base_name);
        QCOMPARE(base_name, QString("app"));
        QCOMPARE(dir_name, dir);
        QVERIFY(QFileInfo(dir).isDir());
        // Removes the directory only if this test created it. rmdir() also refuses one that is not
        // empty, so logs in it are not lost.
        if (!existed) {
            QDir().rmdir(dir);
        }
    }

    void backslashes_become_slashes() {
        QVERIFY(Logger::initializeLogger(tmp_.path() + "\\sub\\app.log", 1, true));
        QCOMPARE(Logger::directoryPath(), tmp_.filePath("sub"));
        QCOMPARE(Logger::baseName(), QString("app"));
        QCOMPARE(logFiles(tmp_.filePath("sub"), "app").size(), 1);
    }

    void module_file_path_is_the_executable() {
        QCOMPARE(modulefilePath(), QCoreApplication::applicationFilePath());
    }

    // The parent directory is missing, so no file can be opened. The call must return false and
    // leave no half-made path behind.
    void unopenable_file_keeps_default_handler() {
        QVERIFY(!Logger::initializeLogger(tmp_.filePath("missing/parent/app.log"), 6, true));
        QVERIFY(!Logger::LogOpened());
        QVERIFY(!Logger::isLogToFile());
        QVERIFY(!QFileInfo::exists(tmp_.filePath("missing")));
    }

    // With a log already open, a call without arguments succeeds and changes nothing: the warning
    // still lands in the first file.
    void second_initialize_keeps_the_open_file() {
        QVERIFY(Logger::initializeLogger(tmp_.filePath("app.log"), 6, true));
        QVERIFY(Logger::initializeLogger());
        QVERIFY(Logger::LogOpened());
        qWarning("still here");
        QVERIFY(current().value(0).endsWith("(Wrn)  still here"));
    }

    // Uses both spellings, the second with a std::string path. The first call also shows that a
    // restart works with no log open. One single line in the file under "a" proves that the second
    // message did not go there as well.
    void restart_moves_to_new_location() {
        QVERIFY(Logger::restart(tmp_.filePath("a/app.log"), 6, true));
        qWarning("in a");
        QVERIFY(Logger::Restart(tmp_.filePath("b.log").toStdString(), 5, false));
        QCOMPARE(Logger::debugLevel(), 5);
        QCOMPARE(Logger::directoryPath(), tmp_.path());
        qWarning("in b");
        QCOMPARE(lines(tmp_.filePath("a/" + logFiles(tmp_.filePath("a"), "app").value(0))).size(), 1);
        QVERIFY(lines(tmp_.filePath(logFiles(tmp_.path(), "b").value(0))).value(0).endsWith("in b"));
        Logger::ShutDownLogger();
        QVERIFY(!Logger::LogOpened());
        QVERIFY(!Logger::isLogToFile());
    }

    void fatal_is_written_then_aborts() {
        child_process child;
        // Lets what the child writes to standard error appear in this test's output, where it
        // helps when the run goes wrong.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {"--fatal-child", tmp_.path()});
        QVERIFY(child.waitForFinished(30000));
        // qFatal() aborts, which QProcess reports as a crash. That the file then holds the
        // complete line shows that it was written out before the abort, since no orderly shutdown
        // follows.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const QStringList files = logFiles(tmp_.path(), "app");
        QCOMPARE(files.size(), 1);
        const QStringList got = lines(tmp_.filePath(files[0]));
        QCOMPARE(got.size(), 1);
        QVERIFY2(QRegularExpression(QString("^%1  \\(Ftl\\)  fatal 7$").arg(stamp)).match(got[0]).hasMatch(),
                 qPrintable(got[0]));
    }
};

// Written out instead of using QTEST_MAIN because the child run has to branch off first: Qt Test
// would try to read "--fatal-child" as one of its own options. The child thus also creates neither
// the application object nor a tst_logger with a temporary directory of its own.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--fatal-child") == 0) {
        return fatalChild(argv[2]);
    }
    QCoreApplication app(argc, argv);
    tst_logger test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logger.moc"
