#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

// A span of time [from, to) in milliseconds since 1970 (UTC), chosen as the operator names them.
struct record_period {
    qint64 from = 0;
    qint64 to = 0;

    // Shifts begin at these local hours.
    static constexpr int day_shift_hour = 8;
    static constexpr int night_shift_hour = 20;

    static record_period today(const QDateTime& now);
    // The 12-hour shift now is in (08:00 to 20:00, 20:00 to 08:00).
    static record_period shift(const QDateTime& now);
    // The last n days up to now.
    static record_period last_days(int n, const QDateTime& now);
    // Whole local days from `since` to `until`, both included; an invalid date leaves that side open.
    static record_period between(const QDate& since, const QDate& until);
    // Everything.
    static record_period all();
};
