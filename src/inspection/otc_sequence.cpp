/*
 * Runs the inspection of one electricity meter as a chain of coroutine steps on a single step
 * runner, and runs the single on-demand operations on that same runner. begin_run() gives the
 * runner a factory that builds the task of a step from its number, and each step's exit names the
 * next step or ends the run. Steps share the identified meter in dev, the preset items and the
 * server's verdict in allowed, so identification has to come first and the server check before the
 * permission. Log lines pass through log_path, which feeds the view and the outbox of server
 * copies. A silent meter, a silent server and a refusal are kept apart, since each ends the run
 * with a different result.
 */
#include "inspection/otc_sequence.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "async/run_scope.h"
#include "async/step_runner.h"
#include "async/wait_for_event.h"
#include "logging/station_log.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "meter/meter_version.h"
#include "meter/station_texts.h"
#include "server/calib_log_outbox.h"
#include "server/web_nam.h"

namespace {

namespace cmd = meter_commands;

// The server check asks about status 5 and the final pass is recorded under the same number; 34 is
// recorded once a preset has been written.
constexpr int kStatusInspection = 5;
constexpr int kStatusPreset = 34;

// UTF-8 literals, so each use goes through QString::fromUtf8. The two server texts serve both as
// the line shown and as the reason in the run's end, which keeps them the same.
const char* const kCancelled = "ОТК прервано";
const char* const kRecordFailed = "Ошибка записи на сервер";
const char* const kServerLost = "Ошибка обмена с сервером";

QString to_json(const QVariant& v) {
    return QString::fromUtf8(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact));
}

// inspection_step() hands on the tasks of other coroutines and is none itself, so it cannot
// co_return an exit; this small coroutine gives it a task that ends the run.
step_task<step_exit> end_at_once() {
    co_return step_exit::finish();
}

}  // namespace

// The list in each row must name the steps that row's coroutine can return, so a new
// step_exit::to() needs its edge here too. An empty list marks a step that ends the run. The last
// four rows are named by no other row: they run only when begin_run() starts on them.
QList<step_def> otc_sequence::step_table() {
    return {
        {step_identify, QStringLiteral("identification"), {step_mode}},
        {step_mode,
         QStringLiteral("mode choice"),
         {step_server_check, step_module_watch, step_telesignal_watch}},
        {step_server_check, QStringLiteral("server check"), {step_preset, step_permission}},
        {step_preset, QStringLiteral("preset"), {step_permission}},
        {step_permission, QStringLiteral("permission"), {step_reboot}},
        {step_reboot, QStringLiteral("reboot"), {step_seal, step_serial_dialog}},
        {step_seal, QStringLiteral("terminal-cover seal"), {step_serial_dialog}},
        {step_serial_dialog, QStringLiteral("serial-number dialog"), {step_relay_open}},
        {step_relay_open, QStringLiteral("relay open"), {step_relay_close, step_outputs}},
        {step_relay_close, QStringLiteral("relay close"), {step_outputs}},
        {step_outputs, QStringLiteral("pulse outputs, display frequency, blinking events"), {step_module}},
        {step_module, QStringLiteral("module"), {step_serial}},
        {step_serial, QStringLiteral("serial number and pass"), {}},
        {step_module_watch, QStringLiteral("module watch"), {}},
        {step_telesignal_watch, QStringLiteral("telesignal watch"), {}},
        {step_tariffs, QStringLiteral("tariffs on demand"), {}},
        {step_configure_module, QStringLiteral("module settings on demand"), {}},
        {step_write_module, QStringLiteral("module settings"), {}},
        {step_display_freq, QStringLiteral("display frequency"), {}},
    };
}

otc_sequence::otc_sequence(web_nam* server_, QObject* parent) : otc_sequence(server_, nullptr, parent) {}

