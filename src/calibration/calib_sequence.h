#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <optional>

#include "async/step_task.h"
#include "calibration/calib_params.h"
#include "calibration/calib_step.h"
#include "link/module_settings.h"
#include "link/operator_choices.h"
#include "logging/station_log_line.h"
#include "meter/device_calib.h"
#include "meter/relay_check.h"
#include "records/measure_sink.h"
#include "shared/serial_number_request.h"

class root_tasks;
class run_scope;
class step_runner;
class web_nam;

// The calibration sequence without its window: the two meter objects (port 1 and port 2), the search
// and preparation of the meters and the numbered steps, each a coroutine run by the one step runner,
// which owns the stop. It reports what the panel shows: log lines, the stop that closes the ports, and
// the end of the program with a message.
class calib_sequence : public QObject {
    Q_OBJECT

public:
    // server may be null (no server calls are then made).
    explicit calib_sequence(web_nam* server, QObject* parent = nullptr);
    // With the station's meter objects on ports 1 and 2, which must outlive the sequence; one not given
    // (null) is the sequence's own.
    calib_sequence(web_nam* server, device_calib* meter_1, device_calib* meter_2, QObject* parent = nullptr);
    ~calib_sequence() override;

    // Also sets the attempts and pauses of both meter objects.
    void set_params(const calib_params& p);
    const calib_params& params() const { return p; }
    // The two-byte reboot confirmation after "EF82", four hexadecimal digits.
    void set_reboot_key(const QByteArray& hex) { reboot_key = hex; }
    // Asks the server for the reference list (modem number in decimal -> its stored calibration record);
    // signal_etalons_loaded once it is in. A meter found meanwhile is prepared after it.
    void load_etalons();
    // The reference list as the start-up read it.
    void set_etalons(const QVariantMap& list);
    const QVariantMap& etalons() const { return etalon_list; }

    device_calib* device_1() const { return dev_1; }
    device_calib* device_2() const { return dev_2; }
    // The reference meter, and the meter under calibration; null when there is none.
    device_calib* get_etalon() const;
    // The last calibration record read from dev in this run (upper-case hexadecimal), empty when none:
    // the preparation reads one, the analysis end the one the finish sends to the server.
    QByteArray calib_record(const device_calib* dev) const { return records.value(dev); }
    device_calib* get_other() const;
    // The step entered last; 0 before the first.
    int current_step() const { return calst_current; }
    uint32_t station_id() const { return station; }
    // The runner of the steps; the clock of its runs is set on it.
    step_runner* runner() const { return driver; }
    // The scope of the run now, or of the last one; null before the first.
    run_scope* scope() const;

    // Runs the sequence from `step` in a new run, which ends the one before; the step entered last is
    // not entered again. From inside a step it happens on the next turn of the event loop.
    void go_to(int step);

    // Writes the communication-module settings into dev's module (view-only log lines); false when the
    // meter answered one of its commands in none of the attempts.
    step_task<bool> set_module(device_calib* dev, module_settings m);

    // The stop line, under modem 0.
    static const char* const stop_text;

    // --- Calibration steps 2 to 6 ---
    // The two-byte unlock key after "EF85", four hexadecimal digits.
    void set_unlock_key(const QByteArray& hex) { unlock_key = hex; }
    // The program's build stamp (seconds since 1970), logged at the start of a calibration.
    void set_build_stamp(uint32_t ts) { build_ts = ts; }
    // The operator's choices for the runs from now on (the module settings; without them the module
    // counts as not enabled).
    void set_choices(const operator_choices& c) { choices = c; }
    const operator_choices& chosen() const { return choices; }
    // Set by the start for single-phase meters.
    bool single_phase() const { return is_single_phase; }
    // Failed plausibility checks in a row.
    int retry_count() const { return failed_checks; }
    // The serial-number dialog: the start opens it for meters that carry a typed serial number, the
    // final step asks for the number the operator confirms; released by the start, the stop and the
    // search. The station answers through the request.
    serial_number_request* serial_request() const { return serial; }
    bool serial_dialog_open() const { return serial->is_open(); }
    // The typed number; 0 when no dialog is open.
    int serial_number() const { return serial->typed(); }
    void release_serial_dialog();

    // ---- Relay test, radio check, module test and final settings ----
    // Lowest acceptable uplink and downlink signal levels of the radio check (station settings).
    void set_rssi_thresholds(double ul, double dl) {
        ul_rssi_min = ul;
        dl_rssi_min = dl;
    }
    double ul_rssi_threshold() const { return ul_rssi_min; }
    double dl_rssi_threshold() const { return dl_rssi_min; }
    // Whether the port of meter object 1 or 2 is open; the search probes no meter behind a closed one.
    // Unset: every port counts as open.
    void set_port_check(std::function<bool(int port)> open) { port_open = std::move(open); }

    // What a step waits for before it begins, and gives up when it ends or is stopped: on a bench of
    // several positions, the circuit they share. Unset: every step begins at once.
    struct step_gate {
        std::function<step_task<void>(int step, run_scope* scope)> enter;
        std::function<void(int step)> leave;
    };
    void set_step_gate(step_gate g) { gate = std::move(g); }

