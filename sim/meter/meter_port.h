#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>

#include "sim/meter/meter_line.h"

class QTimer;
class pty_port;

// The serial port of one virtual meter: a pty, the frame receiver and the reply queue. Replies
// leave after the meter's reply delay and never closer together than kGapMs, so that a station
// reads them one frame at a time, as from a meter at 9600 baud.
class meter_port : public QObject {
    Q_OBJECT

public:
    static constexpr int kGapMs = 20;

    explicit meter_port(quint32 seed, QObject* parent = nullptr);

    bool open(const QString& link, QString* error);
    QString slave_path() const;
    QString link_path() const;

    // Frames the reply (with the line faults) and queues it.
    void send(const QByteArray& reply, const meter_faults& faults, int corrupt_every, int delay_ms);

signals:
    // One intact message from the station.
    void signal_command(QByteArray message);

private slots:
    void slot_received(const QByteArray& data);
    void slot_flush();

private:
    void arm();

    pty_port* pty_;
    meter_line line_;
    QTimer* timer_;
    QElapsedTimer clock_;
    QList<QPair<qint64, QByteArray>> queue_;  // due time on clock_, bytes
    qint64 last_due_ = -kGapMs;
};
