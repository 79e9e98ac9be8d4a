/*
 * Runs the station's calibration as a chain of coroutine steps, which step_runner starts one after
 * another through body(). start(), cancel() and go_to() replace the current run; called from
 * inside a step, they put themselves on the event loop first, because stopping a run destroys the
 * frame that would still be executing. Both meter objects get the scope of the current run as each
 * step begins. A search is started in two stages, guarded by a ticket number, and the reason for a
 * stop is kept in stop_end until cancel() hands it over. The rest are helpers for the steps: the
 * list of reference meters, log lines and the exits that carry a failure.
 */
#include "calibration/calib_sequence.h"

#include <QDateTime>
#include <QMetaObject>

#include "async/real_clock.h"
#include "async/root_tasks.h"
#include "async/run_scope.h"
#include "async/step_runner.h"
#include "async/wait_for_event.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_family.h"
#include "server/web_nam.h"

const char* const calib_sequence::stop_text =
    "_____!!!_____ <b><font color='red' size=20>Стоп</font></b> _____!!!_____";

namespace {

// What the runner gets for a step of a run that was stopped before it: it waits on the ended scope,
// which starts no wait, until the runner lets the run go.
step_task<step_exit> stopped_before(run_scope* scope) {
    co_await wait_for_event(scope, -1);
    co_return step_exit::finish();
}

}  // namespace

calib_sequence::calib_sequence(web_nam* server_, QObject* parent)
    : calib_sequence(server_, nullptr, nullptr, parent) {}

calib_sequence::calib_sequence(web_nam* server_, device_calib* meter_1, device_calib* meter_2,
                               QObject* parent)
    : QObject(parent), server(server_), reboot_key(meter_commands::default_reboot_key) {
    // Qt needs the type registered to carry it as an argument through queued connections.
    qRegisterMetaType<station_log_line>();
    driver = new step_runner(calib_step_table(), this);
    etalon_fetch = new root_tasks(this);
    serial = new serial_number_request(this);
    // Meters that are passed in are used as they are; those created here become children of this
    // object.
    dev_1 = meter_1 ? meter_1 : new device_calib(this);
    dev_2 = meter_2 ? meter_2 : new device_calib(this);
    // A step that begins is the current one, and the meters belong to its run from now on.
    connect(driver, &step_runner::signal_step_started, this, [this](int step) {
        // Another receiver of the signal may have stopped the run already; the current step then
        // stays as it was.
        if (!driver->is_running()) {
            return;
        }
        calst_current = step;
        TRACE_EXC << "to_state" << step;
        dev_1->set_scope(driver->scope());
        dev_2->set_scope(driver->scope());
    });
    // Hands the default attempts and pauses to the meters, so both must exist by now.
    set_params(p);
    unlock_key = meter_commands::default_unlock_key;
}

calib_sequence::~calib_sequence() {
    // The frames of the steps wait on the meter objects and on the members: they go first.
    delete driver;
    driver = nullptr;
    // A fetch still under way writes to etalon_list and emits a signal of this object, so it has
    // to end here too.
    etalon_fetch->clear();
}

void calib_sequence::set_params(const calib_params& params) {
    p = params;
    for (device_calib* dev : {dev_1, dev_2}) {
        dev->set_attempts(p.meter_attempts);
        dev->set_retry_pause_ms(p.meter_retry_pause_ms);
    }
}

void calib_sequence::load_etalons() {
    if (!server) {
        etalon_list.clear();
        TRACE_EXC << "etalons count" << etalon_list.size();
        return;
    }
    // Drops a fetch still under way, so that an older reply can't overwrite a newer list.
    etalon_fetch->clear();
    // Set before the start, because the fetch clears it: the other way round, a fetch that
    // finished at once would leave the flag set and etalons_ready() waiting.
    etalons_loading = true;
    etalon_fetch->start(fetch_etalons());
}

void calib_sequence::set_etalons(const QVariantMap& list) {
    etalon_fetch->clear();
    etalon_list = list;
    // The signal is sent only if a load was under way: it wakes the steps waiting in
    // etalons_ready(), whose fetch has just been dropped.
    if (std::exchange(etalons_loading, false)) {
        emit signal_etalons_loaded();
    }
}

step_task<void> calib_sequence::fetch_etalons() {
    etalon_list = co_await server->get_etalons();
    TRACE_EXC << "etalons count" << etalon_list.size();
    // Cleared before the signal, so that receivers already find the loading finished.
    etalons_loading = false;
    emit signal_etalons_loaded();
}

step_task<void> calib_sequence::etalons_ready() {
    if (etalons_loading) {
        // There is no time-out, so only the signal lets the step go on and the result needs no
        // check. With context as the receiver, the connection ends with the wait.
        co_await wait_for_event(scope(), -1, [this](QObject* context, const wait_for_event::wake_fn& wake) {
            connect(this, &calib_sequence::signal_etalons_loaded, context, wake);
        });
    }
}

