/*
 * Shapes the answer of an echoing meter into that of another model. The settings are read from
 * JSON into a plain value, with() lays the active faults over a copy, and reply() then keeps,
 * replaces or drops the echo. Since reply() looks only at its own fields, faults count only when
 * it is called on the copy that with() returned. The command tests are static and depend on the
 * bytes alone.
 */
#include "sim/meter/meter_dialect.h"

#include <QJsonObject>
#include <QRegularExpression>

#include "sim/meter/meter_faults.h"

namespace {

quint8 byte_at(const QByteArray& b, int i) {
    return quint8(b[i]);
}

bool fail(QString* error, const QString& where, const QString& what) {
    *error = QStringLiteral("%1: %2").arg(where, what);
    return false;
}

}  // namespace

QString meter_dialect::ack_name(ack a) {
    switch (a) {
        case ack::echo:
            return QStringLiteral("echo");
        case ack::short_form:
            return QStringLiteral("short");
        case ack::status:
            return QStringLiteral("status");
    }
    return QString();
}

bool meter_dialect::ack_from_name(const QString& name, ack* out) {
    // Matching through ack_name keeps the spelling in one place; a new ack value must be added to
    // this list as well, or its name is rejected.
    for (ack a : {ack::echo, ack::short_form, ack::status}) {
        if (name == ack_name(a)) {
            *out = a;
            return true;
        }
    }
    return false;
}

bool meter_dialect::read(const QJsonValue& v, meter_dialect* out, const QString& where, QString* error) {
    if (!v.isObject()) {
        return fail(error, where, QStringLiteral("an object is needed"));
    }
    const QJsonObject o = v.toObject();
    // Keys are checked before values, so a misspelled key is an error instead of silently leaving
    // the default in force.
    for (auto it = o.begin(); it != o.end(); ++it) {
        static const QStringList known{QStringLiteral("write_ack"), QStringLiteral("status"),
                                       QStringLiteral("answers_unawaited"), QStringLiteral("unsolicited"),
                                       QStringLiteral("unsolicited_every")};
        if (!known.contains(it.key())) {
            return fail(error, where + QLatin1Char('.') + it.key(), QStringLiteral("unknown key"));
        }
    }
    // Values are gathered in a local copy and handed over at the end, so a failed read leaves *out
    // unchanged.
    meter_dialect d;
    if (o.contains(QLatin1String("write_ack")) &&
        !ack_from_name(o.value(QLatin1String("write_ack")).toString(), &d.write_ack)) {
        return fail(error, where + QStringLiteral(".write_ack"),
                    QStringLiteral("echo, short or status is needed"));
    }
    if (o.contains(QLatin1String("status"))) {
        const QJsonValue s = o.value(QLatin1String("status"));
        const double n = s.toDouble(-1);
        // The range is tested before the cast, which keeps int(n) within bounds; 2.5 fails because
        // the cast gives 2. Zero is refused since it would look the same as the short form.
        if (!s.isDouble() || n < 1 || n > 255 || n != double(int(n))) {
            return fail(error, where + QStringLiteral(".status"),
                        QStringLiteral("a whole number from 1 to 255 is needed"));
        }
        d.status = quint8(n);
    }
    if (o.contains(QLatin1String("answers_unawaited"))) {
        const QJsonValue b = o.value(QLatin1String("answers_unawaited"));
        if (!b.isBool()) {
            return fail(error, where + QStringLiteral(".answers_unawaited"),
                        QStringLiteral("true or false is needed"));
        }
        d.answers_unawaited = b.toBool();
    }
    if (o.contains(QLatin1String("unsolicited"))) {
        static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2}){1,64}$"));
        const QString text = o.value(QLatin1String("unsolicited")).toString();
        if (text == QLatin1String("identity")) {
            d.unsolicited_identity = true;
        } else if (hex.match(text).hasMatch()) {
            d.unsolicited = QByteArray::fromHex(text.toLatin1());
        } else {
            return fail(error, where + QStringLiteral(".unsolicited"),
                        QStringLiteral("\"identity\" or 1 to 64 bytes of hexadecimal are needed"));
        }
    }
    if (o.contains(QLatin1String("unsolicited_every"))) {
        const QJsonValue s = o.value(QLatin1String("unsolicited_every"));
        const double n = s.toDouble(-1);
        if (!s.isDouble() || n < 1 || n > 1000000 || n != double(int(n))) {
            return fail(error, where + QStringLiteral(".unsolicited_every"),
                        QStringLiteral("a whole number from 1 to 1000000 is needed"));
        }
        d.unsolicited_every = int(n);
    }
    *out = d;
    return true;
}

meter_dialect meter_dialect::with(const meter_faults& faults) const {
    meter_dialect d = *this;
    // When both acknowledgement faults are on, ack_status wins. The dialect itself is not touched,
    // so switching a fault off brings its own behaviour back.
    if (faults.has(meter_fault::ack_status)) {
        d.write_ack = ack::status;
    } else if (faults.has(meter_fault::ack_short)) {
        d.write_ack = ack::short_form;
    }
    if (faults.has(meter_fault::unawaited_silent)) {
        d.answers_unawaited = false;
    }
    if (faults.has(meter_fault::unsolicited_identity)) {
        d.unsolicited_identity = true;
    }
    return d;
}

bool meter_dialect::is_write(const QByteArray& command) {
    if (command.size() < 3) {
        return false;
    }
    if (byte_at(command, 0) == 0xED) {
        const quint8 space = byte_at(command, 1);
        // The address length counts the two leading bytes: ED4060030A03 is six bytes and a read,
        // and one more byte makes it a write. Other second bytes give 0 and are never writes.
        const int address = space == 0x40 ? 6 : (space == 0xE0 ? 4 : 0);
        return address > 0 && command.size() > address;
    }
    if (byte_at(command, 0) != 0xEF) {
        return false;
    }
    switch (byte_at(command, 1)) {
        // Commands that carry data but store nothing: identity, values, archives, correction, module
        // state, radio status, reboot, unlock.
        case 0x06:
        case 0x0A:
        case 0x0F:
        case 0x10:
        case 0x1F:
        case 0x47:
        case 0x4A:
        case 0x82:
        case 0x85:
            return false;
        // Any other EF command with data counts as a write, so a new one that stores nothing must
        // join the list above.
        default:
            return true;
    }
}

bool meter_dialect::is_sent_unawaited(const QByteArray& command) {
    static const QByteArray relay = QByteArray::fromHex("ED4060030A03");
    // The bare six-byte register is a read that a station waits for, so a value must follow before
    // it counts here.
    return (command.size() > relay.size() && command.startsWith(relay)) ||
           (command.size() > 2 && byte_at(command, 0) == 0xEF && byte_at(command, 1) == 0x1F);
}

QByteArray meter_dialect::reply(const QByteArray& command, const QByteArray& echo) const {
    // Silence stays silence: a missing echo must not turn into an acknowledgement.
    if (echo.isEmpty()) {
        return echo;
    }
    if (!answers_unawaited && is_sent_unawaited(command)) {
        return QByteArray();
    }
    // EF1F is not a write, so where it is answered at all it keeps its echo even in the short and
    // status forms.
    if (write_ack == ack::echo || !is_write(command)) {
        return echo;
    }
    // For ED4060030A0301 the short form is ED4000, and status 0x01 gives ED4001.
    return command.left(2) + char(write_ack == ack::status ? status : 0x00);
}
