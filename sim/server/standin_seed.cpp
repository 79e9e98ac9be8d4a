/*
 * Turns the JSON text of a seed into a checked standin_seed value and stops at the first fault.
 * Reading a file leads to parse, which checks the top-level keys, takes out the arrays and hands
 * each to its section parser; these refuse unknown keys, check one entry at a time and append it
 * to a list. Faults carry the section and index, such as users[2], and the file path is put in
 * front last. The number readers at the end serve the section parsers and also the server, which
 * uses them on request fields.
 */
#include "sim/server/standin_seed.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <cmath>

#include "config/json_strict.h"
#include "sim/server/password_hash.h"

namespace {

// Keys outside these sets are refused, so a misspelt key fails loudly instead of being dropped.
bool only_keys(const QJsonObject& o, const QStringList& allowed, const QString& where, QString* error) {
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!allowed.contains(it.key())) {
            *error = QStringLiteral("%1: unknown key \"%2\"").arg(where, it.key());
            return false;
        }
    }
    return true;
}

// The array of objects under key (empty when absent); where names the enclosing object in errors.
bool array_of_objects(const QJsonObject& top, const QString& key, QJsonArray* out, QString* error,
                      const QString& where = QString()) {
    const QString prefix = where.isEmpty() ? QString() : where + QStringLiteral(": ");
    const QJsonValue v = top.value(key);
    // Only an absent key counts as empty. An explicit null is not undefined, so it goes on to the
    // array check and is refused.
    if (v.isUndefined()) {
        *out = QJsonArray();
        return true;
    }
    if (!v.isArray()) {
        *error = prefix + QStringLiteral("\"%1\" must be an array").arg(key);
        return false;
    }
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isObject()) {
            *error = prefix + QStringLiteral("\"%1\" must hold objects").arg(key);
            return false;
        }
    }
    *out = v.toArray();
    return true;
}

// Expects a list that array_of_objects has passed; otherwise toObject would turn a stray value
// into an empty object and the fault would be reported as a missing name. Entries are appended one
// by one, so after a failure the output list can hold the users before the faulty one.
bool parse_users(const QJsonArray& list, QVector<standin_seed::user>* out, QString* error) {
    QSet<QString> seen;
    for (int i = 0; i < list.size(); ++i) {
        const QJsonObject o = list.at(i).toObject();
        const QString where = QStringLiteral("users[%1]").arg(i);
        if (!only_keys(o, {"name", "display_name", "password", "password_hash", "permissions"}, where,
                       error)) {
            return false;
        }
        standin_seed::user u;
        u.name = o.value("name").toString();
        // toString gives an empty string for an absent key and for a value that is not text, so
        // the emptiness test covers both. Names are compared exactly, with case.
        if (u.name.isEmpty() || seen.contains(u.name)) {
            *error = where + QStringLiteral(": \"name\" missing, empty or repeated");
            return false;
        }
        seen.insert(u.name);
        const QJsonValue display = o.value("display_name");
        if (!display.isUndefined() && !display.isString()) {
            *error = where + QStringLiteral(": \"display_name\" must be text");
            return false;
        }
        // An absent display name falls back to the sign-in name, while an empty text that was
        // given stays empty.
        u.display_name = display.isString() ? display.toString() : u.name;
        const QJsonValue plain = o.value("password");
        const QJsonValue hashed = o.value("password_hash");
        // The two flags are equal when both keys are present or both are absent, and either case
        // is refused. Past this point exactly one of them exists.
        if (plain.isUndefined() == hashed.isUndefined()) {
            *error = where + QStringLiteral(": give exactly one of \"password\" and \"password_hash\"");
            return false;
        }
        if (!plain.isUndefined()) {
            if (!plain.isString() || plain.toString().isEmpty()) {
                *error = where + QStringLiteral(": \"password\" must be non-empty text");
                return false;
            }
            // Hashing happens while parsing, so the plain password never enters the seed value.
            // Each plain password costs one full hash; a ready-made hash costs only the format
            // check below.
            u.password_hash = password_hash::make(plain.toString().toUtf8());
            if (u.password_hash.isEmpty()) {
                *error = where + QStringLiteral(": cannot hash the password");
                return false;
            }
        } else {
            u.password_hash = hashed.toString();
            if (!password_hash::well_formed(u.password_hash)) {
                *error = where + QStringLiteral(": \"password_hash\" is not a pbkdf2-sha256 hash");
                return false;
            }
        }
        const QJsonValue perms = o.value("permissions");
        if (!perms.isUndefined() && !perms.isArray()) {
            *error = where + QStringLiteral(": \"permissions\" must be an array of text");
            return false;
        }
        // An undefined value yields an empty array, so a user without the key gets no permissions.
        // Repeated permissions are kept as given.
        for (const QJsonValue& p : perms.toArray()) {
            if (!p.isString() || p.toString().isEmpty()) {
                *error = where + QStringLiteral(": \"permissions\" must be an array of text");
                return false;
            }
            u.permissions << p.toString();
        }
        out->append(u);
    }
    return true;
}

