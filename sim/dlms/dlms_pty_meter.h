#pragma once

#include <QObject>
#include <QString>

#include "sim/dlms/dlms_meter_peer.h"

class pty_port;

// A DLMS meter on a pseudo-terminal: the peer serves the master side, a client opens slave_path()
// (or the symbolic link) as its serial port.
class dlms_pty_meter : public QObject {
    Q_OBJECT

public:
    dlms_pty_meter(dlms_meter_peer::meter_model model, const dlms_meter_peer::settings& s,
                   QObject* parent = nullptr);

    // Opens the pty, with a symbolic link to it when link is not empty. False with a reason.
    bool open(const QString& link, QString* error);
    QString slave_path() const;
    QString link_path() const;

    dlms_meter_peer* peer() const { return peer_; }

private:
    dlms_meter_peer* peer_;
    pty_port* pty_;
};
