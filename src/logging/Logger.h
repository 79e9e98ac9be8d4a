#pragma once

#include <QDir>
#include <QString>
#include <QtGlobal>
#include <cstdarg>
#include <string>

class QMessageLogContext;

// The rotating log file beside the executable. All state is process-wide; there are no instances.
// Level codes for Log: 16 Exc, 32 Err, 48 Wrn, 64 Ntc, 65 Inf, 80 Dbg, 96 Trc, 97 continuation;
// a line is written when the log level is at least code / 16.
class Logger {
public:
    Logger() = delete;

    static bool initializeLogger(const QString& location, int level, bool console);
    static bool InitializeLogger(const std::string& location, int level, bool console);
    static bool restart(const QString& location, int level, bool console);
    static bool Restart(const std::string& location, int level, bool console);
    // Opens the log with the stored settings; true without doing anything when the level is 0 or less.
    static bool initializeLogger();
    static void shutdownLogger();
    static void ShutDownLogger();

    static void logToFile();
    static void logToConsole();
    static bool isLogToFile();
    static bool LogOpened();

    static int debugLevel();
    static int GetDebugLevel();
    static void setDebugLevel(int level);
    static void SetDebugLevel(int level);
    static void setMaxFileSize(qint64 bytes);
    static void setMaxFileCount(int count);
    static void setLogRotateParams(int size_kib, int count, int unused);
    static void SetLogRotateParams(int size_kib, int count, int unused);

    static QString baseName();
    static QString directoryPath();

    // A formatted text longer than the 16384-byte buffer is cut at the buffer.
    static void Log(int level, const char* format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    static void Log(int level, const std::string& text);
    static void Log_(int level, const char* format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    static void Log_(int level, const std::string& text);
    static void Log_1(int level, const char* format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    static void Log_1(int level, const std::string& text);
    static void Log_2(int level, const char* format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    static void Log_2(int level, const std::string& text);
    static void Log_3(int level, const char* format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    static void Log_3(int level, const std::string& text);
    static void Log_4(int level, const char* format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    static void Log_4(int level, const std::string& text);
    static void Log_5(int level, const char* format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    static void Log_5(int level, const std::string& text);

private:
    static void logFormatted(int level, const char* format, va_list args) Q_ATTRIBUTE_FORMAT_PRINTF(2, 0);
    static void logText(int level, const QString& text);
};

// The message handler installed while the log file is open.
void qLogFileOutput(QtMsgType type, const QMessageLogContext& context, const QString& message);
// Deletes the oldest "<base>*.log" files of the directory until fewer than the file count remain.
void rollOver(const QDir& dir, const QString& base_name);
// On entry dir_name holds the location (a directory or a path ending in a ".log" file name);
// on return the log directory (created one level deep if missing) and the base name.
void makeDirAndLogName(QString& dir_name, QString& base_name);
// Path of the running executable, empty when it cannot be read.
QString modulefilePath();
