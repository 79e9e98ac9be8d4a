/*
 * Walks raw JSON bytes once to find repeated keys, then lets Qt parse the text. has_repeated_key
 * keeps a stack of open containers, passes strings to read_string for decoding, and checks each
 * key against those already met in the same object. The walk does not validate: where it cannot go
 * on it answers false and leaves the error to the parser. parse therefore runs the walk first and
 * calls fromJson only when it found no repeat.
 */
#include "config/json_strict.h"

#include <QJsonParseError>
#include <QSet>
#include <vector>

namespace {

// An open '{' or '['. expect_key is set by '{' and ',' and cleared by the next string, so
// {"a":"a"} holds one key and one value, not a repeat.
struct container {
    bool is_object = false;
    bool expect_key = false;
    QSet<QString> keys;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the string that starts after the quote at *pos; on return *pos is past its closing quote.
// False when the text ends inside the string.
bool read_string(const QByteArray& text, int* pos, QString* out) {
    // Decoded a run at a time, because a multi-byte character fed to fromUtf8 byte by byte would
    // be lost.
    QByteArray plain;  // UTF-8 runs between escapes
    QString decoded;
    int i = *pos;
    const int n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            decoded += QString::fromUtf8(plain);
            *out = decoded;
            *pos = i + 1;
            return true;
        }
        if (c != '\\') {
            plain += c;
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            return false;
        }
        // The run before the escape goes out first, or the characters would change order.
        decoded += QString::fromUtf8(plain);
        plain.clear();
        const char e = text[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                decoded += QChar(0x08);
                break;
            case 'f':
                decoded += QChar(0x0C);
                break;
            case 'n':
                decoded += QChar(0x0A);
                break;
            case 'r':
                decoded += QChar(0x0D);
                break;
            case 't':
                decoded += QChar(0x09);
                break;
            case 'u': {
                int value = 0;
                for (int k = 0; k < 4; ++k) {
                    const int d = i + k < n ? hex_digit(text[i + k]) : -1;
                    if (d < 0) {
                        return false;  // not JSON; the parser says so
                    }
                    value = value * 16 + d;
                }
                i += 4;
                // One UTF-16 unit; a surrogate pair written as two escapes ends up as two
                // neighbouring units, the same as the character written directly.
                decoded += QChar(static_cast<char16_t>(value));
                break;
            }
            default:
                decoded += QLatin1Char(e);
                break;
        }
    }
    return false;
}

}  // namespace

namespace json_strict {

bool has_repeated_key(const QByteArray& text) {
    std::vector<container> stack;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        const char c = text[i];
        switch (c) {
            case '{':
                stack.push_back(container{true, true, {}});
                ++i;
                break;
            case '[':
                stack.push_back(container{false, false, {}});
                ++i;
                break;
            case '}':
            case ']':
                if (stack.empty()) {
                    return false;
                }
                stack.pop_back();
                ++i;
                break;
            case ',':
                // In an array a comma brings another element, so expect_key stays false there.
                if (!stack.empty() && stack.back().is_object) {
                    stack.back().expect_key = true;
                }
                ++i;
                break;
            case '"': {
                ++i;
                QString s;
                if (!read_string(text, &i, &s)) {
                    return false;
                }
                // Only the innermost object is checked: {"a":{"a":1}} repeats nothing.
                if (!stack.empty() && stack.back().is_object && stack.back().expect_key) {
                    container& top = stack.back();
                    top.expect_key = false;
                    if (top.keys.contains(s)) {
                        return true;
                    }
                    top.keys.insert(s);
                }
                break;
            }
            default:
                ++i;
                break;
        }
    }
    return false;
}

QJsonDocument parse(const QByteArray& text, QString* error) {
    if (has_repeated_key(text)) {
        if (error) {
            *error = QStringLiteral("an object names a key twice");
        }
        return QJsonDocument();
    }
    QJsonParseError pe{};
    QJsonDocument doc = QJsonDocument::fromJson(text, &pe);
    if (pe.error != QJsonParseError::NoError) {
        if (error) {
            // Line and column as an editor shows them (columns in characters, from 1).
            const QByteArray before = text.left(pe.offset);
            const int line = int(before.count('\n')) + 1;
            const int column = int(QString::fromUtf8(before.mid(before.lastIndexOf('\n') + 1)).size()) + 1;
            *error = QStringLiteral("%1 at line %2, column %3").arg(pe.errorString()).arg(line).arg(column);
        }
        return QJsonDocument();
    }
    return doc;
}

}  // namespace json_strict
