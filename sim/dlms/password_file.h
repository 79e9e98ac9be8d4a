#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// The one rule for DLMS password files, on the meter's side and the client's: the first line without
// its line end; blanks are part of the password.
inline QByteArray password_line(const QByteArray& contents) {
    const int end = contents.indexOf('\n');
    QByteArray line = end < 0 ? contents : contents.left(end);
    while (line.endsWith('\r')) {
        line.chop(1);
    }
    return line;
}

inline bool read_password_line(const QString& path, QByteArray* password) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return false;
    }
    *password = password_line(f.readLine());
    return true;
}
