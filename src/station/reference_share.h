#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

class clock_timer;
class device_calib;
class meter_link;
class station_clock;

// The reference meter of a bench, shared by every position. Each position talks to it through a view
// of its own, a meter object like any other; the share puts their commands on the one port one at a
// time and serves many positions with one exchange: a command that is already on its way or waiting
// for the port is not sent again, its reply goes to every position that asked. So while all positions
// measure, one reading of the reference serves them all, taken between their own readings, and the
// port carries about one reading per round of the positions, however many there are. The identity and
// the calibration record, read once, are kept for the bench run (until something is written to the
// meter), so the reference's calibration is read once per bench run.
class reference_share : public QObject {
    Q_OBJECT

public:
    // The port's link, or null for a bench without a reference meter (nothing is ever answered).
    reference_share(meter_link* link, station_clock* clock, QObject* parent = nullptr);

    // A new view of the reference, owned by parent.
    device_calib* make_view(QObject* parent);
    // A new bench run: what was kept of the last one is forgotten.
    void begin_bench_run();

    // How long one exchange may hold the port: longer than a command's own time-out, so that a
    // position's repeat joins the exchange on its way instead of starting another.
    static constexpr int kExchangeMs = 6000;

    // Commands sent on the port since the share was made.
    int sent_count() const { return sent; }

private:
    struct exchange {
        QByteArray command;  // message bytes
        QList<QPointer<device_calib>> waiting;
    };

    void request(device_calib* view, const QByteArray& command);
    void on_message(const QByteArray& message);
    void send_next();
    void answer(const exchange& e, const QByteArray& reply);
    static bool keeps(const QByteArray& command);
    static bool reads_only(const QByteArray& command);

    meter_link* link = nullptr;
    clock_timer* timer = nullptr;
    bool busy = false;
    exchange now;
    QList<exchange> queue;
    QHash<QByteArray, QByteArray> kept;
    int sent = 0;
};