    // Where the steps hand their measurements; null: nowhere.
    void set_measures(measure_sink* sink) { measures = sink; }
    void record_measures(const QList<measure>& m) {
        if (measures) {
            measures->record(m);
        }
    }

public slots:
    void setStationId(uint id);
    // A new connection: the run ends at once, the meters are forgotten, and the search begins on the
    // next turn of the event loop.
    void start();
    // The operator's cancel (or a lost port): the run ends at once and the stop runs.
    void cancel();
    // A port was lost: a line names it, and the stop that follows (the connection's cancel) ends the
    // meter's run as lost.
    void port_lost(const QString& port_name);
    // Port 1 or 2 could not be opened: the view names it.
    void port_not_opened(int port, const QString& port_name, const QString& reason = QString());
    // Stops the run without a word (the program is ending).
    void abort();

signals:
    void signal_log(station_log_line line);
    void signal_disconnect();
    void signal_quit(QString message);
    void signal_etalons_loaded();
    // The module settings were applied and the module configured: the station keeps them in its
    // settings file.
    void signal_module_settings_applied();

private:
    // The step of the runner's table, or one that does nothing when the run was stopped before it.
    step_task<step_exit> body(int step);
    step_task<step_exit> step_body(int step);
    step_task<step_exit> gated(int step);
    void start_run(calib_step first);
    // Inside a step (or a coroutine resumed from the event loop): starting or stopping a run waits for
    // the next turn of the event loop.
    bool inside_step() const;

    // Steps, each in its own file.
    step_task<step_exit> step_stop();
    step_task<step_exit> step_search();
    // Permission, reboot and preparation of a meter that has just identified itself: where the search
    // goes next, or nothing while the other meter is not ready.
    step_task<std::optional<step_exit>> prepare(device_calib* dev, device_calib* other);
    // Reads a setting and writes the wanted one only when they differ; false when the read went
    // unanswered.
    step_task<bool> ensure(device_calib* dev, QByteArray read, QByteArray wanted, unsigned timeout_ms);
    // "Связь со счетчиком потеряна", then the stop; the meter's run ends as lost.
    step_exit lost(device_calib* dev);
    // Logs `markup` under dev (for the view only when asked) and ends the meter's run as failed for it;
    // the run goes on to `next`.
    step_exit failed(device_calib* dev, const QString& markup, calib_step next = calib_step::stop);
    step_exit failed_in_view(device_calib* dev, const QString& markup);
    // The meter went from under the step: the run ends as failed where it is, the search begins again.
    static step_exit meter_gone();
    // The plain text of the station's own words, as a run's reason.
    static QString reason_of(const QString& markup);
    // The same for the reference meter: the line names it in the view only, the server keeps no
    // calibration log of it.
    step_exit reference_lost(device_calib* etalon);
    // The identity requests to the meters that have not identified themselves.
    void probe();
    // Until the reference list is in, when it is being fetched.
    step_task<void> etalons_ready();
    step_task<void> fetch_etalons();

    // --- Calibration steps 2 to 6, each in its own file ---
    step_task<step_exit> step_start();
    step_task<step_exit> step_check_reference();
    step_task<step_exit> step_initial();
    step_task<step_exit> step_measure();
    step_task<step_exit> step_analyse();
    // Parts of the start.
    // False when the meter did not answer.
    step_task<bool> zero_gain(device_calib* dev);
    // The radio downlink through the server, `times` times in a row.
    enum class downlink { sent, refused, no_answer };
    step_task<downlink> radio_downlink(device_calib* dev, int times = 2);
    // The quit message of a downlink that was not sent.
    static QString downlink_failure(downlink d);
    // Writes a fixed record and waits for the meter to take it.
    step_task<void> write_record(device_calib* dev, QByteArray record, unsigned timeout_ms);
    // Reads "EF09"; lost when the meter answered none of the attempts.
    step_task<typed_reply<calib_reply>> read_record(device_calib* dev);
    // The wait after corrections; false when the meter stopped answering.
    step_task<bool> settle(device_calib* dev);
    step_task<step_exit> analysis_done(device_calib* dev);

    // ---- Relay test, radio check, module test and final settings ----
    step_task<step_exit> step_relay_test();
    step_task<step_exit> step_radio_check();
    step_task<step_exit> step_module_test();
    step_task<step_exit> step_finish();
    // The relay test as this station runs it.
    relay_check::profile relay_profile() const;
    // A relay that did not follow its commands: `why` in the view, then the stop.
    step_exit relay_failed(device_calib* dev, const QString& why);
    // The number the operator confirms (see slot_serial_number).
    step_task<int> confirmed_serial_number();

    // The fatal end: the run ends, the panel shows the message and the program quits.
    step_exit quit(const QString& message);
    // Milliseconds on the run's clock.
    qint64 now_ms() const;
    // Calibrated against fixed nominal values, without a reference meter.
    static bool self_calibrated(const device_calib* dev);

    // A log line under dev's modem number (0 for none), stamped now.
    station_log_line line_for(const device_calib* dev) const;
    void log(const device_calib* dev, const QString& markup);
    void log(const station_log_line& line);

    web_nam* server = nullptr;
    calib_params p;
    QByteArray reboot_key;
    step_runner* driver = nullptr;
    int calst_current = 0;
    device_calib* dev_1 = nullptr;
    device_calib* dev_2 = nullptr;
    QHash<const device_calib*, QByteArray> records;
    QVariantMap etalon_list;
    root_tasks* etalon_fetch = nullptr;
    bool etalons_loading = false;
    uint32_t station = 0;
    // Set by a new connection during the search: the search goes on without beginning again.
    bool search_resumes = false;
    // A search asked for by a connection and not yet begun; a later connection or cancel drops it.
    int search_ticket = 0;
    bool search_pending = false;
    // How the next stop ends the meter's run.
    run_end stop_end = run_end::cancel();
    int starting = 0;

    // --- Calibration steps 2 to 6 ---
    QByteArray unlock_key;
    uint32_t build_ts = 1666341652;
    operator_choices choices;
    bool is_single_phase = false;
    int failed_checks = 0;
    // ---- Relay test, radio check, module test and final settings ----
    double ul_rssi_min = -65;
    double dl_rssi_min = -80;
    std::function<bool(int)> port_open;
    serial_number_request* serial = nullptr;
    measure_sink* measures = nullptr;
    step_gate gate;
};
