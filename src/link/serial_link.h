#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "link/meter_link.h"
#include "link/vudodiv5_frame.h"

class QSerialPort;

// One serial port to a meter and its frame receiver: framed bytes in, VUDODIV5 messages out. The
// receiver starts empty on every open and close, so a frame cut off by a cancel cannot swallow the
// first frame of the next connection.
class serial_link : public meter_link {
    Q_OBJECT

public:
    explicit serial_link(QObject* parent = nullptr);

    // Closes the port if open, then opens the named one read-write at 9600 baud both ways, 8 data bits,
    // no parity, one stop bit, no flow control. Returns whether it is open.
    bool open(const QString& port_name) override;
    void close() override;
    bool is_open() const override;
    // The name given to the last open (a device path stays a path); empty before the first open.
    QString port_name() const override;
    QString open_failure() const override { return failure; }

public slots:
    // One write of the framed message; dropped while the port is closed.
    void slot_send(QByteArray message) override;

    // signal_message: one per received frame with a good FCS, frame removed. signal_lost: the open port
    // failed for good (device removed, line gone); the link has closed it.

private slots:
    void slot_ready_read();
    void slot_error(int error);

private:
    QSerialPort* port = nullptr;
    QString name;
    QString failure;
    type_slip_buf receiver;
};
