/*
 * Turns exchange bytes and free text into the form that goes into trace lines, cutting what
 * follows the settings, reboot and unlock codes. Bytes are judged by their first two values, free
 * text by pattern.
 */
#include "sim/meter/exchange_mask.h"

#include <QRegularExpression>

namespace {

bool is_module_settings(const QByteArray& bytes) {
    return bytes.size() > 3 && static_cast<quint8>(bytes[0]) == 0xEF && static_cast<quint8>(bytes[1]) == 0x46;
}

bool carries_key(const QByteArray& bytes) {
    return bytes.size() > 2 && static_cast<quint8>(bytes[0]) == 0xEF &&
           (static_cast<quint8>(bytes[1]) == 0x82 || static_cast<quint8>(bytes[1]) == 0x85);
}

}  // namespace

namespace exchange_mask {

QByteArray command(const QByteArray& bytes) {
    if (is_module_settings(bytes)) {
        return bytes.left(3).toHex().toUpper();
    }
    if (carries_key(bytes)) {
        return bytes.left(2).toHex().toUpper();
    }
    return bytes.toHex().toUpper();
}

QByteArray reply(const QByteArray& bytes, const QByteArray& command) {
    const bool quoted_field = bytes.size() > 3 && bytes[3] == '"';
    // A plain type reply to a bare EF46 read stays whole, since neither condition holds. The
    // command is needed to catch a settings echo whose text does not start with a quote.
    if (is_module_settings(bytes) && (quoted_field || is_module_settings(command))) {
        return bytes.left(3).toHex().toUpper();
    }
    return bytes.toHex().toUpper();
}

QString text(const QString& text) {
    // Blanks may separate the fields of a command text, as in the station's command templates.
    static const QRegularExpression settings(QStringLiteral("EF ?46 ?([0-9A-F]{2})(?: ?[0-9A-F]{2})+"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression key(QStringLiteral("EF ?(8[25])(?: ?[0-9A-F]{2})+"),
                                        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    // At least one byte must follow the type byte, so EF4602 stays as it is, while EF46024142
    // becomes EF4602….
    out.replace(settings, QStringLiteral("EF46\\1…"));
    out.replace(key, QStringLiteral("EF\\1…"));
    return out;
}

}  // namespace exchange_mask
