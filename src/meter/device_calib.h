#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <cstdint>

#include "meter/measure_set.h"
#include "meter/radio_status_record.h"

// One meter on one serial port: sends VUDODIV5 commands given as hexadecimal text, waits for replies
// in nested event loops and keeps what the replies report. It never touches the port itself.
class device_calib : public QObject {
    Q_OBJECT

public:
    explicit device_calib(QObject* parent = nullptr);

    // Raw bytes of the last reply.
    QByteArray rx_buf;
    // Hexadecimal text of the last command sent.
    QByteArray tx_last;
    // Decoded form of the last reply that gave one ("payload", "header", "data", "error", ...).
    QVariantMap parsed;
    // Channel table of the last "EF09" reply: "<channel>" -> {"i", "v", "w", "var"}.
    QVariantMap calib_table;
    // The last "EF09" reply as upper-case hexadecimal text.
    QByteArray calib_record;
    // Number of the meter's communication module; 0 while unknown.
    uint32_t modem = 0;
    // Set by clear(); the calibration panel reads and resets it.
    bool identity_pending = true;
    // "1.3.4.0" / "0.0.5.11"; null until the identity reply.
    QString hw_version;
    QString sw_version;
    // From the hardware version text: 1.3.4.0 gives 0x13 and 0x40.
    int hw_code = 0;
    int hw_rev = 0;
    // Set by the calibration panel.
    bool is_reference = false;
    bool is_ready = false;
    // Set when a reply wait could not run because the application is quitting; never cleared.
    bool exchange_failed = false;
    // Frame indices already added into the measurement set.
    QList<int> frames_counted;
    // Sums, after use_count_d() averages, of the instantaneous values.
    measure_set d;

    // Sends a command, does not wait.
    void tx_hex(QByteArray hex);
    // Sends and waits up to timeout ms for a reply, three attempts with a one-second pause between
    // them; the reply as upper-case hexadecimal text, empty when none came.
    QByteArray tx_rx_hex(QByteArray hex, unsigned int timeout);
    // One attempt of tx_rx_hex.
    QByteArray tx_rx_hex___(QByteArray hex, unsigned int timeout);

    // Decodes one reply and takes in what it reports.
    QVariantMap parse(QByteArray reply);

    // Forgets the meter (a new one may be on the port).
    void clear();
    // Empties the measurement set.
    void clear_d();
    // Turns the sums of the measurement set into averages over the counted frames.
    void use_count_d();
    // 0.0.5.11 gives 5.11; 0 unless the text has four parts.
    float getSoftwareVersionFloat();

signals:
    void signal_vudodiv5_from_device(QByteArray arr);
    void signal_vudodiv5_to_device(QByteArray arr);

public slots:
    void slot_vudodiv5_from_device(QByteArray arr);

private:
    // Sends once and waits; false when the wait could not run (application quitting).
    bool attempt(const QByteArray& hex, unsigned int timeout, QByteArray& reply);
    // Runs a nested event loop until a reply arrives or ms have passed. False, with the
    // exchange-failure flag set, when the application is quitting.
    bool wait_reply(int ms);
};
