/*
 * Judges a meter's radio link from values handed in, sending nothing itself and keeping no state
 * between calls. evaluate goes first: it matches the modem, sorts the station entries into good
 * and bad by frequency offset, and leaves the signal levels in its result. levels_line and
 * downlink_verdict then work on that result, so they mean something only after evaluate has filled
 * it. The current time is a parameter, so the same input gives the same verdict.
 */
#include "calibration/radio_check.h"

#include <QVariantList>
#include <cmath>

namespace radio_check {

namespace {

QString six_digits(double v) {
    return QString::number(v, 'g', 6);
}

}  // namespace

// An empty map reads as modem 0, so for a real modem number a missing answer ends as wrong_modem,
// with no measures and the levels still at -200.
radio_check_result evaluate(const QVariantMap& info, uint32_t modem, uint32_t station_id, qint64 now_s) {
    radio_check_result r;
    // Compared as sent: a number beyond 32 bits must not wrap around to ours.
    const double server_modem = info.value(QStringLiteral("modem_id")).toDouble();
    if (server_modem != double(modem)) {
        r.what = radio_check_result::wrong_modem;
        // Sixteen digits keep a large number readable in the message: 4294967297 is printed whole,
        // where six digits would give 4.29497e+09.
        r.message = QStringLiteral("Не совпадает номер модема %1 != %2")
                        .arg(QString::number(modem), QString::number(server_modem, 'g', 16));
        return r;
    }
    QStringList good;
    QStringList failed;
    for (const QVariant& v : info.value(QStringLiteral("bs_data")).toList()) {
        const QVariantMap bs = v.toMap();
        const QVariant id = bs.value(QStringLiteral("bs_id"));
        if (station_id != 0 && id.toDouble() != double(station_id)) {
            continue;
        }
        // Taken before the age test, so a stale entry still sets the levels and the last matching
        // entry wins. A missing level counts as -200.
        r.aver_rssi = bs.value(QStringLiteral("aver_rssi"), -200.0).toDouble();
        r.aver_dl_rssi = bs.value(QStringLiteral("aver_dl_rssi"), -200.0).toDouble();
        const qint64 heard = bs.value(QStringLiteral("last_hb_ts")).toLongLong();
        // In floating point: a heartbeat time from the server may be anywhere in the 64-bit range.
        r.measures << measure::at_most(QStringLiteral("heartbeat age ") + id.toString(),
                                       double(now_s) - double(heard), double(heartbeat_max_age_s));
        // An age of exactly 3600 s is still accepted: with now_s 10000, a heartbeat at 6400 counts
        // and one at 6399 is skipped. A skipped station is neither good nor failed, though its age
        // is already among the measures.
        if (heard < now_s - heartbeat_max_age_s) {
            continue;
        }
        // Rounded as a whole number, but never cut to an int: a huge offset must not wrap to a small one.
        const double offset = std::round(bs.value(QStringLiteral("f_offset")).toDouble());
        r.measures << measure::within(QStringLiteral("f offset ") + id.toString(), offset, -max_f_offset,
                                      max_f_offset);
        // The rounded value is compared, so 2000.4 passes as 2000 while 2000.5 becomes 2001 and
        // fails.
        if (std::fabs(offset) <= max_f_offset) {
            good << id.toString();
        } else {
            failed << id.toString();
            r.offset_lines << QStringLiteral("fail=%1  freq_offset=%2")
                                  .arg(id.toString(), QString::number(offset, 'g', 16));
        }
    }
    // A tie passes: one good and one bad station go on, none good and one bad stop here. The
    // branch below is therefore reached only when no station was counted at all.
    if (good.size() < failed.size()) {
        r.what = radio_check_result::frequency_offset;
        r.message = QStringLiteral("Ошибка смещения частоты на станциях: ") +
                    failed.join(QStringLiteral(", ")) + QStringLiteral(". Повторите через час");
    } else if (good.isEmpty()) {
        r.what = radio_check_result::no_recent_message;
        r.message = QStringLiteral("Не найдено сообщение за последний час. Повторите");
    }
    return r;
}

QString levels_line(const radio_check_result& r) {
    return QStringLiteral("UL_RSSI=%1, DL_RSSI=%2").arg(six_digits(r.aver_rssi), six_digits(r.aver_dl_rssi));
}

// Checks uplink level, downlink level and downlink age in that order and reports only the first
// that fails. A level equal to its threshold passes, and so does an age of exactly 120 s.
QString downlink_verdict(const radio_check_result& r, double ul_min, double dl_min, uint32_t downlink_s,
                         qint64 now_s) {
    if (r.aver_rssi < ul_min) {
        return QStringLiteral(
                   "Низкий уровень UL_RSSI(менее %1). Возможно проблема с выходным радиосигналом "
                   "счетчика либо с приемом базовой станции")
            .arg(six_digits(ul_min));
    }
    if (r.aver_dl_rssi < dl_min) {
        return QStringLiteral(
                   "Низкий уровень DL_RSSI(менее %1). Возможно проблема с входным радиосигналом "
                   "счетчика либо с передачей базовой станции")
            .arg(six_digits(dl_min));
    }
    // A downlink time in the future also counts as recent.
    if (qint64(downlink_s) < now_s - downlink_max_age_s) {
        return QStringLiteral("DL не прошел. Повторите");
    }
    return QString();
}

}  // namespace radio_check
