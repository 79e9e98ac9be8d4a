/*
 * Parses an HTTP reply head one line at a time and answers questions about it. take_line is the
 * sole writer: a status line starts a fresh head, field lines add to it, and an empty line
 * completes it. The other methods derive joined fields, cookies and body length from the stored
 * lines on each call.
 */
#include "server/http_reply_head.h"

namespace {

bool same_name(const QByteArray& a, const char* b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

bool http_reply_head::take_line(const QByteArray& raw) {
    taken += raw.size();
    // The count covers line ends and carries on over interim heads, so several small heads share
    // one bound.
    if (taken > max_bytes) {
        return false;
    }
    QByteArray line = raw;
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.startsWith("HTTP/")) {
        const int first = line.indexOf(' ');
        const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        // In "HTTP/1.1 404 Not Found" the spaces sit at 8 and 12, which gives "404".
        const QByteArray code =
            first < 0 ? QByteArray() : line.mid(first + 1, second < 0 ? -1 : second - first - 1);
        bool ok = false;
        const int n = code.size() == 3 ? code.toInt(&ok) : 0;
        status_code = ok && n >= 100 && n <= 999 ? n : 0;
        reason_phrase = second > 0 ? line.mid(second + 1) : QByteArray();
        lines.clear();
        is_complete = false;
    } else if (line.isEmpty()) {
        is_complete = status_code >= 200;
    } else {
        const int colon = line.indexOf(':');
        // A line without a colon, or with nothing before it, is skipped and does not fail the
        // head.
        if (colon > 0) {
            lines.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
    }
    return true;
}

http_reply_head::fields http_reply_head::joined() const {
    fields out;
    for (const auto& [name, value] : lines) {
        int at = -1;
        for (int i = 0; i < out.size(); ++i) {
            if (same_name(out.at(i).first, name.constData())) {
                at = i;
                break;
            }
        }
        if (at < 0) {
            out.append({name, value});
        } else {
            // Cookie dates contain commas, so a comma could not separate cookies.
            out[at].second += (same_name(name, "Set-Cookie") ? QByteArray("\n") : QByteArray(", ")) + value;
        }
    }
    return out;
}

QList<QNetworkCookie> http_reply_head::cookies() const {
    QList<QNetworkCookie> out;
    for (const auto& [name, value] : lines) {
        if (same_name(name, "Set-Cookie")) {
            out += QNetworkCookie::parseCookies(value);
        }
    }
    return out;
}

qint64 http_reply_head::content_length() const {
    qint64 length = -1;
    for (const auto& [name, value] : lines) {
        if (!same_name(name, "Content-Length")) {
            continue;
        }
        bool digits = !value.isEmpty();
        // toLongLong would take a sign; "+5" must count as unknown.
        for (const char c : value) {
            digits = digits && c >= '0' && c <= '9';
        }
        bool ok = false;
        const qint64 n = digits ? value.toLongLong(&ok) : -1;
        // Two lengths that differ leave the length unknown.
        if (!ok || (length >= 0 && n != length)) {
            return -1;
        }
        length = n;
    }
    return length;
}