device_calib* calib_sequence::get_etalon() const {
    // dev_1 wins if both are marked as reference; null if neither is. get_other() mirrors this and
    // gives null if both are references.
    if (dev_1->is_reference) {
        return dev_1;
    }
    return dev_2->is_reference ? dev_2 : nullptr;
}

device_calib* calib_sequence::get_other() const {
    if (!dev_1->is_reference) {
        return dev_1;
    }
    return !dev_2->is_reference ? dev_2 : nullptr;
}

run_scope* calib_sequence::scope() const {
    return driver->scope();
}

void calib_sequence::setStationId(uint id) {
    station = id;
}

bool calib_sequence::inside_step() const {
    // starting covers code that runs within driver->start(), resuming() covers code that runs
    // after a wait.
    return starting > 0 || wait_for_event::resuming();
}

void calib_sequence::start() {
    if (inside_step()) {
        QMetaObject::invokeMethod(this, &calib_sequence::start, Qt::QueuedConnection);
        return;
    }
    // Has to be read before the stop below, after which the driver no longer counts as running.
    const bool searching = driver->is_running() && calst_current == int(calib_step::search);
    stop_end = run_end::cancel();
    driver->stop();
    dev_1->clear();
    dev_2->clear();
    // With two calls in a row, the first queued function holds ticket 1 while search_ticket is
    // already 2. It returns, and only the second starts a search.
    const int ticket = ++search_ticket;
    search_pending = true;
    QMetaObject::invokeMethod(
        this,
        [this, ticket, searching] {
            if (ticket != search_ticket) {
                return;
            }
            search_pending = false;
            if (searching) {
                // Meters that answer the probes from now on are found as in the search before.
                search_resumes = true;
                // go_to() ignores a step equal to calst_current, which would swallow the restart
                // of a search, so the run is started directly.
                start_run(calib_step::search);
            } else {
                go_to(int(calib_step::search));
            }
        },
        Qt::QueuedConnection);
}

void calib_sequence::cancel() {
    if (inside_step()) {
        QMetaObject::invokeMethod(this, &calib_sequence::cancel, Qt::QueuedConnection);
        return;
    }
    // Clearing the flag and raising the ticket revokes a search that start() has queued but that
    // has not begun.
    const bool pending = std::exchange(search_pending, false);
    ++search_ticket;
    // Takes the reason port_lost() may have left and resets it, so that it is used for one stop
    // only.
    const run_end why = std::exchange(stop_end, run_end::cancel());
    // Already stopped, with no search to revoke. If one was pending, the stop step runs again.
    if (calst_current == int(calib_step::stop) && !pending) {
        return;
    }
    driver->stop(why);
    start_run(calib_step::stop);
}

void calib_sequence::go_to(int step) {
    if (inside_step()) {
        QMetaObject::invokeMethod(
            this, [this, step] { go_to(step); }, Qt::QueuedConnection);
        return;
    }
    if (step == calst_current) {
        return;
    }
    start_run(calib_step(step));
}

void calib_sequence::start_run(calib_step first) {
    // A counter rather than a flag, so that nested starts leave it above 0 until the outermost
    // returns.
    ++starting;
    driver->start(int(first), [this](int step) { return body(step); });
    --starting;
}

step_task<step_exit> calib_sequence::body(int step) {
    // The run was stopped between two steps (from a signal of the runner): the next one does not run.
    if (!driver->is_running()) {
        return stopped_before(scope());
    }
    return gate.enter ? gated(step) : step_body(step);
}

step_task<step_exit> calib_sequence::gated(int step) {
    // Given up however the step ends: by its end, or destroyed by a stop while it waits or runs.
    struct release {
        const step_gate* gate;
        int step;
        ~release() {
            if (gate->leave) {
                gate->leave(step);
            }
        }
    } const held{&gate, step};
    // held is built before this wait, so leave is called even for a step that is destroyed while
    // still waiting to enter. The body is created only once the gate has let the step in.
    co_await gate.enter(step, scope());
    co_return co_await step_body(step);
}

step_task<step_exit> calib_sequence::step_body(int step) {
    switch (calib_step(step)) {
        case calib_step::stop:
            return step_stop();
        case calib_step::search:
            return step_search();
        // --- Calibration steps 2 to 6 ---
        case calib_step::start:
            return step_start();
        case calib_step::check_reference:
            return step_check_reference();
        case calib_step::initial_calibration:
            return step_initial();
        case calib_step::measure:
            return step_measure();
        case calib_step::analyse:
            return step_analyse();
        // ---- Relay test, radio check, module test and final settings ----
        case calib_step::relay_test:
            return step_relay_test();
        case calib_step::radio_check:
            return step_radio_check();
        case calib_step::module_test:
            return step_module_test();
        case calib_step::finish:
            return step_finish();
    }
    // A number without a step gets one that just waits, with no event and no time-out, until the
    // run is ended.
    return stopped_before(scope());
}

