#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QMap>
#include <QSerialPort>
#include <QTest>

#include "link/vudodiv5_frame.h"
#include "meter/DLMS_obis_pack.h"

// Helpers shared by the simulator tests; they speak to meters only through the frame codec and the
// OBIS packing, as a station does.
namespace sim_test {

inline quint32 be32(const QByteArray& b, int at) {
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) |
           (quint32(quint8(b[at + 2])) << 8) | quint32(quint8(b[at + 3]));
}

inline quint32 le32(const QByteArray& b, int at) {
    return quint32(quint8(b[at])) | (quint32(quint8(b[at + 1])) << 8) | (quint32(quint8(b[at + 2])) << 16) |
           (quint32(quint8(b[at + 3])) << 24);
}

// The values of a 0x40 reply by "C.E" of their OBIS code, in units (volts, amperes, degrees,
// watts). ok is false unless the records end exactly at the end of the reply.
inline QMap<QString, double> measurement(const QByteArray& reply, bool* ok) {
    QMap<QString, double> out;
    *ok = reply.size() >= 7 && quint8(reply[0]) == 0x40;
    int at = 7;
    while (*ok && at < reply.size()) {
        OBIS_obj code;
        const int n = ElectroGet_OBIS(reinterpret_cast<const uint8_t*>(reply.constData()) + at,
                                      reply.size() - at, &code);
        if (n == 0 || at + n + 4 > reply.size() || code.D != 7) {
            *ok = false;
            break;
        }
        const double raw = double(qint32(be32(reply, at + n)));
        const bool milli = code.C % 20 > 4 || code.C == 81;
        out.insert(QStringLiteral("%1.%2").arg(code.C).arg(code.E), milli ? raw / 1000.0 : raw);
        at += n + 4;
    }
    return out;
}

// The correction command: EF 1F, packed 1.0.C.7.0.255, the ratio as a little-endian float.
inline QByteArray correction(int c, float ratio) {
    OBIS_obj code;
    code.A = 1;
    code.C = quint8(c);
    code.D = 7;
    code.F = 255;
    uint8_t packed[6];
    const int n = ElectroAdd_OBIS(packed, &code);
    quint32 bits = 0;
    static_assert(sizeof bits == sizeof ratio, "float is 32 bits");
    memcpy(&bits, &ratio, sizeof bits);
    QByteArray out = QByteArray::fromHex("EF1F") + QByteArray(reinterpret_cast<const char*>(packed), n);
    for (int i = 0; i < 4; ++i) {
        out.append(char((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

// Sends one framed command on a port and waits (running the event loop) for the first intact
// reply; raw gets every byte that came in meanwhile.
inline QByteArray exchange(QSerialPort& port, const QByteArray& hex, int timeout_ms = 3000,
                           QByteArray* raw = nullptr) {
    type_slip_buf rx;
    port.readAll();
    port.write(VUDODIV5_to_HDLC(QByteArray::fromHex(hex)));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        if (port.bytesAvailable() == 0) {
            port.waitForReadyRead(0);
            QTest::qWait(5);
            continue;
        }
        const QByteArray data = port.readAll();
        if (raw) {
            raw->append(data);
        }
        const QByteArray message = HDLC_to_VUDODIV5(&rx, data);
        if (!message.isEmpty()) {
            return message;
        }
    }
    return {};
}

inline bool open_port(QSerialPort& port, const QString& path) {
    port.setPortName(path);
    if (!port.open(QIODevice::ReadWrite)) {
        return false;
    }
    port.setBaudRate(QSerialPort::Baud9600);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    return true;
}

}  // namespace sim_test