otc_sequence::otc_sequence(web_nam* server_, device_calib* meter, QObject* parent)
    : QObject(parent), server(server_), reboot_key(cmd::default_reboot_key) {
    // A meter object passed in keeps its owner; one made here is a child of the sequence and is
    // destroyed with it.
    dev = meter ? meter : new device_calib(this);
    serial = new serial_number_request(this);
    steps = new step_runner(step_table(), this);
    // Must exist before set_outbox() below, which connects its server signal to the outbox.
    log_path = new station_log(this);
    connect(log_path, &station_log::signal_view, this, &otc_sequence::signal_view);
    // Until the station gives its own: kept in memory only.
    set_outbox(new calib_log_outbox(server, QString(), this));
    connect(steps, &step_runner::signal_run_finished, this, &otc_sequence::signal_finished);
    // The members already hold the defaults of otc_params; this call passes the attempts and the
    // retry pause on to the meter object, which has to be created by then.
    set_params(p);
}

otc_sequence::~otc_sequence() {
    // The steps use the members: they go first, without a word.
    steps->disconnect(this);
    // Left to the QObject base, the runner would be deleted only after the members declared here
    // are gone, while suspended steps may still refer to them. Its signals are disconnected first,
    // so signal_finished is not emitted from a half-destroyed object.
    delete steps;
}

// Null and the outbox already in use are ignored, so after the constructor copies is never null
// and the other methods call halt() on it without a check.
void otc_sequence::set_outbox(calib_log_outbox* box) {
    if (!box || box == copies) {
        return;
    }
    // Null only in the call from the constructor.
    if (copies) {
        // Both directions are cut before the swap. Otherwise each line would also be posted to the
        // old outbox, and a refusal there would still end the station.
        disconnect(log_path, nullptr, copies, nullptr);
        disconnect(copies, nullptr, this, nullptr);
        // An own outbox that has taken nothing yet is not needed any more.
        if (copies->parent() == this && copies->pending() == 0) {
            // An own outbox that still has pending lines stays alive as a child, so they are not
            // lost by the change. One with another parent is left to its owner.
            copies->deleteLater();
        }
    }
    copies = box;
    // A line the server does not take ends the station; the line waits for the next start.
    copies->set_halt_on_refusal(true);
    connect(log_path, &station_log::signal_server, copies, &calib_log_outbox::post);
    connect(copies, &calib_log_outbox::signal_refused, this, &otc_sequence::signal_server_refused);
}

// Steps read p at the moment they send a command, so a change during a run applies from the next
// command on.
void otc_sequence::set_params(const otc_params& params) {
    p = params;
    dev->set_attempts(p.meter_attempts);
    dev->set_retry_pause_ms(p.meter_retry_pause_ms);
}

// An empty list makes the inspection skip the preset step. The name is shown in the log and is
// sent to the server as the comment of the preset's record.
void otc_sequence::set_preset(const QString& name, const QVariantList& list) {
    preset = name;
    items = list;
    TRACE_EXC << "slot_select_settings" << name << to_json(list);
}

void otc_sequence::set_clock(station_clock* clock) {
    steps->set_clock(clock);
}

bool otc_sequence::is_running() const {
    return steps->is_running();
}

run_scope* otc_sequence::scope() const {
    return steps->scope();
}

// Every run starts here, so there is at most one at a time. The body is called once for each step
// with its number and returns the task of that step.
void otc_sequence::begin_run(int first, const QString& cancel,
                             std::function<step_task<step_exit>(int)> body) {
    if (first == step_identify) {
        // A new connection: the meter of the run before is gone already.
        steps->stop();
    } else {
        // An operation on demand cuts short what runs, saying so.
        stop_with_line();
    }
    // Set only after the stop above, because stop_with_line() still needs the line of the run it
    // ends.
    cancel_line = cancel;
    // The body is moved into the runner's function, so the settings captured by an on-demand call
    // live as long as that function and not just until the call returns.
    steps->start(first, [this, body = std::move(body)](int s) {
        // The meter's sends and waits belong to this run; a stop drops what is left of them.
        dev->set_scope(steps->scope());
        return body(s);
    });
}

// This is the only run with a cancel line; the on-demand runs pass an empty one and are stopped
// silently.
void otc_sequence::start() {
    begin_run(step_identify, QString::fromUtf8(kCancelled), [this](int s) { return inspection_step(s); });
}

void otc_sequence::cancel() {
    TRACE_EXC << "slot_disconnect";
    stop_with_line();
}

