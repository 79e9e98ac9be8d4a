#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class calib_log_outbox;
class calib_sequence;
class device_calib;
class meter_link;
class otc_sequence;
class run_recorder;
class station_clock;
class station_log;
class web_nam;
struct station_config;

// The station without its widgets: the two meter links, the server client, the station's clock, the
// station-wide log path and the sequences of its role. It opens and closes the links when asked, hands
// each link's messages to the meter objects of that port and theirs back to the link, always on a later
// turn of the event loop, tells its sequences of ports lost or not opened, and decides when the program
// ends. Panels show what it and its sequences report and pass the operator's input; none of them
// touches a port or makes a sequence.
class station_core : public QObject {
    Q_OBJECT

public:
    // clock null: the station's real clock; a given clock must outlive the core. The links are serial
    // links.
    explicit station_core(station_clock* clock = nullptr, QObject* parent = nullptr);
    // The same with links of another kind, taken over as children.
    station_core(meter_link* link_1, meter_link* link_2, station_clock* clock, QObject* parent = nullptr);

    station_clock* clock() const { return time; }
    web_nam* server() const { return client; }
    // The link of port 1 or 2; null for any other number.
    meter_link* link(int port) const;
    // How long port 1 or 2 has been open without a message from its meter (milliseconds on the
    // station's clock); -1 when it is closed or its meter has spoken since it opened.
    qint64 silent_ms(int port) const;

    // Takes the server addresses and TLS settings (server_access_manager::configure); the server's
    // requests hold the station's clock while they are in flight.
    bool configure_server(const station_config& settings, QString* error);

    // The station's meter object on port 1 or 2, made and attached to the port's link on first use;
    // null for any other number. The sequences are given these.
    device_calib* meter(int port);

    // The link's messages go to dev and dev's messages to the link, queued both ways.
    void attach_meter(int port, device_calib* dev);
    // The calibration sequence's meter objects on ports 1 and 2 (unless they are the station's own,
    // attached already), its log lines to the station log, its
    // runs on the station's clock; it learns of ports that did not open and probes only open ones.
    void attach_calibration(calib_sequence* seq);
    // The inspection sequence's meter object on port 1, its runs on the station's clock, its log copies
    // through the outbox once that is open; it hears of ports lost or not opened.
    void attach_inspection(otc_sequence* seq);

    // A calibration sequence over meter objects 1 and 2 (the station's own when null), attached; the
    // core keeps it. A station may hold several.
    calib_sequence* make_calibration(device_calib* meter_1 = nullptr, device_calib* meter_2 = nullptr);
    // An inspection sequence over the station's meter object on port 1, attached; the core keeps it.
    otc_sequence* make_inspection();

    // The station's log lines: each to the view, its plain copy to the outbox once that is open.
    station_log* log() const { return lines; }
    // The calibration-log outbox kept in file, loaded at once: lines an earlier run left go out first.
    calib_log_outbox* open_outbox(const QString& file);
    calib_log_outbox* outbox() const { return lines_out; }

    // The run records in file, opened once on the disk thread (see station_records::open_in_background);
    // the sequences attached after it are recorded. What the operator must know about the store comes
    // through the recorder's signal_warning once its check ends; *message stays empty.
    run_recorder* open_records(const QString& file, int keep_days, QString* message);
    run_recorder* recorder() const { return records; }

public slots:
    // Opens link n with names[n-1]; with one name port 2 is left alone. A port that cannot be opened is
    // reported (signal_port_not_opened); port 1 then ends it, port 2 then simply never sends or receives.
    void slot_open_ports(QStringList names);
    void slot_close_ports();

signals:
    // The ports of these names are open (port 1; port 2 was tried when named).
    void signal_ports_opened(QStringList names);
    // An open link failed for good; both links are closed.
    void signal_port_lost(QString port_name);
    // Port 1 or 2 of slot_open_ports could not be opened; for port 1 no signal_ports_opened follows.
    // Reported before signal_ports_opened.
    void signal_port_not_opened(int port, QString port_name, QString reason);
    // The station ends: a sequence met a fatal condition (the server refused or went silent). The
    // operator is shown `message`, then the program quits.
    void signal_program_ends(QString message);

private slots:
    void slot_link_lost(const QString& port_name);
    void end_program(const QString& message);

private:
    void take_links(meter_link* link_1, meter_link* link_2);
    // attach_meter() for a meter object the station did not make (and so has not attached yet).
    void attach_foreign(int port, device_calib* dev);

    station_clock* time = nullptr;
    web_nam* client = nullptr;
    meter_link* links[2] = {nullptr, nullptr};
    // When each link opened, and whether its meter has spoken since.
    qint64 opened_at[2] = {0, 0};
    bool heard[2] = {false, false};
    device_calib* meters[2] = {nullptr, nullptr};
    station_log* lines = nullptr;
    calib_log_outbox* lines_out = nullptr;
    run_recorder* records = nullptr;
    bool ending = false;
};
