#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <functional>

#include "inspection/otc_params.h"
#include "link/module_settings.h"
#include "logging/station_log_line.h"
#include "meter/meter_session.h"

class device_calib;
class web_nam;

// What the sequence asks of the station around it: the operator's choices on the panels and the
// serial-number dialog. Each may be left empty (a default answer is then taken).
struct otc_hooks {
    std::function<bool()> check_module;      // module watch chosen
    std::function<bool()> check_telesignal;  // telesignal watch chosen
    std::function<QString()> freq;           // display frequency, empty when not chosen
    std::function<module_settings()> module;
    std::function<void()> store_module;  // keep the module settings in the station settings file
    std::function<void()> serial_open;   // show the serial-number dialog without blocking
    // The number the operator entered (0 when cancelled); false when the dialog could not be read.
    std::function<bool(uint32_t* number)> serial_read;
};

// The final inspection of one meter without its window: identification, the choice of mode, the
// inspection proper from the server check to the recorded pass, the on-demand preset and module
// operations and the two watch modes. It reports log lines, the disconnect that closes the port, and
// the count of distinct meters passed. A cancel ends the session: every wait then returns at once and
// the sequence ends at its next check with one log line, sending and recording nothing more.
class otc_sequence : public QObject {
    Q_OBJECT

public:
    // How one operation ended.
    enum class outcome {
        go_on,       // step done, the sequence goes on
        done,        // ended, the connection stays
        disconnect,  // ended, the port closes
        cancelled,   // the session ended during a wait
    };

    // server may be null (no server calls are then made).
    explicit otc_sequence(web_nam* server, QObject* parent = nullptr);

    void set_params(const otc_params& p);
    const otc_params& params() const { return p; }
    void set_hooks(const otc_hooks& h) { hooks = h; }
    // The two-byte reboot confirmation after "EF82", four hexadecimal digits.
    void set_reboot_key(const QByteArray& hex) { reboot_key = hex; }
    void set_skip_relay(bool on) { skip_relay = on; }
    bool skips_relay() const { return skip_relay; }
    void set_preset(const QString& name, const QVariantList& items);
    QString preset_name() const { return preset; }
    QVariantList preset_items() const { return items; }

    device_calib* device() const { return dev; }
    bool is_running() const { return running; }
    meter_session* session() const { return current; }
    int passed_count() const { return int(passed.size()); }
    void reset_passed() { passed.clear(); }

    // The inspection of the meter just connected, to its end.
    void run();
    // The operator's cancel: clears the running flag and ends the session.
    void cancel();
    // Ends the session without a word (the program is ending).
    void abort();

    // Preset on demand ("Настроить тарифы"): done when written and recorded (or nothing to write).
    outcome apply_preset_on_demand();
    // Module settings on demand ("Настроить модуль").
    void config_module_on_demand();
    // A session for an operation on demand, when none is open (a cancel ended the last).
    void ensure_session();
    // Writes the module settings; true when the meter answered the module-type command.
    bool set_module(const module_settings& m);
    // Display frequency "448" or "433"; true when the meter answered and it was recorded.
    bool write_freq(const QString& freq);

    // The value of a telesignal reply: the typed value after the first four bytes; false when none.
    static bool typed_value(const QByteArray& reply, uint32_t* value);
    // The text a module reply carries after its index byte, and the index; false when it is too short.
    static bool module_reply(const QByteArray& reply, int* index, QString* text);

signals:
    void signal_log(station_log_line line);
    void signal_disconnect();
    void signal_passed(int count);
    // run() has ended, however it ended.
    void signal_finished();

private:
    // Steps, in the order the sequence runs them.
    outcome identify();
    outcome inspect();
    outcome server_check(bool* allowed);
    outcome apply_preset();
    outcome seal();
    outcome relay();
    outcome relay_open();
    outcome relay_close();
    // Reads the currents until done() holds or the read time has passed.
    outcome read_currents(const std::function<bool()>& done);
    outcome pulse_freq_blink();
    outcome module_step();
    outcome module_check(const module_settings& m);
    outcome complete();
    // Type and state lines of one poll; state_name gets the state's name.
    outcome query_module(QString* type_line, QString* state_line, QString* state_name);
    outcome module_watch();
    outcome telesignal_watch();

    QByteArray tx_rx(const QByteArray& hex, unsigned timeout_ms);
    void tx(const QByteArray& hex);
    bool pause(int ms);
    bool over() const;
    void begin_session();
    void record(int status_id, const QString& comment, bool* ok = nullptr);

    station_log_line line() const;
    void log(const QString& markup);
    void log_view(const QString& markup);
    void log_meter(const QString& markup, const QString& meter_text);

    web_nam* server = nullptr;
    otc_params p;
    otc_hooks hooks;
    QByteArray reboot_key;
    bool skip_relay = false;
    bool running = false;
    QString preset;
    QVariantList items;
    device_calib* dev = nullptr;
    QPointer<meter_session> current;
    QSet<uint32_t> passed;
};