void otc_sequence::port_lost(const QString& port_name) {
    const run_end why = run_end::lost_meter(dev->id().modem, device_calib::lost_text());
    const QString text = QStringLiteral("<b><font color='red'>Потеряна связь с портом %1</font></b>")
                             .arg(port_name.toHtmlEscaped());
    // Without a run there is nothing to end, so the line goes to the view only and no copy is made
    // for the server.
    if (!steps->is_running()) {
        log_view(text);
        return;
    }
    // The port's line instead of the cancel line: the operator did not cancel.
    cancel_line = text;
    // The run ends as a lost meter, not as a cancel. A cancel() arriving afterwards finds no run
    // and logs nothing more.
    stop_with_line(why);
}

void otc_sequence::port_not_opened(int port, const QString& port_name, const QString& reason) {
    TRACE_EXC << "port" << port << "not opened" << reason;
    // The reason is optional: port COM3 with the reason "busy" gives "COM3: busy", and without a
    // reason the line ends after the port name. Both texts are escaped because the line is HTML.
    const QString why = reason.isEmpty() ? QString() : QStringLiteral(": ") + reason.toHtmlEscaped();
    log_view(QStringLiteral("<b><font color='red'>Не удалось открыть порт %1%2</font></b>")
                 .arg(port_name.toHtmlEscaped(), why));
}

// The outbox is halted even when no run is active. The run is stopped directly and not through
// stop_with_line(), so no cancel line appears for a stop the operator did not ask for.
void otc_sequence::server_lost() {
    copies->halt();
    if (steps->is_running()) {
        // Shown only: the server is not taking lines.
        log_view(QString::fromUtf8(kServerLost));
        steps->stop(run_end::server_failure(QString::fromUtf8(kServerLost)));
    }
}

// Does nothing without a run, which lets several causes of one stop arrive one after another while
// only the first is logged.
void otc_sequence::stop_with_line(const run_end& why) {
    if (!steps->is_running()) {
        return;
    }
    // Logged while the run is still there, so that its end is reported after the line.
    if (!cancel_line.isEmpty()) {
        log(cancel_line);
    }
    steps->stop(why);
}

void otc_sequence::abort() {
    steps->stop();
}

void otc_sequence::apply_preset_on_demand() {
    begin_run(step_tariffs, QString(), [this](int) { return tariffs(); });
}

void otc_sequence::config_module_on_demand() {
    begin_run(step_configure_module, QString(), [this](int) { return configure_module(); });
}

// The settings are copied into the lambda and again into the coroutine's parameter, so the
// caller's object may change or vanish while the step waits.
void otc_sequence::set_module_on_demand(const module_settings& m) {
    begin_run(step_write_module, QString(), [this, m](int) { return write_module(m); });
}

void otc_sequence::write_freq_on_demand(const QString& freq) {
    begin_run(step_display_freq, QString(), [this, freq](int) { return display_freq(freq); });
}

// Only the steps of the inspection and the two watch modes are mapped; the on-demand steps bring
// their own bodies to begin_run().
step_task<step_exit> otc_sequence::inspection_step(int s) {
    switch (s) {
        case step_identify:
            return identify();
        case step_mode:
            return choose_mode();
        case step_server_check:
            return server_check();
        case step_preset:
            return write_preset();
        case step_permission:
            return permission();
        case step_reboot:
            return reboot();
        case step_seal:
            return seal();
        case step_serial_dialog:
            return serial_dialog();
        case step_relay_open:
            return relay_open();
        case step_relay_close:
            return relay_close();
        case step_outputs:
            return outputs();
        case step_module:
            return module();
        case step_serial:
            return serial_number();
        case step_module_watch:
            return module_watch();
        case step_telesignal_watch:
            return telesignal_watch();
        default:
            break;
    }
    // Not a step of the inspection: the run ends.
    return end_at_once();
}

// Worked out anew from the hardware code at each call, so it means something only after identify()
// has found a meter.
meter_family otc_sequence::family() const {
    return meter_family::of(dev->id().hw_code);
}

// Each line is stamped with the current meter's number and the time in seconds, so it has to be
// built when it is logged and not kept for later.
station_log_line otc_sequence::line() const {
    return station_log_line(dev->id().modem, QDateTime::currentSecsSinceEpoch());
}

void otc_sequence::log_line(const station_log_line& l) {
    log_path->add(l);
}

void otc_sequence::log(const QString& markup) {
    log_line(line().markup(markup));
}

