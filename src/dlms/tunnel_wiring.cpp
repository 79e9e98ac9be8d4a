/*
 * Joins four existing objects by Qt signals, so that bytes read from the device reach the meter
 * object through link and worker, and its messages go back the same way.
 */
#include "dlms/tunnel_wiring.h"

#include <QIODevice>

#include "dlms/hdlc_dlms_exchange.h"
#include "dlms/pdu_worker.h"
#include "meter/device_calib.h"

void connect_meter_over_dlms(QIODevice& device, HDLC_DLMS_exchange& link, pdu_worker& worker,
                             device_calib& meter) {
    // The receiver is also the context object, so the connection ends when either side is
    // destroyed. A second call with the same objects would double every connection.
    QObject::connect(&device, &QIODevice::readyRead, &link,
                     [&device, &link] { link.slot_HDLC_from_device(device.readAll()); });
    QObject::connect(&link, &HDLC_DLMS_exchange::signal_HDLC_to_device, &device,
                     [&device](const QByteArray& frame) { device.write(frame); });
    QObject::connect(&link, &HDLC_DLMS_exchange::signal_PDU_from_device, &worker,
                     &pdu_worker::slot_PDU_from_device);
    QObject::connect(&worker, &pdu_worker::signal_PDU_to_device, &link,
                     &HDLC_DLMS_exchange::slot_PDU_to_device);
    QObject::connect(&meter, &device_calib::signal_vudodiv5_to_device, &worker,
                     &pdu_worker::slot_vudodiv5_to_device);
    QObject::connect(&worker, &pdu_worker::signal_vudodiv5_from_device, &meter,
                     &device_calib::slot_vudodiv5_from_device);
}
