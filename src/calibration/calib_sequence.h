#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>

#include "calibration/calib_params.h"
#include "calibration/calib_step.h"
#include "link/module_settings.h"
#include "logging/station_log_line.h"
#include "meter/meter_session.h"

class QTimer;
class device_calib;

class web_nam;

// The calibration sequence without its window: the two meter objects (port 1 and port 2), the search
// and preparation of the meters and the numbered steps. It reports what the panel shows: log lines,
// the stop that closes the ports, and the end of the program with a message.
class calib_sequence : public QObject {
    Q_OBJECT

public:
    // server may be null (no server calls are then made).
    explicit calib_sequence(web_nam* server, QObject* parent = nullptr);

    // Also sets the attempts and pauses of both meter objects.
    void set_params(const calib_params& p);
    const calib_params& params() const { return p; }
    // The two-byte reboot confirmation after "EF82", four hexadecimal digits.
    void set_reboot_key(const QByteArray& hex) { reboot_key = hex; }
    // The reference list from the server: modem number (decimal) -> its stored calibration record.
    void load_etalons();
    void set_etalons(const QVariantMap& list) { etalon_list = list; }
    const QVariantMap& etalons() const { return etalon_list; }

    device_calib* device_1() const { return dev_1; }
    device_calib* device_2() const { return dev_2; }
    // The reference meter, and the meter under calibration; null when there is none.
    device_calib* get_etalon() const;
    device_calib* get_other() const;
    int current_step() const { return calst_current; }
    uint32_t station_id() const { return station; }
    // The session of the current connection; null before the first.
    meter_session* session() const { return current_session; }

    // Writes the communication-module settings into dev's module (view-only log lines); false when the
    // session ended during it.
    bool set_module(device_calib* dev, const module_settings& m);
    // Search and preparation; runs for every reply of meter object n (1 or 2), after it is decoded.
    void from_device(int n, QByteArray arr);

    // The stop line, under modem 0.
    static const char* const stop_text;

    // --- Calibration steps 2 to 6 ---
    // The two-byte unlock key after "EF85", four hexadecimal digits.
    void set_unlock_key(const QByteArray& hex) { unlock_key = hex; }
    // The program's build stamp (seconds since 1970), logged at the start of a calibration.
    void set_build_stamp(uint32_t ts) { build_ts = ts; }
    // Where the module settings come from (the connection panel's editor) and how they are stored
    // once applied; without a source the settings count as not enabled.
    void set_module_source(std::function<module_settings()> get, std::function<void()> store);
    // Set by the start for single-phase meters.
    bool single_phase() const { return is_single_phase; }
    // Failed plausibility checks in a row.
    int retry_count() const { return failed_checks; }
    // The serial-number dialog: the start asks for it (signal_serial_dialog_open) for meters of hardware
    // code 0x19; the panel shows it and hands in a reader of the typed number. Released by the start,
    // the stop and the search (signal_serial_dialog_release).
    void set_serial_reader(std::function<int()> read) { serial_reader = std::move(read); }
    bool serial_dialog_open() const { return serial_open; }
    // The typed number; 0 when no dialog is open.
    int serial_number() const { return serial_open && serial_reader ? serial_reader() : 0; }
    void release_serial_dialog();