// For lines that must not reach the server, such as those about a port that did not open or a
// server that is gone.
void otc_sequence::log_view(const QString& markup) {
    log_line(line().markup(markup).view_only());
}

// Returns a plain end without a result; a caller that has one adds it with with(), as lost() and
// the pass do.
step_exit otc_sequence::disconnect_meter() {
    emit signal_disconnect();
    return step_exit::finish();
}

// The log gets the text with its markup, the run's end the plain text with its white space
// collapsed. Only the kind server is told apart; any other value ends the run as an ordinary
// failure. The meter is not disconnected here, unlike in lost().
step_exit otc_sequence::failed(const QString& markup, run_end::kind kind) {
    log(markup);
    const QString why = station_log_line::without_markup(markup).simplified();
    return step_exit::finish().with(kind == run_end::server ? run_end::server_failure(why)
                                                            : run_end::fail(why));
}

// The empty optional stands for a lost meter only, so a reply with unexpected bytes still reaches
// the caller to be judged. The command is taken by value and so lives in the coroutine's frame
// during the wait.
step_task<std::optional<QByteArray>> otc_sequence::ask(QByteArray hex, unsigned timeout_ms) {
    const meter_reply reply = co_await dev->require(hex, timeout_ms);
    if (reply.lost) {
        co_return std::nullopt;
    }
    co_return reply.hex;
}

step_exit otc_sequence::lost() {
    log(device_calib::lost_text());
    return disconnect_meter().with(run_end::lost_meter(dev->id().modem, device_calib::lost_text()));
}

// False has three causes: no server, a refusal or no answer. Only the missing answer halts the
// outbox and signals the end of the station; in each case the caller logs the failure and ends its
// own step.
step_task<bool> otc_sequence::record(int status_id, QString comment) {
    if (!server) {
        co_return false;
    }
    // Lives in the coroutine's frame, so the pointer given to the server call stays valid while
    // this task is suspended.
    bool answered = false;
    const bool done =
        co_await server->set_devices_make_action(dev->id().modem, status_id, comment, &answered);
    if (!answered) {
        record_unanswered();
    }
    co_return done;
}

void otc_sequence::record_later(int status_id, QString comment) {
    if (!server) {
        return;
    }
    // The answer may come after the sequence has been destroyed, and the guarded pointer is null
    // then. A refusal that was answered is ignored here; only silence counts.
    const QPointer<otc_sequence> self(this);
    server->post_devices_make_action(dev->id().modem, status_id, comment, [self](bool answered) {
        if (self && !answered) {
            self->record_unanswered();
        }
    });
}

void otc_sequence::record_unanswered() {
    // The log copies would wait out the same silence: the station ends after this one, and the lines
    // wait in the outbox for the next start.
    copies->halt();
    // Emitted after the halt, so that receivers find the outbox already quiet. The run is not
    // stopped here.
    emit signal_server_refused();
}

step_task<step_exit> otc_sequence::identify() {
    TRACE_EXC << "skip_rele" << (skip_relay ? "true" : "false");
    // The check below looks at the stored modem number and not at the reply, so a number left from
    // the meter before would pass for an answer.
    dev->clear();
    // No answer is no meter: "Не найден".
    co_await dev->request(cmd::identity, p.identity_ms);
    if (dev->id().modem == 0) {
        log(QStringLiteral("Не найден"));
        co_return disconnect_meter();
    }
    log_line(station_texts::meter_found(line(), dev->id().hw_version, dev->id().sw_version, dev->id().modem));
    co_return step_exit::to(step_mode);
}

step_task<step_exit> otc_sequence::choose_mode() {
    // The module watch wins when both watch modes are chosen. If the family does not support it,
    // the choice falls through: with the telesignal watch off, such a meter gets the full
    // inspection.
    if (choices.watch_module && family().has(meter_family::module_watch)) {
        co_return step_exit::to(step_module_watch);
    }
    if (choices.watch_telesignal) {
        co_return step_exit::to(step_telesignal_watch);
    }
    co_return step_exit::to(step_server_check);
}

