// Steps 0 (stop) and 1 (search) of the calibration sequence.

#include <QTimer>

#include "calibration/calib_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_session.h"

// Ends every calibration, good or bad: the session ends, so every wait still running returns and its
// step goes no further; the meters are forgotten and the ports close.
calib_next calib_sequence::step_stop() {
    end_session();
    release_serial_dialog();
    log(nullptr, QString::fromUtf8(stop_text));
    timer_connect->stop();
    dev_1->clear();
    dev_2->clear();
    return calib_next::ports_closed();
}

// Probes the meters that have not identified themselves, now and every probe interval; the
// preparation of each identified meter (from_device) requests step 2 when the pair is ready.
calib_next calib_sequence::step_search() {
    if (station == 0) {
        return calib_next::quit_with(QStringLiteral("Необходимо указать номер базовой станции"));
    }
    // A search after a stop without a new connection starts a session of its own.
    if (ended(current_session)) {
        begin_session();
    }
    release_serial_dialog();
    log(nullptr, QStringLiteral("Поиск устройств начат"));
    failed_checks = 0;
    timer_connect->start(p.probe_interval_ms);
    slot_timer_connect();
    TRACE_EXC << "start search";
    return calib_next::stays();
}
