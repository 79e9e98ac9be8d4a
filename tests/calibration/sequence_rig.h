#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

#include "calibration/calib_params.h"
#include "calibration/calib_sequence.h"
#include "logging/station_log_line.h"
#include "meter/device_calib.h"
#include "sequence_drive.h"

// What the tests of the calibration sequence without a window share: scripted meters behind the
// meter objects, short parameters, and the sequence with what it reports collected.
namespace station_test {

// Identities (EE 00, hardware, revision, software, modem number big-endian).
inline const QByteArray kIdentity77 = QByteArray::fromHex("EE00134000670000004D");  // unknown to the server
inline const QByteArray kIdentity1000002 = QByteArray::fromHex("EE0036400067000F4242");  // 3.6.4.0, allowed

// A meter behind one meter object: records every command and answers, after a short delay as the
// queued port connection would, whatever the script says (empty: no answer).
struct script_meter {
    script_meter(device_calib* dev, std::function<QByteArray(const QByteArray& hex)> script_)
        : script(std::move(script_)) {
        QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, dev, [this, dev](QByteArray cmd) {
            const QByteArray hex = cmd.toHex().toUpper();
            sent << hex;
            const QByteArray reply = script ? script(hex) : QByteArray();
            if (!reply.isEmpty()) {
                QTimer::singleShot(5, dev, [dev, reply] { dev->slot_vudodiv5_from_device(reply); });
            }
        });
    }
    std::function<QByteArray(const QByteArray& hex)> script;
    QByteArrayList sent;
};

// Echoes every command but the identity request, which gets `identity`.
inline QByteArray echo_with_identity(const QByteArray& hex, const QByteArray& identity) {
    return hex == "EF06" ? identity : QByteArray::fromHex(hex);
}

inline calib_params short_params() {
    calib_params p;
    p.probe_interval_ms = 200;
    p.mode_read_ms = 100;
    p.command_ms = 300;
    p.relay_ms = 300;
    p.meter_retry_pause_ms = 50;
    return p;
}

// The sequence on its own, with what it reports collected.
struct rig {
    explicit rig(web_nam* server) : seq(server) {
        QObject::connect(&seq, &calib_sequence::signal_log, &seq,
                         [this](const station_log_line& l) { lines << l; });
    }
    // "<modem> <plain text>" of every line reported.
    QStringList texts() const {
        QStringList out;
        for (const station_log_line& l : lines) {
            out << QStringLiteral("%1 %2").arg(l.modem()).arg(l.server_text());
        }
        return out;
    }
    calib_sequence seq;
    QList<station_log_line> lines;
};

}  // namespace station_test
