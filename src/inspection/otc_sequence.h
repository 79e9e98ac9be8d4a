#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <functional>
#include <optional>

#include "async/step_graph.h"
#include "async/step_task.h"
#include "inspection/otc_params.h"
#include "link/module_settings.h"
#include "link/operator_choices.h"
#include "logging/station_log_line.h"
#include "meter/relay_check.h"
#include "records/measure_sink.h"
#include "shared/serial_number_request.h"

class device_calib;
struct meter_family;
class calib_log_outbox;
class run_scope;
class station_clock;
class station_log;
class step_runner;
class web_nam;

// The final inspection of one meter without its window: identification, the choice of mode, the
// inspection proper from the server check to the recorded pass, the two watch modes and the operations
// on demand, each a run of the step table below on one runner. It owns the log path: every line goes to
// the view, a copy to the server's calibration log of the meter (through an outbox, in order, without
// holding up the steps) and a trace line. A cancel, a new connection or a lost port stops the run
// wherever it waits; a meter that answers none of the tries of a command ends it as lost.
class otc_sequence : public QObject {
    Q_OBJECT

public:
    // The steps; each names the steps it may hand the run to in step_table().
    enum step : int {
        step_identify = 1,
        step_mode,
        step_server_check,
        step_preset,
        step_permission,
        step_reboot,
        step_seal,
        step_serial_dialog,
        step_relay_open,
        step_relay_close,
        step_outputs,
        step_module,
        step_serial,
        step_module_watch,
        step_telesignal_watch,
        // Runs of one step, on demand.
        step_tariffs,
        step_configure_module,
        step_write_module,
        step_display_freq,
    };
    static QList<step_def> step_table();

    // server may be null (no server calls are then made, and every log copy counts as refused).
    explicit otc_sequence(web_nam* server, QObject* parent = nullptr);
    // With the station's meter object on port 1, which must outlive the sequence; null: one of its own.
    otc_sequence(web_nam* server, device_calib* meter, QObject* parent = nullptr);
    ~otc_sequence() override;

    void set_params(const otc_params& p);
    const otc_params& params() const { return p; }
    // The operator's choices for the runs from now on.
    void set_choices(const operator_choices& c) { choices = c; }
    const operator_choices& chosen() const { return choices; }
    // The two-byte reboot confirmation after "EF82", four hexadecimal digits.
    void set_reboot_key(const QByteArray& hex) { reboot_key = hex; }
    // The program's build stamp (seconds since 1970), logged at the start of an inspection.
    void set_build_stamp(uint32_t ts) { build_ts = ts; }
    void set_skip_relay(bool on) { skip_relay = on; }
    bool skips_relay() const { return skip_relay; }
    void set_preset(const QString& name, const QVariantList& items);
    QString preset_name() const { return preset; }
    QVariantList preset_items() const { return items; }
    // The clock of the runs from the next one on; null: the real clock.
    void set_clock(station_clock* clock);

    device_calib* device() const { return dev; }
    // The serial-number dialog the inspection opens and later asks for the operator's answer.
    serial_number_request* serial_request() const { return serial; }
    step_runner* runner() const { return steps; }
    // Where the log copies go: an outbox of its own kept in memory until set_outbox() gives the
    // station's (kept in a file). The outbox halts at the first copy the server does not take.
    calib_log_outbox* outbox() const { return copies; }
    void set_outbox(calib_log_outbox* box);
    bool is_running() const;
    int passed_count() const { return int(passed.size()); }
    void reset_passed() { passed.clear(); }

public slots:
    // The inspection of the meter just connected (a run from identification).
    void start();
    // The operator's cancel: the run stops where it waits, with its cancel line if it has one.
    void cancel();
    // The port was lost: the run stops where it waits, with a line naming the port (the cancel that
    // follows then finds none); without a run the line is shown all the same.
    void port_lost(const QString& port_name);
    // Port 1 could not be opened: a line naming it (the inspection opens port 1 only).
    void port_not_opened(int port, const QString& port_name, const QString& reason = QString());

public:
    // The server did not take a log copy or did not answer: the outbox sends nothing more (its lines
    // wait for the next start) and the run stops, saying so in the view.
    void server_lost();
    // Stops the run without a word (the program is ending).
    void abort();

    // Operations on demand, each a run of one step: the preset ("Настроить тарифы"), the module
    // settings checked and stored ("Настроить модуль"), the module settings as given, the display
    // frequency ("448" or "433").
    void apply_preset_on_demand();
    void config_module_on_demand();
    void set_module_on_demand(const module_settings& m);
    void write_freq_on_demand(const QString& freq);

    // Where the steps hand their measurements; null: nowhere.
    void set_measures(measure_sink* sink) { measures = sink; }
    void record_measures(const QList<measure>& m) {
        if (measures) {
            measures->record(m);
        }
    }

    // One line of the station's log: to the view, and unless it is for the view only, a copy to the
    // server and a trace line.
    void log_line(const station_log_line& line);

