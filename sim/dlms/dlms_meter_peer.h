#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

#include "sim/dlms/dlms_peer_cosem.h"

// A DLMS meter at the far end of a byte stream, for the virtual meter bench. It is the HDLC server
// (frame format type 3, no byte stuffing; its own frame handling, independent of the station's link):
// SNRM -> UA with the information field lengths (or none), DISC -> UA (DM when not connected),
// AARQ -> AARE (the password is checked for client addresses of 17 and more), Set-Request on the tunnel
// object 0-0:96.1.254.255 class 1 attribute 2 -> Set-Response whose data is the meter model's VUDODIV5
// reply, Get and Set of the stored data objects, block transfer both ways beyond the negotiated PDU
// size, RR for each segment received, long answers sent in segments (the next one after the client's
// RR). The APDUs are served by dlms_peer_cosem. Sequence numbers, HCS, FCS, LLC header and frame size of what
// the client sends are checked and counted, so that a fault in the client's link shows in stats().
//
// The meter model is the seam to the virtual meter: a function that takes one VUDODIV5 command
// (message bytes, no serial frame) and returns the reply message, or an empty array when the meter
// does not answer. The peer calls it on its own thread, once per Set-Request, in the order received.
class dlms_meter_peer : public QObject {
    Q_OBJECT

public:
    using meter_model = std::function<QByteArray(const QByteArray& command)>;

    // Faults a test can pick by name.
    enum class fault {
        none,
        silent,              // reads everything, answers nothing (no meter on the line)
        bad_fcs_once,        // the next frame sent has a wrong FCS
        bad_hcs_once,        // the next frame sent with information has a wrong HCS (its FCS is right)
        reject_association,  // every AARQ is answered with a refusal
        exception_response,  // every Get and Set is answered with an exception-response
        service_error,       // every Get and Set is answered with a confirmed-service-error
        skip_sequence_once,  // the next I-frame sent carries N(S) one too high; resent on the client's RR
    };
    // "none", "silent", "bad_fcs_once", "bad_hcs_once", "reject_association", "exception_response",
    // "service_error", "skip_sequence_once".
    static bool fault_by_name(const QString& name, fault* out);

    struct settings {
        uint32_t server_address = 1;  // upper HDLC address; 1, 2 or 4 address bytes by its value
        QByteArray password;          // asked of client addresses of 17 and more
        int max_info_tx = 128;        // information bytes in one frame sent
        int max_info_rx = 128;        // information bytes in one frame accepted
        bool ua_parameters = true;    // the UA names both lengths; else it has no information field
        int max_pdu = 512;            // negotiated in the AARE; also the largest APDU sent
        uint32_t conformance = 0x001E1D;
        // Data objects that Get reads and Set writes: dlms_peer_cosem::object_key -> encoded data.
        // A free octet string at 0-0:96.1.1.255 (class 1, attribute 2) to start with.
        QMap<QString, QByteArray> objects{{QStringLiteral("1/0000600101FF/2"), QByteArray("\x09\x00", 2)}};
        fault fault_mode = fault::none;
    };

    struct counters {
        int frames = 0;           // frames addressed to this meter with good checks
        int bad_frames = 0;       // wrong FCS or HCS, bad addresses, too long, missing LLC header, ...
        int sequence_errors = 0;  // N(S) or N(R) of the client not as expected
        int rr_received = 0;
        int rr_sent = 0;
        int segments_received = 0;  // I-frames with the S bit
        int associations = 0;       // accepted AARQs
        int refusals = 0;           // refused AARQs
        int disconnects = 0;        // DISC received
        int largest_info = 0;       // longest information field received (LLC header included)
        int blocks_received = 0;    // Set datablocks taken
        int blocks_sent = 0;        // Get datablocks sent
        int too_long = 0;           // APDUs longer than the negotiated size
        int largest_request = 0;    // longest APDU received
        int largest_answer = 0;     // longest APDU sent
        int retransmissions = 0;    // I-frames sent again for the client's RR
    };

    dlms_meter_peer(meter_model model, const settings& s, QObject* parent = nullptr);

    void set_fault(fault f);
    bool associated() const { return cosem_.associated(); }
    counters stats() const;
    QByteArray object(const QString& key) const { return cosem_.object(key); }

signals:
    void signal_bytes_to_client(QByteArray data);

public slots:
    void slot_bytes_from_client(QByteArray data);

private:
    bool take_frame();
    void handle_frame(const QByteArray& frame);
    void handle_information(uint8_t control, bool segment, const QByteArray& info);
    void send_pdu(const QByteArray& apdu);
    void send_next_segment();
    void send_frame(uint8_t control, const QByteArray& info, bool segment);
    void send_supervisory(uint8_t control);

    settings settings_;
    dlms_peer_cosem cosem_;
    counters stats_;

    QByteArray in_;  // bytes not yet taken as frames
    bool busy_ = false;

    bool connected_ = false;
    uint32_t client_ = 0;
    unsigned vs_ = 0;  // N(S) of our next I-frame
    unsigned vr_ = 0;  // N(S) expected of the client's next I-frame
    QByteArray rx_pdu_;
    bool rx_dropping_ = false;  // a request that cannot be taken is being skipped to its last segment
    QByteArray tx_rest_;        // segments of the answer not yet sent
    QByteArray last_info_;      // the last I-frame sent, kept until the client takes it
    bool last_segment_ = false;
};