step_task<step_exit> otc_sequence::server_check() {
    // The build of this station.
    log(QStringLiteral("Версия отк ПО: ") +
        QDateTime::fromSecsSinceEpoch(qint64(build_ts)).toString(QStringLiteral("yyyy.MM.dd hh:mm:ss")));
    // May it be inspected.
    QVariantMap answer;
    bool answered = false;
    // Without a server the answer stays empty, so the run ends below with the line that there is
    // no information on the modem.
    if (server) {
        const QVariantList ids{dev->id().modem};
        // Waited for: its verdict decides what the run does next.
        answer = co_await server->get_devices_check_action(ids, kStatusInspection, &answered);
    }
    TRACE_EXC << "check_action" << to_json(answer);
    if (server && !answered) {
        // Not a refusal: the server is not there, and no log copy will reach it either.
        copies->halt();
        log(server->last_failure_text());
        log(QString::fromUtf8(kServerLost));
        emit signal_server_refused();
        co_return step_exit::finish().with(run_end::server_failure(QString::fromUtf8(kServerLost)));
    }
    // The answer is keyed by the modem number in decimal text: for modem 12345 the key is "12345".
    // A missing key means the server does not know the meter, which is not the same as a false
    // value.
    const QString key = QString::number(dev->id().modem);
    if (!answer.contains(key)) {
        co_return failed(QStringLiteral("Нет информации по модему"));
    }
    // Only stored here; permission() acts on it after the preset.
    allowed = answer.value(key).toBool();
    // The preset comes before the permission: a forbidden meter still gets it.
    co_return step_exit::to(items.isEmpty() ? step_permission : step_preset);
}

step_task<otc_sequence::sent> otc_sequence::apply_preset() {
    log(QStringLiteral("Применение настроек <b><font color='red'>%1</font></b>").arg(preset.toHtmlEscaped()));
    // A copy: a new choice of preset while the items go out changes nothing of this run.
    const QVariantList list = items;
    for (const QVariant& v : list) {
        const QVariantMap item = v.toMap();
        TRACE_EXC << "preset item" << to_json(item);
        // An item without a request is passed over with no line in the log, and the rest still go
        // out.
        if (!item.contains(QStringLiteral("req_hex"))) {
            continue;
        }
        log(item.value(QStringLiteral("rem")).toString());
        const std::optional<QByteArray> reply =
            co_await ask(item.value(QStringLiteral("req_hex")).toString().toLatin1(), p.command_ms);
        if (!reply) {
            co_return sent::unanswered;
        }
        const QByteArray wanted = item.value(QStringLiteral("resp_hex")).toString().toLatin1();
        // The texts are compared byte for byte, so the case of the hexadecimal digits counts: "0a"
        // does not match "0A". The first difference ends the loop, and items sent before it stay
        // written in the meter.
        if (*reply != wanted) {
            TRACE_EXC << "preset reply differs" << *reply << wanted;
            log(QStringLiteral("Ошибка при установке настроек"));
            co_return sent::failed;
        }
    }
    co_return sent::done;
}

// The record is made only after every item was accepted. If it fails, the meter already holds the
// preset, and the caller learns this as not_recorded.
step_task<otc_sequence::sent> otc_sequence::apply_and_record_preset() {
    const sent applied = co_await apply_preset();
    if (applied != sent::done) {
        co_return applied;
    }
    const bool recorded = co_await record(kStatusPreset, preset);
    if (!recorded) {
        log(QString::fromUtf8(kRecordFailed));
        co_return sent::not_recorded;
    }
    co_return sent::done;
}

step_task<step_exit> otc_sequence::write_preset() {
    const sent written = co_await apply_and_record_preset();
    // Only a silent meter leads to the disconnect; a wrong reply or a missing record ends the run
    // without it.
    if (written == sent::unanswered) {
        co_return lost();
    }
    if (written == sent::done) {
        co_return step_exit::to(step_permission);
    }
    // The step has logged why.
    co_return step_exit::finish().with(written == sent::not_recorded
                                           ? run_end::server_failure(QString::fromUtf8(kRecordFailed))
                                           : run_end::fail(QStringLiteral("Ошибка при установке настроек")));
}

