// Step 3 of the calibration sequence: the reference meter's stored calibration must be the record the
// server keeps for it; a differing one is rewritten and the search starts over.

#include "async/wait_for_event.h"
#include "calibration/calib_sequence.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

step_task<step_exit> calib_sequence::step_check_reference() {
    device_calib* etalon = get_etalon();
    if (!etalon) {
        co_return meter_gone();
    }
    log(get_other(), QStringLiteral("Загрузка калибровок эталона"));
    const typed_reply<calib_reply> read = co_await read_record(etalon);
    if (read.lost) {
        co_return reference_lost(etalon);
    }
    const QByteArray record = read.value ? read.value->hex : QByteArray();
    const QByteArray stored = etalon_list.value(QString::number(etalon->id().modem)).toString().toLatin1();
    if (stored.toUpper() == record.toUpper()) {
        log(get_other(), QStringLiteral("Калибровки эталона в норме"));
        co_return to(calib_step::initial_calibration);
    }
    // The stored text is itself the command that writes the record.
    const meter_reply written = co_await etalon->require(stored, p.command_ms);
    if (written.lost) {
        co_return reference_lost(etalon);
    }
    // The search starts over with the record rewritten: this run of the meter has ended.
    co_return to(calib_step::search).with(run_end::fail(QString()));
}

step_task<typed_reply<calib_reply>> calib_sequence::read_record(device_calib* dev) {
    // The meter object takes no other reply for the record's, so the first answer is it; the tries are
    // the meter object's attempts: a meter that answers none of them is gone.
    typed_reply<calib_reply> read = co_await dev->read_calib_record(p.command_ms);
    co_return read;
}

step_task<void> calib_sequence::write_record(device_calib* dev, QByteArray record, unsigned timeout_ms) {
    // Its time-out is shorter than a slow meter's answer, so an unanswered write proves nothing; a meter
    // that is gone is lost at the measuring that follows.
    co_await dev->request(record, timeout_ms);
    co_await pause_for(scope(), p.record_settle_ms);
}
