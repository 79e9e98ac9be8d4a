#pragma once

#include <QByteArray>
#include <QObject>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <memory>

#include "dlms/dlms_block_transfer.h"
#include "dlms/hdlc_buf.h"

// Client side of a DLMS link over HDLC (frame format type 3, no byte stuffing): opens the link with
// SNRM, keeps to the information field length its UA offers, sends application PDUs as I-frames
// (segmented, the next segment after the meter's RR), acknowledges segmented answers with RR, hands
// complete received PDUs on as decoded maps, keeps requests within the PDU size the AARE negotiated
// (block transfer both ways) and closes with DISC.
// Raw frames leave through signal_HDLC_to_device and arrive at slot_HDLC_from_device; which line
// carries them is up to the user.
class HDLC_DLMS_exchange : public QObject {
    Q_OBJECT

public:
    enum control_field_enum : uint8_t { RR = 0x00, SNRM = 0x93, DISC = 0x53 };

    static constexpr int kMaxFrame = 126;          // bytes between the flags of a frame we send
    static constexpr int kMaxSentFrame = 250;      // a longer frame (flags included) is never sent
    static constexpr int kMaxReceivedPdu = 65535;  // a reassembled answer beyond this is dropped
    static constexpr int kDefaultMaxInfo = 128;    // information field length when the UA names none

    // What the meter's UA offered (defaults until a UA has parameters): information field lengths
    // from the meter's point of view, and the window sizes.
    struct link_parameters {
        int max_info_tx = kDefaultMaxInfo;  // meter to client
        int max_info_rx = kDefaultMaxInfo;  // client to meter: no field we send is longer
        int window_tx = 1;
        int window_rx = 1;
    };
    const link_parameters& parameters() const { return params_; }
    // The AARE's maximum PDU size (0 before an AARE) and conformance block.
    int negotiated_max_pdu() const { return negotiated_max_pdu_; }
    uint32_t negotiated_conformance() const { return blocks_.conformance(); }

    explicit HDLC_DLMS_exchange(QObject* parent = nullptr);

    static QByteArray DLMS_QVariantMap_to_PDU(QVariantMap pdu);
    static QVariantMap DLMS_PDU_to_QVariantMap(QByteArray pdu);

signals:
    void signal_HDLC_to_device(QByteArray data);
    void signal_PDU_from_device(QVariant vpdu);

public slots:
    void slot_connect(uint32_t server, uint32_t client, QByteArray pass);
    void slot_reconnect();
    // Sends DISC; the meter's UA or DM is reported as {"disconnected": {"frame": "UA" or "DM"}}.
    void slot_disconnect();
    void slot_PDU_to_device(QVariant vpdu);
    void slot_HDLC_from_device(QByteArray data);

private:
    void HDLC_Clear(HDLC_BUF* b);
    void HDLC_TX_add_byte(HDLC_BUF* b, unsigned char c);
    void HDLC_Send();
    void HDLC_MAC_stringify_controller_cmd(control_field_enum cmd);
    void HDLC_MAC_stringify_controller_PDU(QByteArray pdu);
    void HDLC_MAC_LLC_parser(unsigned char b);
    void HDLC_MAC_parser_controller(HDLC_BUF* frame);

    void send_information_frame();
    void read_ua_parameters(const HDLC_BUF* frame);
    void deliver_pdu(const QByteArray& pdu);
    void send_pdu_bytes(const QByteArray& pdu);
    void close_frame();
    void emit_frame();

    std::unique_ptr<HDLC_BUF> tx_;
    std::unique_ptr<HDLC_BUF> rx_;
    QByteArray tx_frame_;
    QByteArray rx_pdu_;
    QByteArray password_;

    bool rx_pdu_dropped_ = false;  // the answer being reassembled outgrew kMaxReceivedPdu
    QByteArray rx_queue_;          // bytes handed in while the parser was already running
    bool rx_busy_ = false;

    link_parameters params_;
    int negotiated_max_pdu_ = 0;
    dlms_block_transfer blocks_;
    bool disconnecting_ = false;
};
