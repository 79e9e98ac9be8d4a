#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <cstdint>

#include "dlms/dlms_apdu_blocks.h"

// Keeps a request within the server's negotiated PDU size: a long Set goes out in datablocks, each
// after the server took the previous one; a Get answered in datablocks is asked for the next block
// until the last one, and the blocks come back joined as one Get-Response-Normal.
class dlms_block_transfer {
public:
    static constexpr int kMaxOwnPdu = 512;      // the link's information buffer
    static constexpr int kMaxJoined = 1 << 20;  // a longer answer in blocks is given up

    void reset();
    // From the AARE: its initiate response, when it has one.
    void set_negotiated(const dlms_initiate_response& r);
    int max_pdu() const;  // the size a request may have now
    uint32_t conformance() const { return conformance_; }

    // The bytes of a request (or of its first block); empty with a reason when it cannot be sent.
    QByteArray outgoing(const QVariantMap& request, QString* refusal);

    struct step {
        QVariantMap deliver;  // the map for the link's user; empty when the answer was taken here
        bool consumed = false;
        QByteArray send;  // the next request of a transfer under way
    };
    step incoming(const QVariantMap& decoded);

private:
    QByteArray next_set_block();
    void end_get();

    int max_pdu_ = 0;  // 0 until an AARE brings the server's size
    uint32_t conformance_ = 0;

    // Set under way.
    bool set_running_ = false;
    uint8_t set_invoke_ = 0;
    QByteArray set_rest_;
    quint32 set_block_ = 0;
    int set_chunk_ = 0;

    // Get under way.
    bool get_running_ = false;
    quint32 get_block_ = 0;
    QByteArray get_joined_;
};
