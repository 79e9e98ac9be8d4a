// Step 3 of the calibration sequence: the reference meter's stored calibration must be the record the
// server keeps for it; a differing one is rewritten and the search starts over.

#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/meter_session.h"

calib_next calib_sequence::step_check_reference() {
    const QPointer<meter_session> session = current_session;
    device_calib* etalon = get_etalon();
    if (!etalon) {
        return calib_next::to(calib_step::search);
    }
    log(get_other(), QStringLiteral("Загрузка калибровок эталона"));
    const QByteArray record = read_record(etalon, session);
    if (ended(session)) {
        return calib_next::session_ended();
    }
    if (record.isEmpty()) {
        return calib_next::to(calib_step::stop);
    }
    const QByteArray stored = etalon_list.value(QString::number(etalon->modem)).toString().toLatin1();
    if (stored.toUpper() == record.toUpper()) {
        log(get_other(), QStringLiteral("Калибровки эталона в норме"));
        return calib_next::to(calib_step::initial_calibration);
    }
    // The stored text is itself the command that writes the record.
    etalon->tx_rx_hex(stored, p.command_ms);
    if (ended(session)) {
        return calib_next::session_ended();
    }
    return calib_next::to(calib_step::search);
}

QByteArray calib_sequence::read_record(device_calib* dev, const QPointer<meter_session>& session) {
    QByteArray reply;
    for (int i = 0; i < p.calib_reads && reply.isEmpty() && !ended(session); ++i) {
        reply = dev->tx_rx_hex(meter_commands::calib_read, p.command_ms);
    }
    return reply;
}

bool calib_sequence::write_record(device_calib* dev, const QByteArray& record, unsigned timeout_ms,
                                  const QPointer<meter_session>& session) {
    dev->tx_rx_hex(record, timeout_ms);
    return !ended(session) && session->pause(p.record_settle_ms);
}
