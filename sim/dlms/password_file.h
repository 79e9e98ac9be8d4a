#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// The one rule for DLMS password files, on the meter's side and the client's: the first line without
// its line end; blanks are part of the password.
inline bool read_password_line(const QString& path, QByteArray* password) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return false;
    }
    QByteArray line = f.readLine();
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    *password = line;
    return true;
}
