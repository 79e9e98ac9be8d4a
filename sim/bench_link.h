#pragma once

#include <QByteArray>
#include <QVariantList>

// What the production-server stand-in asks of the virtual meter bench it shares a process with.
// Both calls are made on the bench's own (Qt) thread.
class bench_link {
public:
    virtual ~bench_link() = default;

    // A radio downlink sent through the server (payload as the hexadecimal text the station sent).
    // False when no virtual meter on the bench has that modem number.
    virtual bool deliver_downlink(quint32 modem, const QByteArray& payload, quint32 station_id) = 0;

    // The base-station records of that modem as the server reports them ("bs_id", "last_hb_ts",
    // "f_offset", "aver_snr", "aver_dl_nsnr", "aver_rssi", "aver_dl_rssi"); empty when unknown.
    virtual QVariantList base_station_data(quint32 modem) = 0;
};
