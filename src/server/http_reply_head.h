#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QPair>

// The status line and header fields of an HTTP reply, read line by line as the transfer hands them
// over, without the transfer: what the station believes about a reply before its body.
class http_reply_head {
public:
    using fields = QList<QPair<QByteArray, QByteArray>>;

    // Far more than the servers ever send; a head past it is refused whole.
    static constexpr int max_bytes = 256 * 1024;

    // One line, with or without its line end. False once the head has grown past max_bytes: the
    // reply must be abandoned. A status line starts a new head (an interim reply may come first).
    bool take_line(const QByteArray& line);

    // 0 until a status line with a number from 100 to 999 has come.
    int status() const { return status_code; }
    QByteArray reason() const { return reason_phrase; }
    // The empty line after a final (not 1xx) status has come.
    bool complete() const { return is_complete; }
    // Every field as received, names and values trimmed.
    const fields& received() const { return lines; }
    // Repeated fields joined into one, as the toolkit joins them: Set-Cookie by line, others by comma.
    // In the order of their first appearance; names keep the spelling of their first appearance.
    fields joined() const;
    // The cookies of every Set-Cookie field, in order.
    QList<QNetworkCookie> cookies() const;
    // The announced body length; -1 when there is none, or it is not one plain non-negative number.
    qint64 content_length() const;

private:
    int status_code = 0;
    QByteArray reason_phrase;
    fields lines;
    bool is_complete = false;
    qint64 taken = 0;
};
