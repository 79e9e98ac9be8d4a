#pragma once

class QIODevice;
class HDLC_DLMS_exchange;
class device_calib;
class pdu_worker;

// Drives a meter object through the VUDODIV5 tunnel over the HDLC link on a serial device:
// device bytes -> link -> tunnel -> meter object, and back. The caller owns all four and keeps them
// alive together.
void connect_meter_over_dlms(QIODevice& device, HDLC_DLMS_exchange& link, pdu_worker& worker,
                             device_calib& meter);
