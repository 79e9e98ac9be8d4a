#pragma once

#include <QByteArray>
#include <QMap>
#include <QVariantList>
#include <random>

#include "sim/meter/bench_family.h"
#include "sim/meter/bench_load.h"
#include "sim/meter/calib_table.h"
#include "sim/meter/comm_module.h"
#include "sim/meter/event_archive.h"
#include "sim/meter/meter_options.h"
#include "sim/meter/meter_quantity.h"

// One virtual meter: VUDODIV5 commands in (frame removed), replies out, and the state those
// commands act on. No I/O and no clock of its own: every call takes the time (milliseconds since
// 1970) so that tests can drive it.
class virtual_meter {
public:
    // load is the bench's true load; it must outlive the meter.
    virtual_meter(const meter_options& options, const bench_load* load);

    const meter_options& options() const { return options_; }
    const bench_family& family() const { return family_; }
    QString name() const { return options_.name; }
    quint32 modem() const { return options_.modem; }

    // The reply to one command; empty when the meter stays silent (no answer, restarting, a
    // command it does not know, or a command that has no reply).
    QByteArray handle(const QByteArray& command, qint64 now_ms);

    // A radio downlink: the payload is carried out as a command whose reply goes nowhere, and its
    // time and base station are kept. False when it did not reach the meter.
    bool deliver_downlink(const QByteArray& payload, quint32 station_id, qint64 now_ms);
    // The base stations that hear the meter, as the production server reports them.
    QVariantList base_station_records(qint64 now_ms) const;

    // Seal and magnet events (1/2 magnet start/end, 3/131 terminal cover open/closed, 4/132 case
    // open/closed) go into archive 4 and into telesignal word 0 (bits 0 cover, 1 case, 2 magnet).
    void trigger_event(quint8 code, qint64 now_ms);

    // The dialect it answers in now: its own, switched by the dialect faults.
    meter_dialect dialect() const;
    void set_dialect(const meter_dialect& d) { options_.dialect = d; }
    // The frame it sends unasked right after its last reply; empty for none.
    QByteArray unsolicited_frame() const;

    meter_faults& faults() { return options_.faults; }
    const meter_faults& faults() const { return options_.faults; }

    bool relay_closed() const { return relay_closed_; }
    // Current flows through this meter: its contacts pass it and the rest of the circuit is closed.
    bool current_flows() const;
    bool passes_current() const;
    void set_circuit_closed(bool closed) { circuit_closed_ = closed; }

    bool silent(qint64 now_ms) const;
    bool unlocked() const { return unlocked_; }
    QByteArray calibration_record() const { return calib_.record(); }
    const calib_table& calibration() const { return calib_; }
    quint32 telesignal(int word) const { return (word == 0 || word == 1) ? telesignal_[word] : 0; }
    void set_telesignal(int word, quint32 value) {
        if (word == 0 || word == 1) {
            telesignal_[word] = value;
        }
    }
    int module_state(qint64 now_ms) const;
    QByteArray setting(const QByteArray& prefix) const { return registers_.value(prefix); }
    quint32 last_downlink_time() const { return last_downlink_s_; }

    // The value the meter would report now, before rounding to the reply's units; -1 for a
    // quantity this family does not report. Noise, when the load has some, is drawn anew.
    double reading(meter_quantity q);
    bool reports(meter_quantity q) const;

private:
    QByteArray execute(const QByteArray& command, qint64 now_ms);
    QByteArray ef_command(const QByteArray& command, qint64 now_ms);
    QByteArray ed_command(const QByteArray& command);
    QByteArray identity_reply() const;
    QByteArray measurement_reply(qint64 now_ms);
    QByteArray correction(const QByteArray& command);
    QByteArray archive_pointer(const QByteArray& command, qint64 now_ms);
    QByteArray radio_status(qint64 now_ms) const;
    QByteArray reboot(const QByteArray& command, qint64 now_ms);
    QByteArray setting_register(const QByteArray& address, const QByteArray& value);
    bool locked() const;

    // Where a quantity's calibration lives: table channel and coefficient; false when nowhere.
    bool calibration_of(meter_quantity q, int* channel, calib_table::coefficient* c) const;
    bool calibration_of_code(int obis_c, int* channel, calib_table::coefficient* c) const;
    double true_value(meter_quantity q) const;

    meter_options options_;
    bench_family family_;
    const bench_load* load_;
    calib_table calib_;
    comm_module module_;
    event_archive archive_;
    QMap<QByteArray, QByteArray> registers_;
    std::mt19937 rng_;

    bool relay_closed_ = true;
    bool circuit_closed_ = true;
    bool unlocked_ = false;
    bool dead_ = false;    // silent for good after a reboot
    qint64 up_at_ms_ = 0;  // restarting until then
    quint8 frame_index_ = 1;
    quint64 replies_ = 0;
    int archive_polls_ = 0;  // "EF0F04" reads since power-up or reboot
    quint32 telesignal_[2] = {0, 0};

    QByteArray radio_payload_;  // data of the last "EF41" write, by radio or by wire
    quint32 last_downlink_s_ = 0;
    quint32 last_downlink_station_ = 0;
    quint32 downlinks_ = 0;
};
