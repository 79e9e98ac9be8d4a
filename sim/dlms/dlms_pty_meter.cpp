/*
 * Joins a DLMS meter peer to a pseudo-terminal port, so that bytes received on the port reach the
 * peer and the peer's answers are written back; opening and path queries go straight to the port.
 */
#include "sim/dlms/dlms_pty_meter.h"

#include "sim/meter/pty_port.h"

dlms_pty_meter::dlms_pty_meter(dlms_meter_peer::meter_model model, const dlms_meter_peer::settings& s,
                               QObject* parent)
    : QObject(parent), peer_(new dlms_meter_peer(std::move(model), s, this)), pty_(new pty_port(this)) {
    connect(pty_, &pty_port::signal_received, peer_, &dlms_meter_peer::slot_bytes_from_client);
    // The port is the context object, so the connection ends with it and the lambda never writes
    // to a deleted port.
    connect(peer_, &dlms_meter_peer::signal_bytes_to_client, pty_,
            [this](const QByteArray& b) { pty_->write(b); });
}

bool dlms_pty_meter::open(const QString& link, QString* error) {
    return pty_->open(link, error);
}

QString dlms_pty_meter::slave_path() const {
    return pty_->slave_path();
}

QString dlms_pty_meter::link_path() const {
    return pty_->link_path();
}
