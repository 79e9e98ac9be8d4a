#include "link/serial_link.h"

#include <QSerialPort>

#include "link/port_open_failure.h"
#include "logging/trace.h"

serial_link::serial_link(QObject* parent) : meter_link(parent), port(new QSerialPort(this)) {
    connect(port, &QSerialPort::readyRead, this, &serial_link::slot_ready_read);
    connect(port, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { slot_error(int(error)); });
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
    failure.clear();
    if (!port->open(QIODevice::ReadWrite)) {
        // A bare name ("ttyUSB0") is a device in /dev, as the toolkit takes it.
        const QString device =
            port_name.contains(QLatin1Char('/')) ? port_name : QStringLiteral("/dev/") + port_name;
        failure = port_open_failure::explain(device, port->errorString(),
                                             port->error() == QSerialPort::PermissionError);
        TRACE_EXC << "port not opened" << port_name << port->errorString() << failure;
    }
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

void serial_link::slot_error(int error) {
    // A removed device reports a resource error, a hung-up line a read error on every read: left open,
    // the port would be polled and read in a tight loop for ever.
    const auto e = static_cast<QSerialPort::SerialPortError>(error);
    if (!port->isOpen() || (e != QSerialPort::ResourceError && e != QSerialPort::ReadError)) {
        return;
    }
    TRACE_EXC << "port lost" << name << port->errorString();
    close();
    emit signal_lost(name);
}
