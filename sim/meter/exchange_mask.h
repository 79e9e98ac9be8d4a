#pragma once

#include <QByteArray>
#include <QString>

// What of a meter exchange may go into a trace line. The module-settings command carries the APN,
// login and password, the reboot and unlock commands a key of the firmware: the bench traces them
// as the station does, at every log level, so that a bench log can be handed on like a station's.
namespace exchange_mask {

// A command as upper-case hexadecimal: a module-settings command (EF 46 and more than one byte after
// it) cut to its first three bytes, a reboot or unlock command (EF 82, EF 85) to its two command bytes.
QByteArray command(const QByteArray& bytes);
// A reply as upper-case hexadecimal: a module-settings echo (EF 46 with a quoted field right after the
// type byte, or any EF 46 reply to a settings command) cut to its first three bytes.
QByteArray reply(const QByteArray& bytes, const QByteArray& command);
// Free text that may hold command texts in hexadecimal (a downlink, a request or reply body): every
// module-settings command is cut after its type byte, every reboot or unlock command after its code.
QString text(const QString& text);

}  // namespace exchange_mask
