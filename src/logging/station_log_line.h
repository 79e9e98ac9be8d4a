#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

// One line of a station's log: the modem number it belongs to, its time and its text. The text is the
// station's own, which may hold mark-up, with the pieces a meter supplied kept apart so that only those
// are escaped for the view. Rendered three ways: HTML for the view, plain text for the server's copy,
// and the text of the trace line.
class station_log_line {
public:
    station_log_line() = default;
    // time_s: seconds since 1970-01-01 UTC.
    station_log_line(quint32 modem, qint64 time_s, const QString& markup = QString());

    // Appends station text (mark-up kept).
    station_log_line& markup(const QString& text);
    // Appends text a meter supplied (version texts, module texts, anything from a reply).
    station_log_line& meter_text(const QString& text);
    // Not for the server: the view and the trace only.
    station_log_line& view_only();

    quint32 modem() const { return modem_; }
    qint64 time() const { return time_; }
    bool to_server() const { return server_; }
    // The text with the meter's pieces as they came.
    QString text() const { return raw_; }

    // "<div>" + modem padded to 7 digits + " " + local "hh:mm:ss" + " " + text + "</div>".
    QString html() const;
    QString server_text() const;
    QString trace_text() const;

    // Removes mark-up: while the text holds a '<' and a '>', everything from the earlier of the first
    // '<' and the first '>' to the later is cut, both included.
    static QString without_markup(QString text);
    // Module-settings messages (hexadecimal "EF46" and more than one byte after it) carry the APN,
    // login and password: only their first three bytes are kept.
    static QString masked(const QString& text);

private:
    quint32 modem_ = 0;
    qint64 time_ = 0;
    QString view_;
    QString raw_;
    bool server_ = true;
};

Q_DECLARE_METATYPE(station_log_line)
