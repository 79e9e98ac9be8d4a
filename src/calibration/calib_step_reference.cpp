// Step 3 of the calibration sequence: the reference meter's stored calibration must be the record the
// server keeps for it; a differing one is rewritten and the search starts over.

#include "async/wait_for_event.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

step_task<step_exit> calib_sequence::step_check_reference() {
    device_calib* etalon = get_etalon();
    if (!etalon) {
        co_return to(calib_step::search);
    }
    log(get_other(), QStringLiteral("Загрузка калибровок эталона"));
    const QByteArray record = co_await read_record(etalon);
    if (record.isEmpty()) {
        co_return to(calib_step::stop);
    }
    const QByteArray stored = etalon_list.value(QString::number(etalon->modem)).toString().toLatin1();
    if (stored.toUpper() == record.toUpper()) {
        log(get_other(), QStringLiteral("Калибровки эталона в норме"));
        co_return to(calib_step::initial_calibration);
    }
    // The stored text is itself the command that writes the record.
    co_await etalon->request(stored, p.command_ms);
    co_return to(calib_step::search);
}

step_task<QByteArray> calib_sequence::read_record(device_calib* dev) {
    QByteArray reply;
    for (int i = 0; i < p.calib_reads && reply.isEmpty(); ++i) {
        reply = co_await dev->request(meter_commands::calib_read, p.command_ms);
    }
    co_return reply;
}

step_task<void> calib_sequence::write_record(device_calib* dev, QByteArray record, unsigned timeout_ms) {
    co_await dev->request(record, timeout_ms);
    co_await pause_for(scope(), p.record_settle_ms);
}
