/*
 * Splits a long Set into datablocks and joins a Get answered in datablocks, one step per received
 * PDU. Once set_negotiated has the server's limits, each request goes through outgoing and each
 * decoded answer through incoming, whose step holds a map to deliver, bytes to send next, or both
 * empty. The set_ and get_ members carry the transfer from one call to the next, and a new request
 * drops whatever is under way.
 */
#include "dlms/dlms_block_transfer.h"

#include "dlms/dlms_apdu_codec.h"
#include "logging/trace.h"

namespace {

// C1 02, invoke, descriptor (9), no selective access, last-block, block-number (4), length (up to 3).
constexpr int kFirstBlockOverhead = 2 + 1 + 9 + 1 + 1 + 4 + 3;
// Bytes of a Set-Request-Normal before its value: C1 01, invoke, descriptor (9), no selective access.
constexpr int kSetNormalHeader = 2 + 1 + 9 + 1;
constexpr uint8_t kBlockNumberInvalid = 19;

void append_u32(QByteArray& out, quint32 v) {
    for (int k = 3; k >= 0; --k) {
        out.append(static_cast<char>((v >> (8 * k)) & 0xFF));
    }
}

// Builds the same map shape as a decoded Get-Response-Normal, so the link's user handles joined
// blocks and single answers alike.
QVariantMap get_response_normal(const QVariant& invoke, const QVariantMap& result) {
    const QVariantMap n{{QStringLiteral("invoke-id-and-priority"), invoke},
                        {QStringLiteral("result"), result}};
    return {{QStringLiteral("get-response"), QVariantMap{{QStringLiteral("get-response-normal"), n}}}};
}

}  // namespace

void dlms_block_transfer::reset() {
    *this = dlms_block_transfer();
}

// Without a usable initiate response both values return to 0: requests are then bounded by
// kMaxOwnPdu alone and a Set is not split, as its conformance bit is missing.
void dlms_block_transfer::set_negotiated(const dlms_initiate_response& r) {
    max_pdu_ = r.ok ? r.max_pdu : 0;
    conformance_ = r.ok ? r.conformance : 0;
}

int dlms_block_transfer::max_pdu() const {
    // The smaller side wins: a server size of 1024 gives 512, one of 128 gives 128, and 0 counts
    // as not known.
    return max_pdu_ > 0 ? qMin(max_pdu_, kMaxOwnPdu) : kMaxOwnPdu;
}

QByteArray dlms_block_transfer::outgoing(const QVariantMap& request, QString* refusal) {
    if (set_running_ || get_running_) {
        TRACE_EXC << "block transfer given up for a new request";
        set_running_ = false;
        set_rest_.clear();
        end_get();
    }
    QByteArray pdu = DLMS_encode_request(request);
    if (pdu.isEmpty()) {
        *refusal = QStringLiteral("PDU empty");
        return {};
    }
    const int limit = max_pdu();
    if (pdu.size() <= limit) {
        return pdu;
    }
    const bool set_normal = static_cast<uint8_t>(pdu.at(0)) == 0xC1 && pdu.at(1) == 1;
    // Only a Set-Request-Normal can be split. The overhead adds up to 21 bytes, so a limit of 21
    // or less would leave no room for data in a block.
    if (!set_normal || !(conformance_ & dlms_conformance::kBlockTransferWithSet) ||
        limit <= kFirstBlockOverhead) {
        *refusal = QStringLiteral("PDU of %1 bytes longer than the %2 the server accepts")
                       .arg(pdu.size())
                       .arg(limit);
        return {};
    }
    set_running_ = true;
    set_invoke_ = static_cast<uint8_t>(pdu.at(2));
    // With a limit of 128 each block carries up to 107 bytes, so a value of 250 bytes goes out as
    // 107, 107 and 36.
    set_chunk_ = limit - kFirstBlockOverhead;
    set_rest_ = pdu.mid(kSetNormalHeader);
    set_block_ = 1;
    const QByteArray chunk = set_rest_.left(set_chunk_);
    set_rest_.remove(0, chunk.size());
    QByteArray out("\xC1\x02", 2);
    // These ten bytes are the invoke byte and the descriptor, taken unchanged from the request
    // already encoded.
    out.append(pdu.mid(2, 10)).append('\x00');
    out.append(set_rest_.isEmpty() ? '\x01' : '\x00');
    append_u32(out, set_block_);
    out.append(DLMS_length_bytes(chunk.size())).append(chunk);
    return out;
}