step_task<step_exit> otc_sequence::permission() {
    if (!allowed) {
        const QString base = server ? server->production_url() : QString();
        // The marker %2 occurs twice and a single arg() fills both, so modem 123 appears in the
        // link's address and as its text.
        co_return failed(QStringLiteral("ОТК запрещено, см <a href='%1/device?modem_id=%2'>%2</a>")
                             .arg(base)
                             .arg(dev->id().modem));
    }
    co_return step_exit::to(step_reboot);
}

step_task<step_exit> otc_sequence::reboot() {
    log(QStringLiteral("Перезагрузка счетчика, обратите внимание на индикатор поля"));
    // Sent without waiting for a reply, so the run moves on at once. The key's digits are appended
    // to the command: the key ABCD makes EF82ABCD.
    dev->tx_hex(QByteArray(cmd::reboot) + reboot_key);
    co_return step_exit::to(family().has(meter_family::terminal_cover_seal) ? step_seal : step_serial_dialog);
}

step_task<step_exit> otc_sequence::serial_dialog() {
    // The operator types the serial number while the next steps run.
    serial->open();
    co_return step_exit::to(step_relay_open);
}

step_task<step_exit> otc_sequence::outputs() {
    // The pulse-output layout of the family.
    const char* const pulse = family().takes_single_phase_pulse(dev->id().hw_rev)
                                  ? cmd::pulse_final_single_phase
                                  : cmd::pulse_final_three_phase;
    // Each setting counts as made only when the meter answered it.
    const std::optional<QByteArray> outputs_set = co_await ask(pulse, p.command_ms);
    if (!outputs_set) {
        co_return lost();
    }
    log(QStringLiteral("Импульсные выходы настроены"));
    const QString& version = dev->id().sw_version;
    const QString freq = choices.freq;
    // The frequency is written only for versions from the lower bound up to, but not including,
    // the upper one, and only when the operator chose a value.
    if (meter_version::at_least(version, meter_version::display_frequency_from) &&
        !meter_version::at_least(version, meter_version::display_frequency_until) && !freq.isEmpty()) {
        const sent freq_set = co_await write_freq(freq);
        // Any other outcome lets the run continue to the next setting.
        if (freq_set == sent::unanswered) {
            co_return lost();
        }
    }
    if (meter_version::at_least(version, meter_version::blinking_reset)) {
        const std::optional<QByteArray> reset = co_await ask(cmd::inspection::blinking_reset, p.command_ms);
        if (!reset) {
            co_return lost();
        }
        log(QStringLiteral("Мигающие события сброшены"));
    }
    co_return step_exit::to(step_module);
}

step_task<step_exit> otc_sequence::serial_number() {
    // The step waits for the operator's answer (0 when cancelled).
    const int answer = co_await serial->answer(scope());
    // A cancelled dialog gives 0, which can never match: identify() lets no meter with modem 0
    // through. It therefore ends as a mismatch like any wrong number.
    const uint32_t number = static_cast<uint32_t>(answer);
    TRACE_EXC << "serial number" << number;
    // Handed over before the comparison, so that a mismatch is kept among the measurements as
    // well.
    record_measures({measure::equal(QStringLiteral("serial number"), QString::number(number),
                                    QString::number(dev->id().modem))});
    if (number != dev->id().modem) {
        co_return failed(station_texts::serial_mismatch(dev->id().modem, number));
    }
    // The pass counts only once the server holds it (the number entered is the meter's).
    const bool ok = co_await record(kStatusInspection, QString());
    if (!ok) {
        co_return failed(QString::fromUtf8(kRecordFailed), run_end::server);
    }
    log(QStringLiteral("<b><font color='green' size=20>ОТК пройдено</font></b>"));
    // A set of modem numbers, so a meter that passes twice is counted once.
    passed.insert(dev->id().modem);
    emit signal_passed(passed_count());
    co_return disconnect_meter().with(run_end::pass(true));
}

step_task<step_exit> otc_sequence::tariffs() {
    if (items.isEmpty()) {
        log(QStringLiteral("Параметры настроек неактивны."));
        co_return step_exit::finish();
    }
    const sent written = co_await apply_and_record_preset();
    if (written == sent::unanswered) {
        // Only the line is logged, without the disconnect that lost() would add. The other
        // failures have been logged by the calls below, and every outcome ends the run without a
        // result of its own.
        log(device_calib::lost_text());
    }
    co_return step_exit::finish();
}
