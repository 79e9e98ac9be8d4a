#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every message on the toolkit's channels (trace lines among them) while it lives.
class trace_capture {
public:
    trace_capture();
    ~trace_capture();
    trace_capture(const trace_capture&) = delete;
    trace_capture& operator=(const trace_capture&) = delete;

    QStringList lines() const;
    // Lines matching the regular expression.
    QStringList matching(const QString& pattern) const;
    // True when some line holds the text.
    bool mentions(const QString& text) const;
    void clear();

private:
    QtMessageHandler previous = nullptr;
};
