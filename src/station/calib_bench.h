#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

#include "async/step_task.h"
#include "logging/station_log_line.h"
#include "records/run_record.h"

class bench_hold;
class calib_sequence;
class device_calib;
class meter_link;
class reference_share;
class root_tasks;
class run_recorder;
class station_clock;
class web_nam;

// A calibration bench of several positions against one reference meter, without widgets. Its ports
// are found at the start: the one whose meter is in the reference list holds the reference, every other
// port whose meter answers is a position. Each position runs its own calibration (its own sequence,
// runner, meter object, log lines and run record) and reaches the reference through the share; on a
// series circuit the positions' measuring, corrections and relay tests go through the bench hold. A
// position that fails or loses its meter ends alone; the bench run ends when its last position has
// ended, and the ports then close.
class calib_bench : public QObject {
    Q_OBJECT

public:
    // How long the start looks for the meters on the ports; one that has not answered by then is an
    // empty socket or a silent meter and ends at once.
    static constexpr int kFindMs = 5000;
    static constexpr int kProbeMs = 1000;

    // The links are taken over, one per port in order; clock null: the real clock.
    calib_bench(web_nam* server, QList<meter_link*> links, bool series, station_clock* clock,
                QObject* parent = nullptr);
    ~calib_bench() override;

    // Applied to the sequence of every position before it starts: the station's parameters, keys,
    // module settings, thresholds.
    void set_configure(std::function<void(calib_sequence*)> f) { configure = std::move(f); }
    void set_etalons(const QVariantMap& list) { etalons = list; }
    void setStationId(uint id) { station = id; }

    bool is_running() const { return running; }
    int port_count() const { return int(links.size()); }
    meter_link* link(int port) const;
    // The port (1-based) of the reference meter in this bench run; 0 before it is found or when none.
    int reference_port() const { return ref_port; }
    // The positions of this bench run, numbered by their ports (1-based); the sequence and meter
    // object of one, null for a port that is no position.
    QList<int> positions() const;
    calib_sequence* sequence(int port) const;
    device_calib* meter(int port) const;
    reference_share* reference() const { return share; }
    bench_hold* hold() const { return circuit; }

public slots:
    // "Калибровать": opens the ports by these names (one per link), finds the meters and starts every
    // position. Ignored while a bench run goes on.
    void slot_start(QStringList port_names);
    // "Стоп": every position still going stops.
    void slot_stop();

signals:
    // Lines of the positions (port > 0) and of the bench (port 0).
    void signal_log(int port, station_log_line line);
    // A bench run began (the ports are being opened and searched).
    void signal_bench_started();
    void signal_position_started(int port, QString port_name);
    void signal_step_started(int port, int step);
    // A position ended: its run record (outcome, failed step and reason) as its watch made it.
    void signal_position_ended(int port, run_record run);
    void signal_bench_finished();
    void signal_quit(QString message);

private:
    struct position;

    step_task<void> find_and_start();
    void start_position(int port, device_calib* scout);
    void position_ended(int port);
    void end_without_run(int port, run_outcome outcome, const QString& reason);
    void finish_if_done();
    void link_lost(int port);

    web_nam* server = nullptr;
    station_clock* clock = nullptr;
    QList<meter_link*> links;
    reference_share* share = nullptr;
    bench_hold* circuit = nullptr;
    bool series = true;
    std::function<void(calib_sequence*)> configure;
    QVariantMap etalons;
    uint station = 0;
    bool running = false;
    int ref_port = 0;
    QObject* run = nullptr;  // what one bench run made; replaced by the next
    root_tasks* finder = nullptr;
    QList<position*> going;
    QList<position*> all;
};