    // ---- Relay test, radio check, module test and final settings ----
    // Lowest acceptable uplink and downlink signal levels of the radio check (station settings).
    void set_rssi_thresholds(double ul, double dl) {
        ul_rssi_min = ul;
        dl_rssi_min = dl;
    }
    double ul_rssi_threshold() const { return ul_rssi_min; }
    double dl_rssi_threshold() const { return dl_rssi_min; }
    // The serial number the operator confirms for meters that need it (step 9): the number, 0 when the
    // operator cancelled, negative when it is not confirmed (the sequence then stops). Unset: 0.
    void set_serial_number_source(std::function<int()> f) { serial_source = std::move(f); }

public slots:
    void setStationId(uint id);
    void slot_connect();
    void slot_disconnect();
    void slot_timer_connect();
    void slot_to_state(int calst);

signals:
    void signal_to_state(int calst);
    void signal_log(station_log_line line);
    void signal_disconnect();
    void signal_quit(QString message);
    void signal_serial_dialog_open();
    void signal_serial_dialog_release();

private:
    // Steps, each in its own file.
    calib_next step_stop();
    calib_next step_search();
    // Permission, reboot and preparation of a meter that has just identified itself.
    calib_next prepare_found(device_calib* dev, device_calib* other);
    enum class read_result { answered, silent, ended };
    // Reads a setting and writes the wanted one only when they differ.
    read_result ensure(device_calib* dev, const char* read, const char* wanted, unsigned timeout_ms,
                       const QPointer<meter_session>& session);
    // "Связь со счетчиком потеряна", then the stop.
    calib_next lost(device_calib* dev);

    // --- Calibration steps 2 to 6, each in its own file ---
    calib_next step_start();
    calib_next step_check_reference();
    calib_next step_initial();
    calib_next step_measure();
    calib_next step_analyse();
    // Parts of the start; false when the session ended (or, for the downlink, the server refused it:
    // *refused is then set).
    bool zero_gain(device_calib* dev, const QPointer<meter_session>& session);
    bool radio_downlink(device_calib* dev, const QPointer<meter_session>& session, bool* refused);
    // Writes a fixed record and waits for the meter to take it; false when the session ended.
    bool write_record(device_calib* dev, const QByteArray& record, unsigned timeout_ms,
                      const QPointer<meter_session>& session);
    // Reads "EF09" until a reply comes, at most calib_reads times; the reply, empty when none came.
    QByteArray read_record(device_calib* dev, const QPointer<meter_session>& session);
    // The wait after corrections; false when the session ended.
    bool settle(device_calib* dev, const QPointer<meter_session>& session);
    calib_next analysis_done(device_calib* dev, const QPointer<meter_session>& session);

    // ---- Relay test, radio check, module test and final settings ----
    calib_next step_relay_test();
    calib_next step_radio_check();
    calib_next step_module_test();
    calib_next step_finish();
    // Reads the currents once into dev's measurement set; false when the session ended.
    bool read_currents(device_calib* dev, const QPointer<meter_session>& session);
    // Switches the relay to `wanted` (relay_on or relay_off) in at most relay_passes commands.
    enum class relay_result { done, gave_up, session_over };
    relay_result switch_relay(device_calib* dev, bool on, const QPointer<meter_session>& session);

    void follow(const calib_next& next);
    // Ends the session that is running and starts a new one for both meter objects.
    void begin_session();
    void end_session();
    static bool ended(const QPointer<meter_session>& session);

    // A log line under dev's modem number (0 for none), stamped now.
    station_log_line line_for(const device_calib* dev) const;
    void log(const device_calib* dev, const QString& markup);
    void log(const station_log_line& line);

    web_nam* server = nullptr;
    calib_params p;
    QByteArray reboot_key;
    int calst_current = 0;
    device_calib* dev_1 = nullptr;
    device_calib* dev_2 = nullptr;
    QVariantMap etalon_list;
    QTimer* timer_connect = nullptr;
    uint32_t station = 0;
    QPointer<meter_session> current_session;

    // --- Calibration steps 2 to 6 ---
    QByteArray unlock_key;
    uint32_t build_ts = 1666341652;
    std::function<module_settings()> module_source;
    std::function<void()> module_store;
    bool is_single_phase = false;
    int failed_checks = 0;
    std::function<int()> serial_reader;
    bool serial_open = false;
    // ---- Relay test, radio check, module test and final settings ----
    double ul_rssi_min = -65;
    double dl_rssi_min = -80;
    std::function<int()> serial_source;
};
