#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

class meter_faults;

// Where meter models differ in how they answer: how a write is acknowledged, whether the commands the
// stations send without a wait are answered, and a frame sent unasked now and then. A plain value of
// one meter, read from its "dialect" object in a bench file; the fault names ack_short, ack_status,
// unawaited_silent and unsolicited_identity switch it during a run.
struct meter_dialect {
    enum class ack {
        echo,        // the register (or command) and the value now stored
        short_form,  // the command's first two bytes and 00
        status,      // the command's first two bytes and a nonzero status byte
    };

    ack write_ack = ack::echo;
    quint8 status = 0x01;  // the status byte of ack::status
    // False: the relay switch (ED4060030A03 and a value) and the correction (EF1F) get no reply.
    bool answers_unawaited = true;
    // Sent unasked after every unsolicited_every-th reply; "identity" in a bench file: the meter's own
    // identity reply. Empty: never.
    QByteArray unsolicited;
    bool unsolicited_identity = false;
    int unsolicited_every = 4;

    static QString ack_name(ack a);
    static bool ack_from_name(const QString& name, ack* out);

    // The "dialect" object of a bench meter; false with the place and reason.
    static bool read(const QJsonValue& v, meter_dialect* out, const QString& where, QString* error);

    // This dialect with the faults that switch it applied.
    meter_dialect with(const meter_faults& faults) const;

    // True for a command that stores a value: an ED register with a value, a record, settings or a
    // register value after EF and the command byte.
    static bool is_write(const QByteArray& command);
    // True for the commands the stations send without a wait and that a meter answers only in a
    // dialect that answers them.
    static bool is_sent_unawaited(const QByteArray& command);
    // The reply of this dialect to `command`, given what an echoing meter answers (`echo`).
    QByteArray reply(const QByteArray& command, const QByteArray& echo) const;
};
