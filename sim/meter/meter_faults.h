#pragma once

#include <QString>
#include <QStringList>

// Named fault modes of a virtual meter; bench files, the command line and tests pick them by name.
enum class meter_fault {
    no_answer,            // never replies
    silent_after_reboot,  // replies until the first reboot, never after it
    relay_stuck,          // relay commands do not move the contacts
    current_relay_open,   // the relay reports open but the load current still flows
    wrong_setting_reply,  // setting writes are not stored; the reply carries the old value
    line_noise,           // noise bytes (never a flag) around every reply frame
    corrupted_frames,     // every n-th reply frame has a damaged byte (its FCS fails)
    module_stuck,         // the communication module never finishes its configuration
    no_downlink,          // radio downlinks never reach the meter
    no_uplink,            // no base station hears the meter
    no_current,           // the relay reports closed but its contacts pass no current
    module_silent,        // the meter stops answering the module type and state reads
    // Dialect switches (meter_dialect): while on, they override the meter's own dialect.
    ack_short,             // writes are acknowledged with the command's first two bytes and 00
    ack_status,            // the same with the dialect's nonzero status byte
    unawaited_silent,      // the relay switch and the correction get no reply
    unsolicited_identity,  // the identity reply is sent unasked now and then
};

class meter_faults {
public:
    static bool from_name(const QString& name, meter_fault* out);
    static QString name(meter_fault fault);
    static QStringList names();

    bool has(meter_fault fault) const { return (bits_ & bit(fault)) != 0; }
    void set(meter_fault fault, bool on) { bits_ = on ? (bits_ | bit(fault)) : (bits_ & ~bit(fault)); }
    bool any() const { return bits_ != 0; }

private:
    static unsigned bit(meter_fault fault) { return 1u << static_cast<unsigned>(fault); }

    unsigned bits_ = 0;
};
