#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>

#include "records/measure.h"

// The verdict on a meter's radio link from the production server's record of it: which base stations
// heard it in the last hour and with what frequency offset, and the signal levels of this station.
struct radio_check_result {
    enum kind {
        passed,             // go on to the downlink test
        wrong_modem,        // the server answered for another modem
        frequency_offset,   // more stations with a bad offset than with a good one
        no_recent_message,  // no station of ours heard the meter in the last hour
    };
    kind what = passed;
    // The line to log and stop with, empty when passed.
    QString message;
    // One "fail=..." line per station with a bad offset, logged before the verdict.
    QStringList offset_lines;
    // Levels of the last entry of this station, whatever its age.
    double aver_rssi = -200;
    double aver_dl_rssi = -200;
    // Heartbeat age and frequency offset of each station of ours, for the run record.
    QList<measure> measures;
};

namespace radio_check {

// Heard in the last hour: a heartbeat older than this is ignored.
inline constexpr qint64 heartbeat_max_age_s = 3600;
// Largest frequency offset of a good station.
inline constexpr int max_f_offset = 2000;
// Largest age of the meter's last received downlink.
inline constexpr qint64 downlink_max_age_s = 120;

// info: the map of get_modem_info; station_id 0 takes every entry; now_s in seconds since 1970 (UTC).
radio_check_result evaluate(const QVariantMap& info, uint32_t modem, uint32_t station_id, qint64 now_s);

// "UL_RSSI=..., DL_RSSI=..." of the levels found.
QString levels_line(const radio_check_result& r);

// The downlink test of software 6.03 and later against the station's thresholds and the meter's
// last downlink time; empty when it passes, else the line to log and stop with.
QString downlink_verdict(const radio_check_result& r, double ul_min, double dl_min, uint32_t downlink_s,
                         qint64 now_s);

}  // namespace radio_check
