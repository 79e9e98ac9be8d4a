/*
 * Collects Qt log messages while a capture object lives, by swapping in a message handler and
 * putting the previous one back at the end. The handler is a plain function, so the list and its
 * mutex are shared by the whole file, and lines stay until clear().
 */
#include "trace_capture.h"

#include <QMutex>
#include <QRegularExpression>

namespace {

QMutex lock;
QStringList collected;

void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    QMutexLocker hold(&lock);
    collected << message;
}

}  // namespace

trace_capture::trace_capture() {
    previous = qInstallMessageHandler(collect);
}

trace_capture::~trace_capture() {
    qInstallMessageHandler(previous);
}

QStringList trace_capture::lines() const {
    QMutexLocker hold(&lock);
    return collected;
}

QStringList trace_capture::matching(const QString& pattern) const {
    const QRegularExpression re(pattern);
    QStringList found;
    // lines() returns a copy, so the matching runs without holding the mutex.
    for (const QString& line : lines()) {
        if (re.match(line).hasMatch()) {
            found << line;
        }
    }
    return found;
}

bool trace_capture::mentions(const QString& text) const {
    for (const QString& line : lines()) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

void trace_capture::clear() {
    QMutexLocker hold(&lock);
    collected.clear();
}
