#include "link/serial_link.h"

#include <QSerialPort>

serial_link::serial_link(QObject* parent) : QObject(parent), port(new QSerialPort(this)) {
    connect(port, &QSerialPort::readyRead, this, &serial_link::slot_ready_read);
}

bool serial_link::open(const QString& port_name) {
    close();
    name = port_name;
    port->setPortName(port_name);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    port->setBaudRate(QSerialPort::Baud9600, QSerialPort::AllDirections);
    port->open(QIODevice::ReadWrite);
    VUDODIV5_Clear(&receiver);
    return port->isOpen();
}

void serial_link::close() {
    if (port->isOpen()) {
        port->close();
    }
    VUDODIV5_Clear(&receiver);
}

bool serial_link::is_open() const {
    return port->isOpen();
}

QString serial_link::port_name() const {
    return name;
}

void serial_link::slot_send(QByteArray message) {
    if (port->isOpen()) {
        port->write(VUDODIV5_to_HDLC(message));
    }
}

void serial_link::slot_ready_read() {
    if (!port->isOpen()) {
        return;
    }
    // One read may hold several frames: drain the receiver.
    QByteArray message = HDLC_to_VUDODIV5(&receiver, port->readAll());
    while (!message.isEmpty()) {
        emit signal_message(message);
        message = HDLC_to_VUDODIV5(&receiver, QByteArray());
    }
}