// Settings are passed on as they are, unknown keys included; only two keys get a closer look. When
// the section is absent the output is left alone, which for a fresh seed means an empty object.
bool parse_settings(const QJsonValue& v, QJsonObject* out, QString* error) {
    if (v.isUndefined()) {
        return true;
    }
    if (!v.isObject()) {
        *error = QStringLiteral("\"settings\" must be an object");
        return false;
    }
    *out = v.toObject();
    // The station reads the presets as a JSON text; an object in the seed is easier to write.
    const QString presets = QStringLiteral("tarvel_calib_dev_settings");
    const QJsonValue p = out->value(presets);
    // The object is replaced by its compact text: {"a": 1} becomes the string {"a":1}. Presets
    // that are already text are kept without being parsed, so broken JSON inside them is not
    // noticed here.
    if (p.isObject()) {
        out->insert(presets, QString::fromUtf8(QJsonDocument(p.toObject()).toJson(QJsonDocument::Compact)));
    } else if (!p.isUndefined() && !p.isString()) {
        *error = QStringLiteral("settings: \"tarvel_calib_dev_settings\" must be an object or text");
        return false;
    }
    const QJsonValue build = out->value("tarvel_calib_ts_build");
    qint64 ignored = 0;
    // This is a check only: the converted number is dropped and the original value stays in the
    // output. The range is that of an unsigned 32-bit number, so 0 and 4294967295 pass while -1
    // and 1.5 do not.
    if (!build.isUndefined() && !standin_seed::int_from_json(build, 0, 4294967295LL, &ignored)) {
        *error = QStringLiteral("settings: \"tarvel_calib_ts_build\" must be a whole number of seconds");
        return false;
    }
    return true;
}

// Order and repeats are kept: unlike devices, the same modem may appear in several entries. An
// absent "cal" becomes an empty string.
bool parse_etalons(const QJsonArray& list, QVector<standin_seed::etalon>* out, QString* error) {
    for (int i = 0; i < list.size(); ++i) {
        const QJsonObject o = list.at(i).toObject();
        const QString where = QStringLiteral("etalons[%1]").arg(i);
        if (!only_keys(o, {"modem_id", "cal"}, where, error)) {
            return false;
        }
        standin_seed::etalon e;
        if (!standin_seed::modem_from_json(o.value("modem_id"), &e.modem_id)) {
            *error = where + QStringLiteral(": \"modem_id\" must be a modem number");
            return false;
        }
        const QJsonValue cal = o.value("cal");
        if (!cal.isUndefined() && !cal.isString()) {
            *error = where + QStringLiteral(": \"cal\" must be text");
            return false;
        }
        e.cal = cal.toString();
        out->append(e);
    }
    return true;
}

// Checks the records of one device but leaves them as JSON. The output is written only once the
// whole list has passed; a device without the key gets an empty array.
bool parse_bs_data(const QJsonObject& device, QJsonArray* out, const QString& where, QString* error) {
    QJsonArray list;
    if (!array_of_objects(device, QStringLiteral("bs_data"), &list, error, where)) {
        return false;
    }
    for (const QJsonValue& item : list) {
        const QJsonObject rec = item.toObject();
        if (!only_keys(rec,
                       {"bs_id", "last_hb_ts", "last_hb_age", "f_offset", "aver_snr", "aver_dl_nsnr",
                        "aver_rssi", "aver_dl_rssi"},
                       where + QStringLiteral(".bs_data"), error)) {
            return false;
        }
        // No field is required, so even an empty record passes, but whatever is present must be a
        // number; null and numeric text are refused.
        for (auto it = rec.begin(); it != rec.end(); ++it) {
            if (!it.value().isDouble()) {
                *error = where + QStringLiteral(".bs_data: \"%1\" must be a number").arg(it.key());
                return false;
            }
        }
        // Both keys describe the time of the last heartbeat, one as a time and the other as an
        // age, so a record with both could contradict itself.
        if (rec.contains("last_hb_ts") && rec.contains("last_hb_age")) {
            *error = where + QStringLiteral(".bs_data: give \"last_hb_ts\" or \"last_hb_age\", not both");
            return false;
        }
    }
    *out = list;
    return true;
}

