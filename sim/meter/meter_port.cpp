/*
 * Turns pty bytes into whole commands and sends framed replies back at spaced times. Received
 * bytes go through line_ and leave as signal_command; send() frames a reply at once, gives it a
 * due time and queues it. A single-shot timer then moves one reply per shot to the pty and is
 * armed again while the queue holds more.
 */
#include "sim/meter/meter_port.h"

#include <QTimer>

#include "sim/meter/pty_port.h"

meter_port::meter_port(quint32 seed, QObject* parent)
    : QObject(parent), pty_(new pty_port(this)), line_(seed), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &meter_port::slot_flush);
    connect(pty_, &pty_port::signal_received, this, &meter_port::slot_received);
    clock_.start();
}

bool meter_port::open(const QString& link, QString* error) {
    return pty_->open(link, error);
}

QString meter_port::slave_path() const {
    return pty_->slave_path();
}

QString meter_port::link_path() const {
    return pty_->link_path();
}

void meter_port::slot_received(const QByteArray& data) {
    for (const QByteArray& message : line_.feed(data)) {
        emit signal_command(message);
    }
}

void meter_port::send(const QByteArray& reply, const meter_faults& faults, int corrupt_every, int delay_ms) {
    // Two replies sent at clock 1000 with a delay of 5 are due at 1005 and 1025. Due times only
    // grow, so the first entry is the earliest.
    const qint64 due = qMax(clock_.elapsed() + qMax(0, delay_ms), last_due_ + kGapMs);
    last_due_ = due;
    queue_.append({due, line_.frame(reply, faults, corrupt_every)});
    arm();
}

void meter_port::arm() {
    if (queue_.isEmpty() || timer_->isActive()) {
        return;
    }
    timer_->start(int(qMax<qint64>(0, queue_.first().first - clock_.elapsed())));
}

void meter_port::slot_flush() {
    // A coarse timer can fire slightly early; then nothing is sent and arm() waits for the rest.
    if (!queue_.isEmpty() && queue_.first().first <= clock_.elapsed()) {
        pty_->write(queue_.takeFirst().second);
    }
    arm();
}
