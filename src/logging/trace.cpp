#include "logging/trace.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QMessageLogger>
#include <cstring>

int debug_level = 2;
// Per thread: the handler runs on the thread that sent the message, and the disk thread traces too.
thread_local bool is_lable_used = false;

namespace trace {

QDebug begin(const char* tag, const char* file, int line) {
    const char* slash = std::strrchr(file, '/');
    const char* name = slash ? slash + 1 : file;
    const QString label = QStringLiteral("{%1;%2}").arg(QString::fromUtf8(name)).arg(line, 4);
    // A message that the logging rules drop never reaches the handler, which would leave the flag set.
    const QLoggingCategory* category = QLoggingCategory::defaultCategory();
    is_lable_used = category == nullptr || category->isDebugEnabled();
    // No file, line or function in the context: the label carries the location.
    QDebug d = QMessageLogger(nullptr, 0, nullptr).debug();
    d.noquote() << QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")) << tag
                << label;
    d.quote();
    return d;
}

}  // namespace trace
