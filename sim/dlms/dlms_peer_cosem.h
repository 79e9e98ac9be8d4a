#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <cstdint>
#include <functional>

// The application side of the bench's DLMS meter: association (AARQ -> AARE), the tunnel object,
// a small store of data objects, block transfer both ways and the error PDUs. Its own encoding and
// decoding, independent of the station's codec.
class dlms_peer_cosem {
public:
    using meter_model = std::function<QByteArray(const QByteArray& command)>;

    enum class answer_mode { normal, exception_response, service_error };

    struct config {
        QByteArray password;  // asked of client addresses of 17 and more
        int max_pdu = 512;    // the server's maximum receive PDU size, also the largest PDU it sends
        uint32_t conformance = 0x001E1D;
        bool reject = false;  // refuse every association
        answer_mode mode = answer_mode::normal;
        // "class/OBIS as 12 hexadecimal digits/attribute" -> the encoded data element.
        QMap<QString, QByteArray> objects;
    };

    struct counters {
        int associations = 0;
        int refusals = 0;
        int blocks_received = 0;  // Set datablocks taken
        int blocks_sent = 0;      // Get datablocks sent
        int too_long = 0;         // APDUs longer than max_pdu
        int largest_request = 0;  // longest APDU received
        int largest_answer = 0;   // longest APDU sent
    };

    dlms_peer_cosem(meter_model model, const config& c);

    static QString object_key(int class_id, const QByteArray& obis, int attribute);

    void set_mode(answer_mode m) { config_.mode = m; }
    void set_reject(bool r) { config_.reject = r; }
    void release();  // the link went down
    bool associated() const { return associated_; }
    const counters& stats() const { return stats_; }
    QByteArray object(const QString& key) const { return config_.objects.value(key); }

    // The answer to one APDU of client `client`; empty when there is none.
    QByteArray serve(const QByteArray& apdu, uint32_t client);

private:
    QByteArray answer_apdu(const QByteArray& apdu, uint32_t client);
    QByteArray answer_aarq(const QByteArray& apdu, uint32_t client);
    QByteArray answer_set(const QByteArray& apdu);
    QByteArray answer_set_block(const QByteArray& apdu);
    QByteArray answer_get(const QByteArray& apdu);
    QByteArray answer_get_next(const QByteArray& apdu);
    QByteArray store_value(uint8_t invoke, const QString& key, const QByteArray& value, bool last_block,
                           quint32 block);
    QByteArray get_block(uint8_t invoke);
    int send_limit() const;

    meter_model model_;
    config config_;
    counters stats_;
    bool associated_ = false;
    int client_max_pdu_ = 0xFFFF;

    QString set_key_;  // Set in blocks under way: its object, the data so far, the last block number
    QByteArray set_data_;
    quint32 set_block_ = 0;

    QByteArray get_rest_;  // Get in blocks under way: data not yet sent, the last block number sent
    quint32 get_block_ = 0;
};
