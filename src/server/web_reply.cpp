/*
 * Decodes server reply bodies and station settings into plain Qt values without keeping state.
 * Bodies pass through the strict JSON parser, except the sign-in reply, which is searched as raw
 * bytes. Most decoders take the "data" member of a root object, while telecom replies have an
 * array at the root. Missing or mistyped parts become empty values or defaults, so callers that
 * must tell failure from emptiness need the status or a flag as well.
 */
#include "server/web_reply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

#include "config/json_strict.h"
#include "logging/trace.h"

namespace web_reply {

// A root that is not an object gives an empty object, so the lookups chained onto it find nothing
// and end in empty values.
QJsonObject object(const QByteArray& body) {
    const QJsonDocument doc = json_strict::parse(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Lets numbers and strings be used alike as text: 7 and "7" both give "7". Null, arrays, objects
// and missing values give an empty string.
QString text(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Double: {
            const double d = value.toDouble();
            // Below 2^53 a double holds whole numbers exactly and the cast to qint64 cannot
            // overflow.
            if (std::floor(d) == d && std::fabs(d) < 9007199254740992.0) {
                return QString::number(static_cast<qint64>(d));
            }
            // Seventeen significant digits are enough to read the same double back; 0.1 comes out
            // as 0.10000000000000001.
            return QString::number(d, 'g', 17);
        }
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        default:
            return QString();
    }
}

QVariantMap settings(const QByteArray& body) {
    return object(body).value(QStringLiteral("data")).toObject().toVariantMap();
}

QStringList permissions(const QByteArray& body) {
    QStringList names;
    const QJsonArray data = object(body).value(QStringLiteral("data")).toArray();
    for (const QJsonValue& v : data) {
        names << text(v);
    }
    return names;
}

QVariantMap etalons(const QByteArray& body) {
    QVariantMap etalons;
    const QJsonArray data = object(body).value(QStringLiteral("data")).toArray();
    for (const QJsonValue& v : data) {
        const QJsonObject e = v.toObject();
        // An entry without a modem number can name no reference meter.
        if (!e.contains(QStringLiteral("modem_id"))) {
            continue;
        }
        // Keys are text, so 1001 and "1001" are the same meter, and a later entry replaces an
        // earlier one. A missing "cal" is stored as an empty string.
        etalons.insert(text(e.value(QStringLiteral("modem_id"))), text(e.value(QStringLiteral("cal"))));
    }
    return etalons;
}

// Only the first entry is used; if it is not an object, the map is empty.
QVariantMap modem_info(const QByteArray& body) {
    const QJsonArray data = object(body).value(QStringLiteral("data")).toArray();
    return data.isEmpty() ? QVariantMap() : data.first().toObject().toVariantMap();
}

QVariantList data_list(const QByteArray& body) {
    return object(body).value(QStringLiteral("data")).toArray().toVariantList();
}

// The flag is written unconditionally, so is_object must not be null. A body of {} sets it to true
// with an empty map.
QVariantMap check_action(const QByteArray& body, bool* is_object) {
    const QJsonDocument doc = json_strict::parse(body);
    *is_object = doc.isObject();
    return doc.isObject() ? doc.object().toVariantMap() : QVariantMap();
}

namespace {

// A whole number from low to high, as a number or as decimal text; false for anything else (a
// conversion of a double out of range has no defined result).
bool whole_in(const QVariant& v, double low, double high, double* out) {
    bool ok = false;
    const double d = v.userType() == QMetaType::QString ? v.toString().toDouble(&ok) : v.toDouble(&ok);
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!ok || !(d >= low && d <= high) || std::floor(d) != d) {
        return false;
    }
    *out = d;
    return true;
}

}  // namespace

// A field that is missing or out of range keeps the default of calib_log_entry; the other fields
// are still read.
calib_log_entry calib_log_entry_of(const QVariant& entry) {
    const QVariantMap m = entry.toMap();
    calib_log_entry e;
    double d = 0;
    // Modem numbers are unsigned 32-bit and travel on as the int of the same bits.
    if (whole_in(m.value(QStringLiteral("modem_id")), -2147483648.0, 4294967295.0, &d)) {
        // The steps through qint64 and quint32 keep the conversion from double defined: 4294967295
        // and -1 both end as -1.
        e.modem = static_cast<int>(static_cast<quint32>(static_cast<qint64>(d)));
    }
    if (whole_in(m.value(QStringLiteral("timestamp")), 0, 4294967295.0, &d)) {
        e.time_s = static_cast<unsigned int>(d);
    }
    e.text = m.value(QStringLiteral("log")).toString();
    return e;
}

QByteArray api_key(const QByteArray& body) {
    const QJsonObject data = object(body).value(QStringLiteral("data")).toObject();
    return text(data.value(QStringLiteral("key"))).toLocal8Bit();
}

// The hex text becomes raw bytes, so 32 digits give 16 bytes.
QByteArray update_md5(const QByteArray& body) {
    const QJsonObject map = object(body);
    if (map.isEmpty()) {
        return QByteArray();
    }
    return QByteArray::fromHex(text(map.value(QStringLiteral("md5"))).toLatin1());
}

QVariantMap telecom_modem_info(const QByteArray& body) {
    const QJsonDocument doc = json_strict::parse(body);
    if (!doc.isArray() || doc.array().isEmpty()) {
        return QVariantMap();
    }
    return doc.array().first().toObject().toVariantMap();
}

// The caption runs from the first '=' to a zero byte or the end, so "a=b=c" gives "b=c". An empty
// caption still returns true; without '=' the result is false and *caption is untouched.
bool sign_in_caption(const QByteArray& body, QString* caption) {
    const int eq = body.indexOf('=');
    if (eq < 0) {
        return false;
    }
    QByteArray text = body.mid(eq + 1);
    const int zero = text.indexOf('\0');
    if (zero >= 0) {
        text.truncate(zero);
    }
    *caption = QString::fromUtf8(text);
    return true;
}

// Accepts a whole number or its decimal text, so 12 and " 12 " both give 12. A missing setting
// gives the largest 32-bit value silently; "-1" or 12.5 gives the same value with a log line.
uint32_t min_build(const QVariantMap& settings) {
    const QVariant value = settings.value(QStringLiteral("tarvel_calib_ts_build"));
    constexpr uint32_t kNone = 4294967295u;
    if (!value.isValid()) {
        return kNone;
    }
    if (value.type() == QVariant::String) {
        bool ok = false;
        const uint n = value.toString().trimmed().toUInt(&ok);
        if (ok) {
            return n;
        }
    } else if (value.canConvert<double>() && value.type() != QVariant::Bool) {
        // Booleans were excluded above because they convert to double, and true would pass as
        // build 1.
        bool ok = false;
        const double d = value.toDouble(&ok);
        if (ok && d >= 0 && d <= double(kNone) && std::floor(d) == d) {
            return static_cast<uint32_t>(d);
        }
    }
    TRACE_EXC << "tarvel_calib_ts_build is not a build stamp:" << value.toString();
    return kNone;
}

// The setting is a string that itself contains JSON, so it needs a second parse. Text that is not
// an object gives an empty map.
QVariantMap presets(const QVariantMap& settings) {
    const QString presets_text = settings.value(QStringLiteral("tarvel_calib_dev_settings")).toString();
    return json_strict::parse(presets_text.toUtf8()).object().toVariantMap();
}

}  // namespace web_reply