// Needs bytes left in set_rest_, which incoming checks. Later blocks repeat no descriptor, so the
// chunk size worked out for the first block fits them too. The last-block flag is read after the
// chunk was removed.
QByteArray dlms_block_transfer::next_set_block() {
    ++set_block_;
    const QByteArray chunk = set_rest_.left(set_chunk_);
    set_rest_.remove(0, chunk.size());
    QByteArray out("\xC1\x03", 2);
    out.append(static_cast<char>(set_invoke_)).append(set_rest_.isEmpty() ? '\x01' : '\x00');
    append_u32(out, set_block_);
    return out.append(DLMS_length_bytes(chunk.size())).append(chunk);
}

void dlms_block_transfer::end_get() {
    get_running_ = false;
    // Back to 0 so that the next transfer has to begin with block 1.
    get_block_ = 0;
    get_joined_.clear();
}

dlms_block_transfer::step dlms_block_transfer::incoming(const QVariantMap& decoded) {
    step s;
    const QVariantMap get = decoded.value(QStringLiteral("get-response")).toMap();
    const QVariantMap set = decoded.value(QStringLiteral("set-response")).toMap();
    if (get.contains(QStringLiteral("get-response-with-datablock"))) {
        const QVariantMap n = get.value(QStringLiteral("get-response-with-datablock")).toMap();
        const QVariant invoke = n.value(QStringLiteral("invoke-id-and-priority"));
        const QVariantMap r = n.value(QStringLiteral("result")).toMap();
        const QVariantMap inner = r.value(QStringLiteral("result")).toMap();
        const quint32 number = r.value(QStringLiteral("block-number")).toUInt();
        // Stays true even when a map is delivered below, as that map was built here and is not the
        // one received.
        s.consumed = true;
        // The server sent a result in place of data, which ends the transfer and is passed on as a
        // normal answer.
        if (!inner.contains(QStringLiteral("raw-data"))) {
            end_get();
            s.deliver = get_response_normal(invoke, inner);
            return s;
        }
        const QByteArray raw =
            QByteArray::fromHex(inner.value(QStringLiteral("raw-data")).toString().toLatin1());
        // Only the direct successor is taken, so a repeated or skipped block ends the transfer.
        // The size is tested before appending, which keeps the joined bytes within kMaxJoined.
        if (number != get_block_ + 1 || get_joined_.size() + raw.size() > kMaxJoined) {
            TRACE_EXC << "get datablock" << number << "after" << get_block_ << "given up";
            end_get();
            s.deliver = get_response_normal(invoke, DLMS_data_access_result(kBlockNumberInvalid));
            return s;
        }
        // Set on arrival of a block, because outgoing cannot tell whether a Get will be answered
        // in blocks.
        get_running_ = true;
        get_block_ = number;
        get_joined_.append(raw);
        if (!r.value(QStringLiteral("last-block")).toBool()) {
            // The request names the block just received, not the one wanted: after block 1 it
            // carries 1.
            const QVariantMap next{{QStringLiteral("invoke-id-and-priority"), invoke},
                                   {QStringLiteral("block-number"), number}};
            s.send = DLMS_encode_request(
                {{QStringLiteral("get-request"), QVariantMap{{QStringLiteral("get-request-next"), next}}}});
            return s;
        }
        // Decoded only now, since an element may be split anywhere between two blocks. A size that
        // differs is traced, and the part that could be read is still delivered.
        const pdu_data_element e = pdu_data_reader(get_joined_);
        if (e.size != get_joined_.size()) {
            TRACE_EXC << "get datablocks joined into" << get_joined_.size() << "bytes, data element of"
                      << e.size;
        }
        end_get();
        s.deliver = get_response_normal(invoke, {{QStringLiteral("data"), e.element}});
        return s;
    }
    if (set_running_ && set.contains(QStringLiteral("set-response-datablock"))) {
        const quint32 number = set.value(QStringLiteral("set-response-datablock"))
                                   .toMap()
                                   .value(QStringLiteral("block-number"))
                                   .toUInt();
        // The next block goes out only when the acknowledged number is the one last sent and data
        // is left. Any other acknowledgement ends the transfer below and reaches the user.
        if (number == set_block_ && !set_rest_.isEmpty()) {
            s.consumed = true;
            s.send = next_set_block();
            return s;
        }
        TRACE_EXC << "set datablock" << number << "acknowledged, sent" << set_block_;
    }
    // Any other set response, an error included, finishes the Set; answers of other kinds pass
    // through and leave it running.
    if (!set.isEmpty()) {
        set_running_ = false;
        set_rest_.clear();
    }
    s.deliver = decoded;
    return s;
}
