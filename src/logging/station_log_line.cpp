/*
 * Builds a log line as two parallel texts: one with the meter's pieces escaped for HTML, one with
 * them as they came. The append methods add to both, so call order is text order. The view is
 * rendered from the escaped text; the server copy strips mark-up from the raw one, and the trace
 * text masks it.
 */
#include "logging/station_log_line.h"

#include <QDateTime>
#include <QRegularExpression>

station_log_line::station_log_line(quint32 modem, qint64 time_s, const QString& markup)
    : modem_(modem), time_(time_s), view_(markup), raw_(markup) {}

station_log_line& station_log_line::markup(const QString& text) {
    view_ += text;
    raw_ += text;
    return *this;
}

station_log_line& station_log_line::meter_text(const QString& text) {
    view_ += text.toHtmlEscaped();
    raw_ += text;
    return *this;
}

station_log_line& station_log_line::view_only() {
    server_ = false;
    return *this;
}

QString station_log_line::html() const {
    const QString time = QDateTime::fromSecsSinceEpoch(time_).toString(QStringLiteral("hh:mm:ss"));
    return QStringLiteral("<div>%1 %2 %3</div>").arg(modem_, 7, 10, QLatin1Char('0')).arg(time, view_);
}

QString station_log_line::server_text() const {
    return without_markup(raw_);
}

QString station_log_line::trace_text() const {
    return masked(raw_);
}

QString station_log_line::without_markup(QString s) {
    // Each pass cuts at least two characters, so the loop ends; "a>b<c" becomes "ac".
    while (s.contains(QLatin1Char('<')) && s.contains(QLatin1Char('>'))) {
        const int a = s.indexOf(QLatin1Char('<'));
        const int b = s.indexOf(QLatin1Char('>'));
        const int from = qMin(a, b);
        const int to = qMax(a, b);
        s.remove(from, to - from + 1);
    }
    return s;
}

QString station_log_line::masked(const QString& text) {
    // Blanks may separate the fields of a command text.
    static const QRegularExpression settings(QStringLiteral("EF46([0-9A-F]{2})(?: ?[0-9A-F]{2})+"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    // "EF46014142" becomes "EF4601…", while "EF4601" alone has nothing after its third byte and
    // stays.
    out.replace(settings, QStringLiteral("EF46\\1…"));
    return out;
}