    // The value of a telesignal reply: the typed value after the first four bytes; false when none.
    static bool typed_value(const QByteArray& reply, uint32_t* value);
    // The text a module reply carries after its index byte, and the index; false when it is too short.
    static bool module_reply(const QByteArray& reply, int* index, QString* text);

signals:
    // The module settings were applied and checked: the station keeps them in its settings file.
    void signal_module_settings_applied();
    void signal_view(QString html);
    void signal_disconnect();
    void signal_passed(int count);
    // A run has ended, however it ended.
    void signal_finished();
    // The server did not take a log copy, or an exchange got no answer: the station ends.
    void signal_server_refused();

private:
    // A module poll's lines; the state name decides whether the module is configured.
    struct module_query {
        QString type_line;
        QString state_line;
        QString state_name;
    };
    // How settings sent to the meter ended: failed is a reply that differs or a record the server did
    // not make (the step has logged why); unanswered is a lost meter.
    // not_recorded: the server did not make the record (logged).
    enum class sent { done, failed, not_recorded, unanswered };

    void begin_run(int first, const QString& cancel_line, std::function<step_task<step_exit>(int)> body);
    // Stops the run after its cancel line, if it has one; a meter's run ends with `why`.
    void stop_with_line(const run_end& why = run_end::cancel());
    step_task<step_exit> inspection_step(int s);

    // The steps, in the order the inspection runs them.
    step_task<step_exit> identify();
    step_task<step_exit> choose_mode();
    step_task<step_exit> server_check();
    step_task<step_exit> write_preset();
    step_task<step_exit> permission();
    step_task<step_exit> reboot();
    step_task<step_exit> seal();
    step_task<step_exit> serial_dialog();
    step_task<step_exit> relay_open();
    step_task<step_exit> relay_close();
    step_task<step_exit> outputs();
    step_task<step_exit> module();
    step_task<step_exit> serial_number();
    step_task<step_exit> module_watch();
    step_task<step_exit> telesignal_watch();
    step_task<step_exit> tariffs();
    step_task<step_exit> configure_module();
    step_task<step_exit> write_module(module_settings m);
    step_task<step_exit> display_freq(QString freq);

    // Parts of the steps.
    // A command the meter must answer: its reply, or nothing when none of the tries was answered.
    step_task<std::optional<QByteArray>> ask(QByteArray hex, unsigned timeout_ms);
    // "Связь со счетчиком потеряна", then the disconnect.
    step_exit lost();
    step_task<sent> apply_preset();
    // The preset written and its action recorded on the server; a refused record is logged.
    step_task<sent> apply_and_record_preset();
    // The relay test as this station runs it, and the end of one of its halves.
    relay_check::profile relay_profile() const;
    step_exit relay_verdict(const relay_check& check, const relay_check::result& r, int next);
    // done also for a module type without a settings command (only the mode is written).
    step_task<sent> set_module(module_settings m);
    // unanswered when the meter did not take the frequency; done also for an unknown text.
    step_task<sent> write_freq(QString freq);
    // How the module check ended; not configured: its bound passed (logged).
    enum class module_checked { configured, not_configured, unanswered };
    step_task<module_checked> module_check(module_settings m);
    // The end of a module check that did not configure the module.
    step_exit module_ended(module_checked how);
    // Nothing when the meter left the type or the state read unanswered.
    step_task<std::optional<module_query>> query_module();
    // An exchange the server did not answer ends the station (server_lost()).
    // Waited for: the preset and the pass count only once the server holds them.
    step_task<bool> record(int status_id, QString comment);
    // A record whose answer nothing after it needs: the meter work goes on while it is sent.
    void record_later(int status_id, QString comment);
    // A record the server did not answer: the log copies halt and the station ends.
    void record_unanswered();
    // Emits the disconnect that closes the port and ends the run.
    step_exit disconnect_meter();
    // Logs `markup` and ends the meter's run there as failed for it (or as `kind`).
    step_exit failed(const QString& markup, run_end::kind kind = run_end::failed);

    run_scope* scope() const;
    // The family of the meter identified.
    meter_family family() const;
    station_log_line line() const;
    void log(const QString& markup);
    void log_view(const QString& markup);

    web_nam* server = nullptr;
    otc_params p;
    operator_choices choices;
    QByteArray reboot_key;
    uint32_t build_ts = 1666341652;
    bool skip_relay = false;
    QString preset;
    QVariantList items;
    device_calib* dev = nullptr;
    serial_number_request* serial = nullptr;
    step_runner* steps = nullptr;
    station_log* log_path = nullptr;
    calib_log_outbox* copies = nullptr;
    // What a cancel logs in the wait the run is in now; empty: nothing.
    QString cancel_line;
    // Of the run now: the server allows the inspection.
    bool allowed = false;
    QSet<uint32_t> passed;
    measure_sink* measures = nullptr;
};