bool parse_devices(const QJsonArray& list, QVector<standin_seed::device>* out, QString* error) {
    QSet<quint32> seen;
    for (int i = 0; i < list.size(); ++i) {
        const QJsonObject o = list.at(i).toObject();
        const QString where = QStringLiteral("devices[%1]").arg(i);
        if (!only_keys(o, {"modem_id", "allow", "bs_data"}, where, error)) {
            return false;
        }
        standin_seed::device d;
        // The repeat test runs only after modem_from_json has filled the number, and it compares
        // folded values: -1 and 4294967295 are the same modem, so the second of them is refused.
        if (!standin_seed::modem_from_json(o.value("modem_id"), &d.modem_id) || seen.contains(d.modem_id)) {
            *error = where + QStringLiteral(": \"modem_id\" missing, not a modem number or repeated");
            return false;
        }
        seen.insert(d.modem_id);
        const QJsonValue allow = o.value("allow");
        if (!allow.isUndefined() && !allow.isArray()) {
            *error = where + QStringLiteral(": \"allow\" must be an array of status ids");
            return false;
        }
        // Every item must be a whole signed 32-bit number, which is what makes the narrowing to
        // int below lossless. One bad item fails the whole seed.
        for (const QJsonValue& s : allow.toArray()) {
            qint64 id = 0;
            if (!standin_seed::int_from_json(s, INT32_MIN, INT32_MAX, &id)) {
                *error = where + QStringLiteral(": \"allow\" must be an array of status ids");
                return false;
            }
            d.allow << static_cast<int>(id);
        }
        if (!parse_bs_data(o, &d.bs_data, where, error)) {
            return false;
        }
        out->append(d);
    }
    return true;
}

// Each rule pairs a status with the one it must come after. A status may have only one rule, while
// many rules may share the same "after" value.
bool parse_rules(const QJsonArray& list, QVector<standin_seed::check_rule>* out, QString* error) {
    QSet<int> seen;
    for (int i = 0; i < list.size(); ++i) {
        const QJsonObject o = list.at(i).toObject();
        const QString where = QStringLiteral("check_rules[%1]").arg(i);
        if (!only_keys(o, {"status_id", "after"}, where, error)) {
            return false;
        }
        qint64 status = 0;
        qint64 after = 0;
        // The order of the tests matters: the lookup in seen needs the status that the first call
        // writes, and the cast is exact because that call has already limited it to 32 bits.
        if (!standin_seed::int_from_json(o.value("status_id"), INT32_MIN, INT32_MAX, &status) ||
            !standin_seed::int_from_json(o.value("after"), INT32_MIN, INT32_MAX, &after) ||
            seen.contains(static_cast<int>(status))) {
            *error = where + QStringLiteral(": needs a unique \"status_id\" and an \"after\" status id");
            return false;
        }
        seen.insert(static_cast<int>(status));
        out->append({static_cast<int>(status), static_cast<int>(after)});
    }
    return true;
}

bool parse_updates(const QJsonArray& list, QVector<standin_seed::update_file>* out, QString* error) {
    QSet<QString> seen;
    for (int i = 0; i < list.size(); ++i) {
        const QJsonObject o = list.at(i).toObject();
        const QString where = QStringLiteral("updates[%1]").arg(i);
        if (!only_keys(o, {"name", "text", "base64"}, where, error)) {
            return false;
        }
        standin_seed::update_file f;
        f.name = o.value("name").toString();
        if (f.name.isEmpty() || seen.contains(f.name)) {
            *error = where + QStringLiteral(": \"name\" missing, empty or repeated");
            return false;
        }
        seen.insert(f.name);
        const QJsonValue text = o.value("text");
        const QJsonValue b64 = o.value("base64");
        // The first comparison alone would let "text": "x" with "base64": 5 through, as only one
        // of the two is a string. The other tests refuse a key that is present but not text.
        if (text.isString() == b64.isString() || (!text.isUndefined() && !text.isString()) ||
            (!b64.isUndefined() && !b64.isString())) {
            *error = where + QStringLiteral(": give exactly one of \"text\" and \"base64\" as text");
            return false;
        }
        if (text.isString()) {
            f.content = text.toString().toUtf8();
        } else {
            // The abort option makes a character outside the Base64 alphabet an error; by default
            // Qt skips it and would decode damaged content without a word. "QUJD" gives the three
            // bytes ABC.
            const auto decoded = QByteArray::fromBase64Encoding(b64.toString().toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
                *error = where + QStringLiteral(": \"base64\" is not Base64");
                return false;
            }
            f.content = decoded.decoded;
        }
        out->append(f);
    }
    return true;
}

}  // namespace

