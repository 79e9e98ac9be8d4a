#include "logging/Logger.h"

#include <unistd.h>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageLogger>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QStringList>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "logging/trace.h"

namespace {

constexpr int message_size = 16384;
constexpr int exe_path_size = 16385;
constexpr const char* line_time_format = "yyyy.MM.dd hh:mm:ss.zzz";
constexpr const char* file_time_format = "___yyyy-MM-dd___hh-mm-ss-zzz";

qint64 max_file_size = 4194304;
int max_files_log = 16;
QString log_dir_or_file_name;
QString log_dir_name;
QString log_base_name;
// Raw pointers on purpose: they must outlive any message sent during static destruction.
QFile* log_file = nullptr;
QTextStream* out_stream = nullptr;
bool is_file_opened = false;
bool is_log_to_file = false;
bool is_out_in_console = false;
// A write that failed (a full disk) leaves the file closed; the lines that follow are counted until the
// same file takes writes again, and the first line written then says how many went missing.
QString failed_file;
qint64 lost_lines = 0;
QString lost_since;

QString timeStamp() {
    return QDateTime::currentDateTime().toString(QLatin1String(line_time_format));
}

bool writeLine(const QString& text) {
    *out_stream << text << '\n';
    out_stream->flush();
    return out_stream->status() == QTextStream::Ok && log_file->error() == QFileDevice::NoError;
}

// The handler could not get a file: the line goes where the default handler would have put it.
void toStandardError(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// A cut may split a UTF-8 sequence: drop the incomplete tail so the text stays valid.
int utf8Boundary(const char* text, int length) {
    int lead = length;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80 && length - lead < 3) {
        --lead;
    }
    if (lead == 0) {
        return length;
    }
    const unsigned char first = static_cast<unsigned char>(text[lead - 1]);
    int needed = 1;
    if ((first & 0xE0) == 0xC0) {
        needed = 2;
    } else if ((first & 0xF0) == 0xE0) {
        needed = 3;
    } else if ((first & 0xF8) == 0xF0) {
        needed = 4;
    }
    const int have = length - lead + 1;
    return have < needed ? lead - 1 : length;
}

struct level_entry {
    int code;
    const char* tag;
    QtMsgType channel;
};

constexpr level_entry level_table[] = {
    {16, " (Exc) ", QtCriticalMsg}, {32, " (Err) ", QtCriticalMsg}, {48, " (Wrn) ", QtWarningMsg},
    {64, " (Ntc) ", QtDebugMsg},    {65, " (Inf) ", QtDebugMsg},    {80, " (Dbg) ", QtDebugMsg},
    {96, " (Trc) ", QtDebugMsg},    {97, "       ", QtDebugMsg},
};

const level_entry* findLevel(int code) {
    for (const level_entry& e : level_table) {
        if (e.code == code) {
            return &e;
        }
    }
    return nullptr;
}

bool channelEnabled(QtMsgType type) {
    const QLoggingCategory* category = QLoggingCategory::defaultCategory();
    return category == nullptr || category->isEnabled(type);
}

QString newFileName() {
    QDateTime created = QDateTime::currentDateTime();
    QString name;
    // Two files started within one millisecond would share a name; step the stamp on instead.
    for (int i = 0; i < 1000; ++i) {
        name = QStringLiteral("%1/%2%3.log")
                   .arg(log_dir_name, log_base_name, created.toString(QLatin1String(file_time_format)));
        if (!QFileInfo::exists(name)) {
            break;
        }
        created = created.addMSecs(1);
    }
    return name;
}

void closeFile() {
    delete out_stream;
    out_stream = nullptr;
    if (log_file != nullptr) {
        log_file->close();
    }
    delete log_file;
    log_file = nullptr;
    is_file_opened = false;
}

// The line in hand could not be written: the file is let go, and this line is the first one lost.
void writeFailed() {
    if (failed_file.isEmpty()) {
        failed_file = log_file->fileName();
        lost_since = timeStamp();
    }
    ++lost_lines;
    closeFile();
}

// Reopens the file whose write failed and writes the count of lost lines into it; false while it
// still takes nothing.
bool recover() {
    auto* file = new QFile(failed_file);
    if (!file->open(QIODevice::ReadWrite | QIODevice::Text | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    // A line cut by the failed write is ended before anything follows it.
    bool cut = false;
    if (file->size() > 0 && file->seek(file->size() - 1)) {
        char last = 0;
        cut = file->getChar(&last) && last != '\n';
    }
    file->seek(file->size());
    log_file = file;
    out_stream = new QTextStream(log_file);
    out_stream->setCodec("UTF-8");
    is_file_opened = true;
    const QString notice =
        QStringLiteral("%1  (Exc)  log: %2 lines lost from %3 on, the file took no more writes")
            .arg(timeStamp())
            .arg(lost_lines)
            .arg(lost_since);
    if (!writeLine(cut ? QStringLiteral("\n") + notice : notice)) {
        closeFile();
        return false;
    }
    failed_file.clear();
    lost_lines = 0;
    lost_since.clear();
    return true;
}

}  // namespace

bool Logger::initializeLogger(const QString& location, int level, bool console) {
    debug_level = level;
    log_dir_or_file_name = location;
    log_dir_or_file_name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    log_dir_name.clear();
    log_base_name.clear();
    is_out_in_console = console;
    return initializeLogger();
}

bool Logger::InitializeLogger(const std::string& location, int level, bool console) {
    return initializeLogger(QString::fromStdString(location), level, console);
}

bool Logger::restart(const QString& location, int level, bool console) {
    shutdownLogger();
    return initializeLogger(location, level, console);
}

bool Logger::Restart(const std::string& location, int level, bool console) {
    shutdownLogger();
    return InitializeLogger(location, level, console);
}

bool Logger::initializeLogger() {
    if (debug_level <= 0) {
        return true;
    }
    if (log_file == nullptr) {
        if (log_dir_name.isEmpty() || log_base_name.isEmpty()) {
            QString dir = log_dir_or_file_name;
            QString base;
            makeDirAndLogName(dir, base);
            log_dir_name = dir;
            log_base_name = base;
        }
        rollOver(QDir(log_dir_name), log_base_name);
        log_file = new QFile(newFileName());
        if (log_file->open(QIODevice::ReadWrite | QIODevice::Text)) {
            log_file->close();
        }
    }
    if (out_stream == nullptr) {
        out_stream = new QTextStream(log_file);
        out_stream->setCodec("UTF-8");
    }
    // Opening an open file again would fail and report the open log as closed. Unbuffered: the stream
    // flushes every line, and a write that fails shows at its line.
    is_file_opened =
        log_file->isOpen() || log_file->open(QIODevice::ReadWrite | QIODevice::Text | QIODevice::Unbuffered);
    if (is_file_opened) {
        out_stream->seek(log_file->size());
    }
    logToFile();
    return is_file_opened;
}

void Logger::shutdownLogger() {
    closeFile();
    failed_file.clear();
    lost_lines = 0;
    logToConsole();
}

void Logger::ShutDownLogger() {
    shutdownLogger();
}

void Logger::logToFile() {
    if (is_file_opened) {
        qInstallMessageHandler(qLogFileOutput);
        is_log_to_file = true;
    } else {
        logToConsole();
    }
}

void Logger::logToConsole() {
    qInstallMessageHandler(nullptr);
    is_log_to_file = false;
}

bool Logger::isLogToFile() {
    return is_log_to_file;
}

bool Logger::LogOpened() {
    return is_file_opened;
}

int Logger::debugLevel() {
    return debug_level;
}

int Logger::GetDebugLevel() {
    return debug_level;
}

void Logger::setDebugLevel(int level) {
    debug_level = level;
}

void Logger::SetDebugLevel(int level) {
    debug_level = level;
}

void Logger::setMaxFileSize(qint64 bytes) {
    max_file_size = bytes;
}

void Logger::setMaxFileCount(int count) {
    max_files_log = count;
}

void Logger::setLogRotateParams(int size_kib, int count, int /*unused*/) {
    max_file_size = qint64(size_kib) * 1024;
    max_files_log = count;
}

void Logger::SetLogRotateParams(int size_kib, int count, int unused) {
    setLogRotateParams(size_kib, count, unused);
}

QString Logger::baseName() {
    return log_base_name;
}

QString Logger::directoryPath() {
    return log_dir_name;
}

void Logger::logFormatted(int level, const char* format, va_list args) {
    if (debug_level < level / 16) {
        return;
    }
    // One buffer per call, on the heap: 16 KiB is much for a stack.
    std::vector<char> message(message_size, '\0');
    int length = 0;
    if (format != nullptr) {
        const int wanted = std::vsnprintf(message.data(), message.size(), format, args);
        if (wanted >= message_size) {
            length = utf8Boundary(message.data(), message_size - 1);
        } else if (wanted > 0) {
            length = wanted;
        }
    }
    logText(level, QString::fromUtf8(message.data(), length));
}

void Logger::logText(int level, const QString& text) {
    if (debug_level < level / 16) {
        return;
    }
    const level_entry* entry = findLevel(level);
    if (entry == nullptr || !channelEnabled(entry->channel)) {
        return;
    }
    QMessageLogger logger(nullptr, 0, nullptr);
    QDebug d = entry->channel == QtCriticalMsg  ? logger.critical()
               : entry->channel == QtWarningMsg ? logger.warning()
                                                : logger.debug();
    is_lable_used = true;
    d.noquote() << timeStamp() << entry->tag << text;
}

#define TARVEL_LOGGER_FORMS(name)                           \
    void Logger::name(int level, const char* format, ...) { \
        va_list args;                                       \
        va_start(args, format);                             \
        logFormatted(level, format, args);                  \
        va_end(args);                                       \
    }                                                       \
    void Logger::name(int level, const std::string& text) { \
        logText(level, QString::fromStdString(text));       \
    }

TARVEL_LOGGER_FORMS(Log)
TARVEL_LOGGER_FORMS(Log_)
TARVEL_LOGGER_FORMS(Log_1)
TARVEL_LOGGER_FORMS(Log_2)
TARVEL_LOGGER_FORMS(Log_3)
TARVEL_LOGGER_FORMS(Log_4)
TARVEL_LOGGER_FORMS(Log_5)

#undef TARVEL_LOGGER_FORMS

void qLogFileOutput(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    // The toolkit's network layer may report from its own thread; one line is written at a time.
    // Recursive, because opening a new file may itself send a message.
    static QRecursiveMutex handler_lock;
    QMutexLocker lock(&handler_lock);
    if (debug_level <= 0) {
        return;
    }
    if (type == QtInfoMsg) {
        return;
    }
    const bool failed = !failed_file.isEmpty() && !recover();
    if (!failed && (out_stream == nullptr || !is_file_opened)) {
        Logger::initializeLogger();
    }
    if (out_stream != nullptr && is_file_opened && log_file->size() >= max_file_size) {
        // The handler stays installed while the file is replaced: other threads wait on the lock for
        // the new file instead of falling through to the toolkit's own handler and missing the log.
        closeFile();
        Logger::initializeLogger();
    }

    const bool labelled = is_lable_used;
    is_lable_used = false;
    QString line;
    if (labelled) {
        line = message;
    } else {
        const char* tag = nullptr;
        int needed = 1;
        switch (type) {
            case QtDebugMsg:
                tag = " (Dbg) ";
                needed = 5;
                break;
            case QtWarningMsg:
                tag = " (Wrn) ";
                needed = 3;
                break;
            case QtCriticalMsg:
                tag = " (Err) ";
                needed = 2;
                break;
            case QtFatalMsg:
                tag = " (Ftl) ";
                break;
            case QtInfoMsg:
                return;
        }
        if (debug_level < needed) {
            return;
        }
        line = timeStamp() + QLatin1Char(' ') + QLatin1String(tag) + QLatin1Char(' ') + message;
    }

    if (failed) {
        // Still no room: counted for the notice once the file takes writes again.
        ++lost_lines;
    } else if (out_stream != nullptr && is_file_opened) {
        if (!writeLine(line)) {
            writeFailed();
        }
    } else {
        Logger::shutdownLogger();
        toStandardError(line);
    }
    if (type == QtFatalMsg) {
        std::abort();
    }
}

void rollOver(const QDir& dir, const QString& base_name) {
    const int keep = qMax(1, max_files_log);
    // Same as the wildcard "<base>*.log", without reading the base name as a pattern.
    const QString suffix = QStringLiteral(".log");
    QStringList names;
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        if (name.size() >= base_name.size() + suffix.size() && name.startsWith(base_name) &&
            name.endsWith(suffix)) {
            names.append(name);
        }
    }
    while (names.size() >= keep) {
        QFile::remove(dir.filePath(names.takeFirst()));
    }
}

void makeDirAndLogName(QString& dir_name, QString& base_name) {
    const QString location = dir_name;
    const QString suffix = QStringLiteral(".log");
    if (!location.contains(suffix)) {
        dir_name = location;
    } else {
        if (!location.contains(QLatin1Char('/'))) {
            dir_name.clear();
            base_name = location;
        } else {
            dir_name = location.left(location.lastIndexOf(QLatin1Char('/')));
            base_name = location;
            base_name.remove(dir_name + QLatin1Char('/'));
        }
        base_name.remove(suffix);
    }
    const QFileInfo exe(modulefilePath());
    if (dir_name.isEmpty()) {
        dir_name = exe.absolutePath() + QStringLiteral("/log");
    }
    if (!QDir(dir_name).exists()) {
        QDir().mkdir(dir_name);
    }
    if (base_name.isEmpty()) {
        base_name = exe.completeBaseName();
    }
}

QString modulefilePath() {
    char path[exe_path_size];
    const QByteArray link = "/proc/" + QByteArray::number(qint64(getpid())) + "/exe";
    const ssize_t length = readlink(link.constData(), path, sizeof path);
    // readlink cuts silently: a result that fills the buffer may be incomplete.
    if (length <= 0 || size_t(length) >= sizeof path) {
        return QString();
    }
    return QString::fromLocal8Bit(path, int(length));
}
