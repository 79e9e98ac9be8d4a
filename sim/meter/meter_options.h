#pragma once

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QString>
#include <QVector>

#include "sim/meter/comm_module.h"
#include "sim/meter/meter_dialect.h"
#include "sim/meter/meter_faults.h"
#include "sim/meter/meter_quantity.h"

// One base station that hears a virtual meter, as the production server reports it.
struct radio_station {
    quint32 bs_id = 0;  // 0: the station of the last downlink (or the bench's station id before one)
    int f_offset = 120;
    int aver_snr = 15;
    int aver_dl_nsnr = 12;
    double aver_rssi = -60.0;
    double aver_dl_rssi = -70.0;
    int age_s = 30;  // seconds since the station last heard the meter
};

// Everything a virtual meter is built from; a plain value read from the bench file.
struct meter_options {
    meter_options();

    QString name;  // unique on the bench
    QString link;  // symbolic link made to the meter's pty; empty for none
    bool reference = false;

    int hardware = 0x10;        // hardware code: the family
    int revision = -1;          // hardware revision code; -1 takes the family's default
    quint8 software_hi = 0x00;  // software version bytes: "0.0.6.7" is 00 67
    quint8 software_lo = 0x67;
    quint32 modem = 0;

    double errors[kQuantityCount];  // relative sensor errors: reading = true × (1 + error)
    double gains[kQuantityCount];   // calibration at power-up against the factory record (1 = factory)
    QByteArray calib_record;        // record at power-up; empty: the family's factory record

    QMap<QByteArray, QByteArray> registers;  // setting at power-up: command prefix -> value bytes
    bool relay_closed = true;
    quint32 telesignal[2] = {0, 0};

    comm_module::options module;
    QVector<radio_station> stations;  // empty: one station with the defaults above
    quint32 station_id = 0;           // base station before any downlink

    meter_faults faults;
    meter_dialect dialect;
    int corrupt_every = 2;  // corrupted_frames damages replies 1, 1 + n, 1 + 2n, ...
    int restart_ms = 4000;
    int reply_delay_ms = 5;

    QByteArray unlock_key;  // two bytes after EF 85
    QByteArray reboot_key;  // two bytes after EF 82

    // Archive events added at the n-th "EF0F04" read since power-up or reboot: (n, event code).
    QVector<QPair<int, quint8>> events_on_poll;
    quint32 seed = 1;

    int revision_code() const;
    // Software version as the station compares it: 6.07 -> 607.
    int software_number() const { return (software_lo >> 4) * 100 + (software_lo & 0x0F); }
};
