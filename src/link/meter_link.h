#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// One way to one meter: VUDODIV5 messages out and in. The serial frame link is one; a link that carries
// the messages through a DLMS association is another. The station core holds its meters' links only
// through this face.
class meter_link : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Opens the named way to the meter (a port name or device path); whether it is open.
    virtual bool open(const QString& name) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // The name given to the last open; empty before the first.
    virtual QString port_name() const = 0;
    // Why the last open failed, for the operator; empty when it opened or no reason is known.
    virtual QString open_failure() const { return QString(); }

public slots:
    // One message to the meter; dropped while the link is closed.
    virtual void slot_send(QByteArray message) = 0;

signals:
    // One per message received whole.
    void signal_message(QByteArray message);
    // The open link failed for good; it has closed itself.
    void signal_lost(QString port_name);
};