// Qt exposes JSON numbers as doubles, so whole numbers are recognised by value: 2.0 and 1e3 pass,
// 2.5 does not. The limits are compared as doubles, which is exact for 32-bit ranges but would
// round near the 64-bit ends. On failure the output is not touched.
bool standin_seed::int_from_json(const QJsonValue& v, qint64 min, qint64 max, qint64* out) {
    if (!v.isDouble()) {
        return false;
    }
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min) ||
        d > static_cast<double>(max)) {
        return false;
    }
    *out = static_cast<qint64>(d);
    return true;
}

// The cast wraps modulo 2^32, so a signed number and its unsigned form name the same modem: -1
// becomes 4294967295 and -2147483648 becomes 2147483648.
bool standin_seed::modem_from_json(const QJsonValue& v, quint32* modem) {
    qint64 n = 0;
    if (!int_from_json(v, INT32_MIN, 4294967295LL, &n)) {
        return false;
    }
    *modem = static_cast<quint32>(n);
    return true;
}

bool standin_seed::modem_from_text(const QString& text, quint32* modem) {
    bool ok = false;
    // The fixed base 10 keeps prefixes from changing the meaning: "010" is ten and "0x10" is
    // refused. Empty text fails as well.
    const qint64 n = text.toLongLong(&ok, 10);
    if (!ok || n < INT32_MIN || n > 4294967295LL) {
        return false;
    }
    *modem = static_cast<quint32>(n);
    return true;
}

bool standin_seed::parse(const QByteArray& json, standin_seed* out, QString* error) {
    QString why;
    const QJsonDocument doc = json_strict::parse(json, &why);
    // A null document means that the text did not parse, and why holds the reason; a valid
    // top-level array also ends here but gets the other message.
    if (!doc.isObject()) {
        *error = doc.isNull() ? QStringLiteral("not JSON: %1").arg(why)
                              : QStringLiteral("the seed must be a JSON object");
        return false;
    }
    const QJsonObject top = doc.object();
    if (!only_keys(top, {"users", "settings", "etalons", "devices", "check_rules", "updates"}, "seed",
                   error)) {
        return false;
    }
    // Everything is collected in this local value and copied to the caller at the very end, so a
    // fault in the last section leaves the caller's seed as it was.
    standin_seed s;
    QJsonArray users, etalons, devices, rules, updates;
    // The shape of each list is checked before any section is parsed. The section parsers depend
    // on that, and a wrong type in a later list is reported before time goes into hashing
    // passwords.
    if (!array_of_objects(top, "users", &users, error) ||
        !array_of_objects(top, "etalons", &etalons, error) ||
        !array_of_objects(top, "devices", &devices, error) ||
        !array_of_objects(top, "check_rules", &rules, error) ||
        !array_of_objects(top, "updates", &updates, error)) {
        return false;
    }
    if (!parse_users(users, &s.users, error) || !parse_settings(top.value("settings"), &s.settings, error) ||
        !parse_etalons(etalons, &s.etalons, error) || !parse_devices(devices, &s.devices, error) ||
        !parse_rules(rules, &s.check_rules, error) || !parse_updates(updates, &s.updates, error)) {
        return false;
    }
    *out = s;
    return true;
}

bool standin_seed::read(const QString& path, standin_seed* out, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    const QByteArray bytes = f.readAll();
    // parse has already put the bare fault into the error text, so the path goes in front of it:
    // seed.json: users[0]: "name" missing, empty or repeated.
    if (!parse(bytes, out, error)) {
        *error = path + QStringLiteral(": ") + *error;
        return false;
    }
    return true;
}