step_exit calib_sequence::quit(const QString& message) {
    // The scope is ended before the signal, so that receivers meet a run that starts no more
    // waits. There may be no scope at all.
    if (run_scope* run = scope()) {
        run->end();
    }
    emit signal_quit(message);
    return step_exit::finish().with(run_end::server_failure(message));
}

QString calib_sequence::reason_of(const QString& markup) {
    // simplified() trims the ends and folds runs of white space into single spaces, which leaves a
    // plain one-line reason.
    return station_log_line::without_markup(markup).simplified();
}

step_exit calib_sequence::failed(device_calib* dev, const QString& markup, calib_step next) {
    log(dev, markup);
    return to(next).with(run_end::fail(reason_of(markup)));
}

// Unlike failed(), the line is marked view-only and the next step is fixed to stop.
step_exit calib_sequence::failed_in_view(device_calib* dev, const QString& markup) {
    log(line_for(dev).markup(markup).view_only());
    return to(calib_step::stop).with(run_end::fail(reason_of(markup)));
}

step_exit calib_sequence::meter_gone() {
    // Goes back to the search with an empty reason and logs nothing here.
    return to(calib_step::search).with(run_end::fail(QString()));
}

qint64 calib_sequence::now_ms() const {
    run_scope* run = scope();
    // During a run the time comes from the run's own clock, so that measured durations agree with
    // its waits; otherwise from the real clock.
    return (run ? run->clock() : real_clock::instance())->now_ms();
}

bool calib_sequence::self_calibrated(const device_calib* dev) {
    return meter_family::of(dev->id().hw_code).self_calibrated();
}

station_log_line calib_sequence::line_for(const device_calib* dev) const {
    // Without a meter the line carries modem number 0. The time stamp is system time in seconds,
    // not the run's clock.
    return station_log_line(dev ? dev->id().modem : 0u, QDateTime::currentSecsSinceEpoch());
}

void calib_sequence::log(const device_calib* dev, const QString& markup) {
    log(line_for(dev).markup(markup));
}

void calib_sequence::log(const station_log_line& line) {
    emit signal_log(line);
}

// Returns false only if the meter is lost at one of the two commands. m is taken by value, so the
// coroutine has its own copy across the waits.
step_task<bool> calib_sequence::set_module(device_calib* dev, module_settings m) {
    const meter_reply mode =
        co_await dev->require(meter_commands::module_mode(m.sim, m.ant, m.auth), p.command_ms);
    if (mode.lost) {
        co_return false;
    }
    const QByteArray settings = meter_commands::module_settings(m.type, m.apn, m.login, m.pass);
    // Empty settings mean that there is nothing to send: this counts as success, without the log
    // line below.
    if (settings.isEmpty()) {
        co_return true;
    }
    const meter_reply taken = co_await dev->require(settings, p.command_ms);
    if (taken.lost) {
        co_return false;
    }
    log(line_for(dev)
            .markup(
                QStringLiteral("Настройки модуля <b><font color='red'>%1 применены</font></b>").arg(m.type))
            .view_only());
    co_return true;
}

// --- Calibration steps 2 to 6 ---

void calib_sequence::release_serial_dialog() {
    serial->release();
}

void calib_sequence::abort() {
    // Ends the run without starting the stop step, unlike cancel().
    driver->stop();
}

void calib_sequence::port_lost(const QString& port_name) {
    log(line_for(nullptr)
            .markup(QStringLiteral("<b><font color='red'>Потеряна связь с портом "))
            .meter_text(port_name)
            .markup(QStringLiteral("</font></b>")));
    // Only notes the reason and stops nothing itself: the next cancel() passes it to the driver,
    // while start() discards it.
    if (driver->is_running()) {
        const device_calib* dev = get_other();
        stop_end = run_end::lost_meter(dev ? dev->id().modem : 0u, device_calib::lost_text());
    }
}

void calib_sequence::port_not_opened(int port, const QString& port_name, const QString& reason) {
    TRACE_EXC << "port" << port << "not opened" << reason;
    station_log_line line = line_for(nullptr)
                                .markup(QStringLiteral("<b><font color='red'>Не удалось открыть порт "))
                                .meter_text(port_name);
    // The reason is optional; without one, the line ends after the port name.
    if (!reason.isEmpty()) {
        line.markup(QStringLiteral(": ")).meter_text(reason);
    }
    log(line.markup(QStringLiteral("</font></b>")).view_only());
}

// ---- Relay test, radio check, module test and final settings ----

step_task<int> calib_sequence::confirmed_serial_number() {
    const int number = co_await serial->answer(scope());
    co_return number;
}
