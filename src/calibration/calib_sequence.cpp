#include "async/await_blocking.h"
#include "calibration/calib_sequence.h"

#include <QDateTime>
#include <QTimer>

#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"
#include "server/web_nam.h"

const char* const calib_sequence::stop_text =
    "_____!!!_____ <b><font color='red' size=20>Стоп</font></b> _____!!!_____";

calib_sequence::calib_sequence(web_nam* server_, QObject* parent)
    : QObject(parent), server(server_), reboot_key(meter_commands::default_reboot_key) {
    qRegisterMetaType<station_log_line>();
    dev_1 = new device_calib(this);
    dev_2 = new device_calib(this);
    connect(dev_1, &device_calib::signal_vudodiv5_from_device, this,
            [this](QByteArray arr) { from_device(1, arr); });
    connect(dev_2, &device_calib::signal_vudodiv5_from_device, this,
            [this](QByteArray arr) { from_device(2, arr); });
    timer_connect = new QTimer(this);
    connect(timer_connect, &QTimer::timeout, this, &calib_sequence::slot_timer_connect, Qt::QueuedConnection);
    connect(this, &calib_sequence::signal_to_state, this, &calib_sequence::slot_to_state,
            Qt::QueuedConnection);
    set_params(p);
    unlock_key = meter_commands::default_unlock_key;
}

void calib_sequence::set_params(const calib_params& params) {
    p = params;
    for (device_calib* dev : {dev_1, dev_2}) {
        dev->set_attempts(p.meter_attempts);
        dev->set_retry_pause_ms(p.meter_retry_pause_ms);
    }
}

void calib_sequence::load_etalons() {
    etalon_list = server ? await_blocking(server->get_etalons()) : QVariantMap();
    TRACE_EXC << "etalons count" << etalon_list.size();
}

device_calib* calib_sequence::get_etalon() const {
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

void calib_sequence::setStationId(uint id) {
    station = id;
}

void calib_sequence::slot_connect() {
    begin_session();
    dev_1->clear();
    dev_2->clear();
    emit signal_to_state(int(calib_step::search));
}

void calib_sequence::slot_disconnect() {
    emit signal_to_state(int(calib_step::stop));
}

void calib_sequence::slot_timer_connect() {
    TRACE_EXC << "slot_timer_connect";
    if (calst_current != int(calib_step::search)) {
        return;
    }
    for (device_calib* dev : {dev_1, dev_2}) {
        if (dev->modem == 0) {
            dev->tx_hex(meter_commands::identity);
        }
    }
}

void calib_sequence::slot_to_state(int calst) {
    if (calst == calst_current) {
        return;
    }
    calst_current = calst;
    TRACE_EXC << "to_state" << calst;
    switch (calst) {
        case int(calib_step::stop):
            follow(step_stop());
            break;
        case int(calib_step::search):
            follow(step_search());
            break;
        // --- Calibration steps 2 to 6 ---
        case int(calib_step::start):
            follow(step_start());
            break;
        case int(calib_step::check_reference):
            follow(step_check_reference());
            break;
        case int(calib_step::initial_calibration):
            follow(step_initial());
            break;
        case int(calib_step::measure):
            follow(step_measure());
            break;
        case int(calib_step::analyse):
            follow(step_analyse());
            break;
        // ---- Relay test, radio check, module test and final settings ----
        case int(calib_step::relay_test):
            follow(step_relay_test());
            break;
        case int(calib_step::radio_check):
            follow(step_radio_check());
            break;
        case int(calib_step::module_test):
            follow(step_module_test());
            break;
        case int(calib_step::finish):
            follow(step_finish());
            break;
        default:
            // Numbers outside the step table are only recorded.
            break;
    }
}

void calib_sequence::follow(const calib_next& next) {
    switch (next.what) {
        case calib_next::go:
            emit signal_to_state(int(next.step));
            break;
        case calib_next::disconnect:
            emit signal_disconnect();
            break;
        case calib_next::quit:
            emit signal_quit(next.message);
            break;
        case calib_next::stay:
        case calib_next::abandoned:
            break;
    }
}

void calib_sequence::begin_session() {
    end_session();
    current_session = new meter_session(this);
    dev_1->set_session(current_session);
    dev_2->set_session(current_session);
}

void calib_sequence::end_session() {
    if (current_session) {
        current_session->end();
        // Waits that still hold it find it ended (or gone) when they return.
        current_session->deleteLater();
    }
}

bool calib_sequence::ended(const QPointer<meter_session>& session) {
    return !session || session->is_ended();
}

station_log_line calib_sequence::line_for(const device_calib* dev) const {
    return station_log_line(dev ? dev->modem : 0u, QDateTime::currentSecsSinceEpoch());
}

void calib_sequence::log(const device_calib* dev, const QString& markup) {
    log(line_for(dev).markup(markup));
}

void calib_sequence::log(const station_log_line& line) {
    emit signal_log(line);
}

bool calib_sequence::set_module(device_calib* dev, const module_settings& m) {
    const QPointer<meter_session> session = dev->session();
    const bool bound = session != nullptr;
    const auto over = [&] { return bound && ended(session); };
    dev->tx_rx_hex(meter_commands::module_mode(m.sim, m.ant, m.auth), p.command_ms);
    const QByteArray settings = meter_commands::module_settings(m.type, m.apn, m.login, m.pass);
    if (over()) {
        return false;
    }
    if (settings.isEmpty()) {
        return true;
    }
    dev->tx_rx_hex(settings, p.command_ms);
    if (over()) {
        return false;
    }
    log(line_for(dev)
            .markup(
                QStringLiteral("Настройки модуля <b><font color='red'>%1 применены</font></b>").arg(m.type))
            .view_only());
    return true;
}

// --- Calibration steps 2 to 6 ---

void calib_sequence::set_module_source(std::function<module_settings()> get, std::function<void()> store) {
    module_source = std::move(get);
    module_store = std::move(store);
}

void calib_sequence::release_serial_dialog() {
    if (serial_open) {
        serial_open = false;
        emit signal_serial_dialog_release();
    }
}
