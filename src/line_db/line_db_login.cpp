/*
 * Turns the connection setting and the password file into the options and password for the driver.
 * of() has parse() split the text into pairs, refuses what must not be there, quotes each value
 * again and adds defaults for keys not named. The password comes only from its own file, read by
 * read_password_file(). Problems are reported as text, and an empty error means success.
 */
#include "line_db/line_db_login.h"

#include <QFile>
#include <QFileInfo>

namespace {

// A password file is a line, not a document.
constexpr qint64 kMaxPasswordFile = 4096;

// Sensible limits for a station on a plant network, unless the setting names its own: a dead server
// or a cut cable is noticed within about a minute instead of the system's hours.
const char* const kDefaults[][2] = {
    {"connect_timeout", "10"}, {"keepalives_idle", "30"},     {"keepalives_interval", "10"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "60000"}, {"application_name", "tarvel_calib"},
};

// Any other character ends the key and must then be a blank or the '='.
bool is_key_char(QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Backslashes go first, or those added before the quotes would be doubled too. it's becomes
// 'it\'s', which parse() would read back unchanged.
QString quoted(const QString& value) {
    QString out = value;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

}  // namespace

// Keeps order and repeated keys: host=db user = 'a b' gives (host, db) and (user, a b). On an
// error the list is empty, but so it is for a blank text, so callers have to look at the error.
QList<QPair<QString, QString>> line_db_login::parse(const QString& text, QString* error) {
    QList<QPair<QString, QString>> out;
    if (text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"))) {
        *error = QStringLiteral("write the line database connection as key=value pairs, not as a URI");
        return {};
    }
    int i = 0;
    const int n = text.size();
    while (true) {
        while (i < n && text.at(i).isSpace()) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        const int key_begin = i;
        while (i < n && is_key_char(text.at(i))) {
            ++i;
        }
        const QString key = text.mid(key_begin, i - key_begin);
        while (i < n && text.at(i).isSpace()) {
            ++i;
        }
        // The position counts from 1 and names where the key began: "host db" is reported at
        // character 1.
        if (key.isEmpty() || i >= n || text.at(i) != QLatin1Char('=')) {
            *error = QStringLiteral("line database connection: expected key=value at character %1")
                         .arg(key_begin + 1);
            return {};
        }
        ++i;
        // Blanks after '=' are skipped, so an empty value has to be written as ''. In "a= b=c" the
        // value of a is "b=c".
        while (i < n && text.at(i).isSpace()) {
            ++i;
        }
        QString value;
        if (i < n && text.at(i) == QLatin1Char('\'')) {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = text.at(i++);
                // A backslash takes the next character as it is, so \' does not close the quote.
                if (c == QLatin1Char('\\') && i < n) {
                    value += text.at(i++);
                } else if (c == QLatin1Char('\'')) {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) {
                *error = QStringLiteral("line database connection: the quote of %1 is not closed").arg(key);
                return {};
            }
        } else {
            while (i < n && !text.at(i).isSpace()) {
                const QChar c = text.at(i++);
                if (c == QLatin1Char('\\') && i < n) {
                    value += text.at(i++);
                } else {
                    value += c;
                }
            }
        }
        out.append({key, value});
    }
    return out;
}

QString line_db_login::read_password_file(const QString& file, QString* error) {
    QFile f(file);
    const QFileInfo info(file);
    if (!info.exists()) {
        *error = QStringLiteral("line database password file %1 not found").arg(file);
        return {};
    }
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    // One bit for group or others is enough to refuse: 0640 fails, 0600 and 0400 pass.
    if (info.permissions() & others) {
        *error = QStringLiteral("line database password file %1 may be read by others: make it mode 0600")
                     .arg(file);
        return {};
    }
    if (!f.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("line database password file %1 cannot be read: %2").arg(file, f.errorString());
        return {};
    }
    // One byte beyond the limit is asked for, so 4096 bytes pass and a longer file is noticed
    // without reading all of it.
    const QByteArray bytes = f.read(kMaxPasswordFile + 1);
    if (bytes.size() > kMaxPasswordFile) {
        *error = QStringLiteral("line database password file %1 is not one short line").arg(file);
        return {};
    }
    // Only the first line counts, without its line ending: "pw\r\n" gives "pw". Blanks are kept as
    // part of the password.
    QByteArray line = bytes;
    const int end = line.indexOf('\n');
    if (end >= 0) {
        line.truncate(end);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.isEmpty()) {
        *error = QStringLiteral("line database password file %1 is empty").arg(file);
        return {};
    }
    return QString::fromUtf8(line);
}

// Check error before using the result; the first problem found ends the work.
line_db_login line_db_login::of(const QString& conninfo, const QString& password_file) {
    line_db_login out;
    QString error;
    const QList<QPair<QString, QString>> pairs = parse(conninfo, &error);
    if (!error.isEmpty()) {
        out.error = error;
        return out;
    }
    if (pairs.isEmpty()) {
        out.error = QStringLiteral("the line database connection is empty");
        return out;
    }
    QStringList parts;
    QStringList keys;
    for (const auto& [key, value] : pairs) {
        if (key == QLatin1String("password")) {
            out.error = QStringLiteral(
                "the line database connection holds a password: put it in a password file of mode 0600");
            return out;
        }
        // The driver takes ';' for a separator of its own.
        if (value.contains(QLatin1Char(';'))) {
            out.error = QStringLiteral("line database connection: %1 holds a ';'").arg(key);
            return out;
        }
        keys << key;
        parts << key + QLatin1Char('=') + quoted(value);
    }
    for (const auto& d : kDefaults) {
        // With connect_timeout=5 in the setting, that value stays and only the other five defaults
        // are added.
        if (!keys.contains(QLatin1String(d[0]))) {
            parts << QLatin1String(d[0]) + QLatin1Char('=') + quoted(QLatin1String(d[1]));
        }
    }
    out.options = parts.join(QLatin1Char(' '));
    if (!password_file.isEmpty()) {
        out.password = read_password_file(password_file, &error);
        if (!error.isEmpty()) {
            out.error = error;
            // A login that failed on its password file carries no options to connect with.
            out.options.clear();
        }
    }
    return out;
}
