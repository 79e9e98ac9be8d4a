#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtGlobal>

#include "link/DLMS_CRC.h"

// Helpers shared by the DLMS tests.
namespace dlms_test {

inline QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

inline QByteArray hex_of(const QByteArray& b) {
    return b.toHex().toUpper();
}

// Maps are compared as compact JSON text: keys sorted, numbers printed alike whatever their type.
inline QByteArray json(const QVariantMap& m) {
    return QJsonDocument(QJsonObject::fromVariantMap(m)).toJson(QJsonDocument::Compact);
}

inline QVariantMap map_of(const char* json_text) {
    return QJsonDocument::fromJson(QByteArray(json_text)).toVariant().toMap();
}

inline QByteArray normalized(const char* json_text) {
    return json(map_of(json_text));
}

inline uint16_t fcs_of(const QByteArray& b) {
    return DLMS_crc_buff(reinterpret_cast<const uint8_t*>(b.constData()), static_cast<unsigned>(b.size()));
}

inline void append_le16(QByteArray& b, uint16_t v) {
    b.append(static_cast<char>(v & 0xFF)).append(static_cast<char>(v >> 8));
}

// A frame as a meter sends it: format, addresses (default: to client 16 from server 1), control,
// HCS and information when there is information, FCS, and the flags.
inline QByteArray meter_frame(uint8_t control, const QByteArray& info = QByteArray(), bool segment = false,
                              const QByteArray& dst = QByteArray("\x21", 1),
                              const QByteArray& src = QByteArray("\x03", 1)) {
    const int len = 2 + dst.size() + src.size() + 1 + (info.isEmpty() ? 0 : 2 + info.size()) + 2;
    QByteArray f;
    f.append(static_cast<char>(0xA0 | (segment ? 0x08 : 0) | ((len >> 8) & 7)))
        .append(static_cast<char>(len & 0xFF));
    f.append(dst).append(src).append(static_cast<char>(control));
    if (!info.isEmpty()) {
        append_le16(f, fcs_of(f));
        f.append(info);
    }
    append_le16(f, fcs_of(f));
    return QByteArray(1, '\x7E') + f + QByteArray(1, '\x7E');
}

// Collects every message of the process while it lives.
class message_capture {
public:
    message_capture() {
        lines().clear();
        previous_ = qInstallMessageHandler(&message_capture::handler);
    }
    ~message_capture() { qInstallMessageHandler(previous_); }
    static QStringList& lines() {
        static QStringList l;
        return l;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text) { lines() << text; }
    QtMessageHandler previous_;
};

}  // namespace dlms_test
