/*
 * Turns an operator's choice of time into a half-open span of milliseconds. Days and shifts are
 * cut on the local calendar first and converted afterwards, so their borders follow the station's
 * clock.
 */
#include "records/record_period.h"

#include <limits>

namespace {

qint64 start_of(const QDate& d) {
    return QDateTime(d, QTime(0, 0)).toMSecsSinceEpoch();
}

}  // namespace

record_period record_period::today(const QDateTime& now) {
    const QDate d = now.toLocalTime().date();
    return {start_of(d), start_of(d.addDays(1))};
}

record_period record_period::shift(const QDateTime& now) {
    const QDateTime local = now.toLocalTime();
    const QDate d = local.date();
    const int h = local.time().hour();
    QDateTime begin;
    if (h >= day_shift_hour && h < night_shift_hour) {
        begin = QDateTime(d, QTime(day_shift_hour, 0));
    } else if (h >= night_shift_hour) {
        begin = QDateTime(d, QTime(night_shift_hour, 0));
    } else {
        // Before 08:00 the shift began the evening before: at 03:00 on the 5th the span starts at
        // 20:00 on the 4th.
        begin = QDateTime(d.addDays(-1), QTime(night_shift_hour, 0));
    }
    return {begin.toMSecsSinceEpoch(), begin.addSecs(12LL * 3600LL).toMSecsSinceEpoch()};
}

record_period record_period::last_days(int n, const QDateTime& now) {
    const qint64 t = now.toMSecsSinceEpoch();
    // The end is excluded, so t + 1 keeps a run that started in this very millisecond.
    return {t - qint64(n) * 24LL * 3600LL * 1000LL, t + 1};
}

record_period record_period::between(const QDate& since, const QDate& until) {
    record_period p = all();
    if (since.isValid()) {
        p.from = start_of(since);
    }
    if (until.isValid()) {
        p.to = start_of(until.addDays(1));
    }
    return p;
}

record_period record_period::all() {
    return {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()};
}
