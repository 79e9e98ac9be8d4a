/*
 * Turns the JSON of a bench file into a bench_config and reports the first problem with its place,
 * such as meters[0].modem. read() loads the file and passes its bytes to parse(), which checks the
 * root keys, reads the load and the circuit, runs read_meter() on each entry and then looks for
 * names, modems and links used twice. The helpers return false with the error text filled in, and
 * an absent optional key leaves its target as it was. parse() works on a local config and copies
 * it out at the very end, so a failure leaves the caller's config untouched.
 */
#include "sim/meter/bench_file.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <initializer_list>

#include "config/json_strict.h"
#include "sim/meter/calib_table.h"

namespace {

// 1 << 20 is 1048576 bytes, or 1 MiB.
constexpr qint64 kMaxFileBytes = 1 << 20;

// Sensor errors of a meter under calibration when the bench file names none: small enough for
// the station's corrections, large enough that it has to make them.
constexpr double kDefaultErrorU = 0.012;
// Used for all three phases and also for the IN quantity.
constexpr double kDefaultErrorI = -0.018;
constexpr double kDefaultErrorP = 0.008;
constexpr double kDefaultErrorQ = 0.011;

// The result is always false, so a caller can report and leave with "return fail(...)". The error
// pointer is written without a test and must not be null.
bool fail(QString* error, const QString& where, const QString& what) {
    *error = where.isEmpty() ? what : QStringLiteral("%1: %2").arg(where, what);
    return false;
}

// Builds the dotted place of a key: "load" and "noise" give "load.noise", while an empty place,
// which stands for the root object, gives just "noise".
QString place(const QString& where, const char* key) {
    return where.isEmpty() ? QString::fromLatin1(key) : where + QLatin1Char('.') + QLatin1String(key);
}

// Keys outside the known ones are refused with their place, so that a misspelt key ("modme") fails
// loudly instead of leaving a default in its stead.
bool only_keys(const QJsonObject& o, std::initializer_list<const char*> known, const QString& where,
               QString* error) {
    // Stops at the first unknown key, so a file with several mistakes reports them one run at a
    // time.
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool found = false;
        for (const char* key : known) {
            found = found || it.key() == QLatin1String(key);
        }
        if (!found) {
            const QString at = where.isEmpty() ? it.key() : where + QLatin1Char('.') + it.key();
            return fail(error, at, QStringLiteral("unknown key"));
        }
    }
    return true;
}

// Asks for whole bytes: "EF09" passes, "EF0" and empty text do not. QByteArray::fromHex() skips
// characters that are not hexadecimal digits, so bad text has to be caught here before it is
// decoded.
bool is_hex(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2})+$"));
    return hex.match(text).hasMatch();
}

// An absent key is a success that leaves *out alone, so the caller presets the default. Both
// limits are included. A key that is present with null or with a number in quotes is refused, as
// it is neither undefined nor a number.
bool number(const QJsonObject& o, const char* key, double lo, double hi, double* out, const QString& where,
            QString* error) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) {
        return true;
    }
    if (!v.isDouble() || v.toDouble() < lo || v.toDouble() > hi) {
        return fail(error, place(where, key),
                    QStringLiteral("a number from %1 to %2 is needed").arg(lo).arg(hi));
    }
    *out = v.toDouble();
    return true;
}

// Works through number() on a double copy, so an absent key brings the preset value back. A double
// holds whole numbers exactly up to 2^53, far above the limits used in this file; larger limits
// would lose digits.
bool integer(const QJsonObject& o, const char* key, qint64 lo, qint64 hi, qint64* out, const QString& where,
             QString* error) {
    double d = double(*out);
    if (!number(o, key, double(lo), double(hi), &d, where, error)) {
        return false;
    }
    // The range check has already run, so the cast cannot overflow for the limits in use. 2.0
    // passes as 2, while 2.5 is refused.
    if (d != double(qint64(d))) {
        return fail(error, place(where, key), QStringLiteral("a whole number is needed"));
    }
    *out = qint64(d);
    return true;
}

// Lets a field of any number type use integer(). The cast back to T is not checked, so lo and hi
// must lie within the range of T.
template <typename T>
bool integer_as(const QJsonObject& o, const char* key, qint64 lo, qint64 hi, T* out, const QString& where,
                QString* error) {
    qint64 v = qint64(*out);
    if (!integer(o, key, lo, hi, &v, where, error)) {
        return false;
    }
    *out = T(v);
    return true;
}

// Only JSON true and false count; 0, 1 and "true" in quotes are refused.
bool boolean(const QJsonObject& o, const char* key, bool* out, const QString& where, QString* error) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) {
        return true;
    }
    if (!v.isBool()) {
        return fail(error, place(where, key), QStringLiteral("true or false is needed"));
    }
    *out = v.toBool();
    return true;
}

// "circuit": "series" or "isolated", the named form of series_current; both given must agree.
bool read_circuit(const QJsonObject& root, bool* series, QString* error) {
    const QJsonValue v = root.value(QLatin1String("circuit"));
    if (v.isUndefined()) {
        return true;
    }
    const QString text = v.toString();
    if (!v.isString() || (text != QLatin1String("series") && text != QLatin1String("isolated"))) {
        return fail(error, QStringLiteral("circuit"), QStringLiteral("\"series\" or \"isolated\" is needed"));
    }
    const bool wanted = text == QLatin1String("series");
    // *series already holds the value of series_current, so boolean() has to run first in parse().
    // The contradiction is tested only when that key is in the file: otherwise false is merely the
    // default, and "series" alone must be able to replace it.
    if (root.contains(QLatin1String("series_current")) && wanted != *series) {
        return fail(error, QStringLiteral("circuit"), QStringLiteral("contradicts series_current"));
    }
    *series = wanted;
    return true;
}

// Works from the general to the particular: the values of the load object fill all phases, then
// the entries of "phases" change single ones.
bool read_load(const QJsonObject& o, bench_load* load, QString* error) {
    const QString where = QStringLiteral("load");
    if (!only_keys(o, {"voltage", "current", "phi", "frequency", "angles", "phases", "noise"}, where,
                   error)) {
        return false;
    }
    // Phase 0 supplies the defaults for keys that are absent.
    bench_load::phase all = load->phases[0];
    if (!number(o, "voltage", 0, 1000, &all.voltage, where, error) ||
        !number(o, "current", 0, 200, &all.current, where, error) ||
        !number(o, "phi", -180, 180, &all.phi, where, error) ||
        !number(o, "frequency", 0, 1000, &load->frequency, where, error) ||
        !number(o, "noise", 0, 0.1, &load->noise, where, error)) {
        return false;
    }
    // Has to come before "phases" is read, or it would overwrite the values given there. With
    // voltage 230, current 5 and phases [{"current": 10}], the first phase gets 230 and 10, the
    // others 230 and 5.
    for (bench_load::phase& p : load->phases) {
        p = all;
    }
    const QJsonValue angles = o.value(QLatin1String("angles"));
    if (!angles.isUndefined()) {
        const QJsonArray a = angles.toArray();
        // toArray() gives an empty array for any other type, so the size test refuses those too.
        if (a.size() != 2 || !a[0].isDouble() || !a[1].isDouble()) {
            return fail(error, where + ".angles", QStringLiteral("two numbers are needed"));
        }
        load->angle21 = a[0].toDouble();
        load->angle32 = a[1].toDouble();
    }
    const QJsonValue phases = o.value(QLatin1String("phases"));
    if (!phases.isUndefined()) {
        const QJsonArray a = phases.toArray();
        if (!phases.isArray() || a.isEmpty() || a.size() > 3) {
            return fail(error, where + ".phases", QStringLiteral("one to three objects are needed"));
        }
        // The size test above keeps i at 2 or less. Phases beyond the end of the list keep the
        // common values.
        for (int i = 0; i < a.size(); ++i) {
            const QString at = QStringLiteral("%1.phases[%2]").arg(where).arg(i);
            if (!a[i].isObject()) {
                return fail(error, at, QStringLiteral("an object is needed"));
            }
            const QJsonObject p = a[i].toObject();
            bench_load::phase& ph = load->phases[i];
            // ph already holds the common values, so a key missing from this entry keeps them.
            if (!only_keys(p, {"voltage", "current", "phi"}, at, error) ||
                !number(p, "voltage", 0, 1000, &ph.voltage, at, error) ||
                !number(p, "current", 0, 200, &ph.current, at, error) ||
                !number(p, "phi", -180, 180, &ph.phi, at, error)) {
                return false;
            }
        }
    }
    return true;
}

// {"u": .., "i": .., "p": .., "q": .., "f": ..} for a whole kind, "UA", "IB", ... for one quantity.
bool read_quantities(const QJsonValue& v, double* out, double lo, double hi, const QString& where,
                     QString* error) {
    // Two passes make the order of keys irrelevant: whole kinds are spread first, then single
    // quantities overwrite them. {"u": 0.01, "UB": 0.02} ends with 0.01 for the other two voltages
    // and 0.02 for UB.
    if (!v.isObject()) {
        return fail(error, where, QStringLiteral("an object is needed"));
    }
    const QJsonObject o = v.toObject();
    const char* const kinds[] = {"u", "i", "p", "q", "f"};
    // Runs parallel to kinds: entry k is the first slot of that kind. The loop below counts on
    // from it, so the phases of a kind must stay next to each other in meter_quantity.
    const meter_quantity first[] = {meter_quantity::UA, meter_quantity::IA, meter_quantity::PA,
                                    meter_quantity::QA, meter_quantity::F};
    for (int k = 0; k < 5; ++k) {
        double value = 0.0;
        if (!o.contains(QLatin1String(kinds[k]))) {
            continue;
        }
        if (!number(o, kinds[k], lo, hi, &value, where, error)) {
            return false;
        }
        // The frequency has one slot, each other kind three; writing three from F would reach into
        // slots that are not its own.
        const int count = first[k] == meter_quantity::F ? 1 : 3;
        for (int j = 0; j < count; ++j) {
            out[int(first[k]) + j] = value;
        }
        // IN is not among the three slots counted from IA, so "i" sets it separately. An "IN" key
        // can still override it in the second pass.
        if (first[k] == meter_quantity::IA) {
            out[int(meter_quantity::IN)] = value;
        }
    }
    for (auto it = o.begin(); it != o.end(); ++it) {
        meter_quantity q;
        // The one-letter kinds were handled and range-checked in the first pass. Any other
        // one-letter key goes on to the name lookup.
        if (it.key().size() == 1) {
            bool kind = false;
            for (const char* k : kinds) {
                kind = kind || it.key() == QLatin1String(k);
            }
            if (kind) {
                continue;
            }
        }
        if (!meter_quantity_from_name(it.key(), &q)) {
            return fail(error, where + "." + it.key(), QStringLiteral("unknown quantity"));
        }
        if (!it.value().isDouble() || it.value().toDouble() < lo || it.value().toDouble() > hi) {
            return fail(error, where + "." + it.key(),
                        QStringLiteral("a number from %1 to %2 is needed").arg(lo).arg(hi));
        }
        // Indexed by the enum value, so the caller's array needs a slot for every meter_quantity.
        out[int(q)] = it.value().toDouble();
    }
    return true;
}

// All keys are optional; an empty object leaves the options as they were.
bool read_module(const QJsonValue& v, comm_module::options* m, const QString& where, QString* error) {
    if (!v.isObject()) {
        return fail(error, where, QStringLiteral("an object is needed"));
    }
    const QJsonObject o = v.toObject();
    if (!only_keys(o, {"type", "text", "configure_ms", "configured"}, where, error)) {
        return false;
    }
    const QJsonValue type = o.value(QLatin1String("type"));
    // Text must be one of the four names, which stand for the numbers 0, 2, 5 and 7. Anything else
    // goes to integer_as(), which takes a number from 0 to 255, keeps the preset for an absent key
    // and refuses other types.
    if (type.isString()) {
        const QString t = type.toString();
        if (t == QLatin1String("none")) {
            m->type = 0;
        } else if (t == QLatin1String("2G")) {
            m->type = 2;
        } else if (t == QLatin1String("4G")) {
            m->type = 5;
        } else if (t == QLatin1String("NB-IOT")) {
            m->type = 7;
        } else {
            return fail(error, where + ".type",
                        QStringLiteral("\"none\", \"2G\", \"4G\", \"NB-IOT\" or a number"));
        }
    } else if (!integer_as(o, "type", 0, 255, &m->type, where, error)) {
        return false;
    }
    const QJsonValue text = o.value(QLatin1String("text"));
    if (!text.isUndefined()) {
        // The limit counts UTF-8 bytes, not characters: 67 characters of three bytes each make 201
        // bytes and are refused.
        if (!text.isString() || text.toString().toUtf8().size() > 200) {
            return fail(error, where + ".text", QStringLiteral("a text of at most 200 bytes is needed"));
        }
        m->text = text.toString();
    }
    return integer_as(o, "configure_ms", 0, 3600000, &m->configure_ms, where, error) &&
           boolean(o, "configured", &m->configured, where, error);
}

// Appends in file order. An empty array is accepted and adds nothing, and a key missing from an
// entry keeps the default of radio_station.
bool read_stations(const QJsonValue& v, QVector<radio_station>* out, const QString& where, QString* error) {
    if (!v.isArray()) {
        return fail(error, where, QStringLiteral("an array is needed"));
    }
    const QJsonArray a = v.toArray();
    for (int i = 0; i < a.size(); ++i) {
        const QString at = QStringLiteral("%1[%2]").arg(where).arg(i);
        if (!a[i].isObject()) {
            return fail(error, at, QStringLiteral("an object is needed"));
        }
        const QJsonObject o = a[i].toObject();
        radio_station s;
        if (!only_keys(
                o, {"bs_id", "f_offset", "aver_snr", "aver_dl_nsnr", "aver_rssi", "aver_dl_rssi", "age_s"},
                at, error) ||
            !integer_as(o, "bs_id", 0, 0xFFFFFFFFLL, &s.bs_id, at, error) ||
            !integer_as(o, "f_offset", -1000000, 1000000, &s.f_offset, at, error) ||
            !integer_as(o, "aver_snr", -1000, 1000, &s.aver_snr, at, error) ||
            !integer_as(o, "aver_dl_nsnr", -1000, 1000, &s.aver_dl_nsnr, at, error) ||
            !number(o, "aver_rssi", -300, 100, &s.aver_rssi, at, error) ||
            !number(o, "aver_dl_rssi", -300, 100, &s.aver_dl_rssi, at, error) ||
            !integer_as(o, "age_s", 0, 100000000, &s.age_s, at, error)) {
            return false;
        }
        out->append(s);
    }
    return true;
}

// Only switches faults on: those already set in *out stay set, and a name listed twice has the
// same effect as once.
bool read_faults(const QJsonValue& v, meter_faults* out, const QString& where, QString* error) {
    if (!v.isArray()) {
        return fail(error, where, QStringLiteral("an array of fault names is needed"));
    }
    for (const QJsonValue& name : v.toArray()) {
        meter_fault f;
        // An entry that is not a string fails on the first test, so from_name() sees only real
        // text. The message lists the known names to help with a misspelt one.
        if (!name.isString() || !meter_faults::from_name(name.toString(), &f)) {
            return fail(
                error, where,
                QStringLiteral("unknown fault %1 (known: %2)")
                    .arg(name.toVariant().toString(), meter_faults::names().join(QStringLiteral(", "))));
        }
        out->set(f, true);
    }
    return true;
}

// Checks the length along with the leading bytes. EF takes one more byte (2 in all), ED40 four
// more (6 in all) and EDE0 two more (4 in all); for example EF09 passes, while ED40 alone does
// not.
bool valid_setting_prefix(const QByteArray& p) {
    if (p.size() == 2 && quint8(p[0]) == 0xEF) {
        return true;
    }
    return p.size() >= 2 && quint8(p[0]) == 0xED &&
           ((quint8(p[1]) == 0x40 && p.size() == 6) || (quint8(p[1]) == 0xE0 && p.size() == 4));
}

bool read_settings(const QJsonValue& v, QMap<QByteArray, QByteArray>* out, const QString& where,
                   QString* error) {
    if (!v.isObject()) {
        return fail(error, where, QStringLiteral("an object is needed"));
    }
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        // Decoded before the key is checked, which is harmless because the result is used only
        // after is_hex() has accepted the text.
        const QByteArray prefix = QByteArray::fromHex(it.key().toLatin1());
        if (!is_hex(it.key()) || !valid_setting_prefix(prefix)) {
            return fail(error, where + "." + it.key(),
                        QStringLiteral("a command prefix is needed: EFxx, ED40xxxxxxxx or EDE0xxxx"));
        }
        if (!it.value().isString() || !is_hex(it.value().toString())) {
            return fail(error, where + "." + it.key(), QStringLiteral("hexadecimal bytes are needed"));
        }
        // The map is keyed by the decoded bytes, so "ef01" and "EF01" are one prefix, and the one
        // visited later replaces the other.
        out->insert(prefix, QByteArray::fromHex(it.value().toString().toLatin1()));
    }
    return true;
}

bool read_events(const QJsonValue& v, QVector<QPair<int, quint8>>* out, const QString& where,
                 QString* error) {
    if (!v.isArray()) {
        return fail(error, where, QStringLiteral("an array is needed"));
    }
    const QJsonArray a = v.toArray();
    for (int i = 0; i < a.size(); ++i) {
        const QString at = QStringLiteral("%1[%2]").arg(where).arg(i);
        const QJsonObject o = a[i].toObject();
        int poll = 0;
        int event = 0;
        // Both keys are required, so their presence is tested here: integer_as() would accept an
        // absent one and leave the 0 set above. A value that is not an object became an empty one
        // in toObject() and is refused here as well.
        if (!a[i].isObject() || !o.contains(QLatin1String("poll")) || !o.contains(QLatin1String("event"))) {
            return fail(error, at, QStringLiteral("an object with \"poll\" and \"event\" is needed"));
        }
        if (!only_keys(o, {"poll", "event"}, at, error) ||
            !integer_as(o, "poll", 1, 1000000, &poll, at, error) ||
            !integer_as(o, "event", 0, 255, &event, at, error)) {
            return false;
        }
        // event was limited to 0..255, so the cast to quint8 loses nothing.
        out->append({poll, quint8(event)});
    }
    return true;
}

// Fills *m, which the caller passes in with its defaults. The index gives the default name and
// modem and shifts the seed; defaults is the root object of the file, from which the bench-wide
// values are taken. On failure *m may be partly filled, and parse() drops it.
bool read_meter(const QJsonObject& o, int index, const QJsonObject& defaults, meter_options* m,
                QString* error) {
    const QString where = QStringLiteral("meters[%1]").arg(index);
    if (!only_keys(
            o, {"name",       "link",           "reference",  "hardware",   "revision",       "software",
                "modem",      "errors",         "gains",      "calib_hex",  "settings",       "relay",
                "telesignal", "module",         "stations",   "station_id", "faults",         "corrupt_every",
                "restart_ms", "reply_delay_ms", "unlock_hex", "reboot_hex", "events_on_poll", "dialect"},
            where, error)) {
        return false;
    }
    static const QRegularExpression name_form(QStringLiteral("^[A-Za-z0-9_.-]{1,40}$"));
    // The default counts from 1: the entry at index 0 becomes "meter1".
    m->name = o.value(QLatin1String("name")).toString(QStringLiteral("meter%1").arg(index + 1));
    if (!name_form.match(m->name).hasMatch()) {
        return fail(error, where + ".name",
                    QStringLiteral("letters, digits, '_', '.', '-' (at most 40) are needed"));
    }
    const QJsonValue link = o.value(QLatin1String("link"));
    // An absent link becomes empty text, which parse() leaves out of its duplicate check; a link
    // that is present must not be empty.
    if (!link.isUndefined() && (!link.isString() || link.toString().isEmpty())) {
        return fail(error, where + ".link", QStringLiteral("a path is needed"));
    }
    m->link = link.toString();
    // Read ahead of the errors, because it decides further down whether default errors are filled
    // in.
    if (!boolean(o, "reference", &m->reference, where, error)) {
        return false;
    }

    const QJsonValue hw = o.value(QLatin1String("hardware"));
    const QStringList hw_parts = hw.toString().split(QLatin1Char('.'));
    // Only text with exactly four dotted parts is taken this way and sets the revision too;
    // everything else is read as a plain code.
    if (hw.isString() && hw_parts.size() == 4) {
        // A whole hardware version text: 1.3.4.0 is code 0x13, revision 0x40.
        int nibble[4];
        for (int i = 0; i < 4; ++i) {
            bool ok = false;
            nibble[i] = hw_parts[i].toInt(&ok);
            if (!ok || nibble[i] < 0 || nibble[i] > 15) {
                return fail(error, where + ".hardware", QStringLiteral("four numbers 0..15 are needed"));
            }
        }
        m->hardware = nibble[0] * 16 + nibble[1];
        m->revision = nibble[2] * 16 + nibble[3];
    } else {
        // The hardware is required: an absent key turns into empty text, for which parse_code()
        // returns -1.
        m->hardware = bench_file::parse_code(hw.toVariant());
        if (m->hardware < 0) {
            return fail(error, where + ".hardware",
                        QStringLiteral("a hardware code such as \"0x13\" is needed"));
        }
    }
    // Comes after the hardware, so an explicit revision wins over the one from a four-part
    // version. With neither, the revision keeps its preset.
    if (o.contains(QLatin1String("revision"))) {
        m->revision = bench_file::parse_code(o.value(QLatin1String("revision")).toVariant());
        if (m->revision < 0) {
            return fail(error, where + ".revision",
                        QStringLiteral("a revision code such as \"0x40\" is needed"));
        }
    }
    const QJsonValue sw = o.value(QLatin1String("software"));
    // A value that is not text reads as empty here and is refused by parse_software().
    if (!sw.isUndefined() && !bench_file::parse_software(sw.toString(), &m->software_hi, &m->software_lo)) {
        return fail(error, where + ".software",
                    QStringLiteral("a version such as \"0.0.6.7\" or \"6.07\" is needed"));
    }
    // Meters without a modem number get 9000001, 9000002 and so on by position. A number given
    // elsewhere in the file can still equal one of these, which parse() then reports.
    qint64 modem = 9000001 + index;
    if (!integer(o, "modem", 1, 0x7FFFFFFF, &modem, where, error)) {
        return false;
    }
    m->modem = quint32(modem);

    // The defaults apply only when the key is absent and the meter is not a reference. An empty
    // "errors" object therefore suppresses them, and the quantities it does not name keep their
    // presets.
    if (o.contains(QLatin1String("errors"))) {
        if (!read_quantities(o.value(QLatin1String("errors")), m->errors, -0.9, 10.0, where + ".errors",
                             error)) {
            return false;
        }
    } else if (!m->reference) {
        for (int p = 0; p < 3; ++p) {
            m->errors[int(meter_quantity::UA) + p] = kDefaultErrorU;
            m->errors[int(meter_quantity::IA) + p] = kDefaultErrorI;
            m->errors[int(meter_quantity::PA) + p] = kDefaultErrorP;
            m->errors[int(meter_quantity::QA) + p] = kDefaultErrorQ;
        }
        m->errors[int(meter_quantity::IN)] = kDefaultErrorI;
    }
    // The lower limit of 0.001 keeps zero and negative gains out.
    if (o.contains(QLatin1String("gains")) &&
        !read_quantities(o.value(QLatin1String("gains")), m->gains, 0.001, 1000.0, where + ".gains", error)) {
        return false;
    }
    const QJsonValue calib = o.value(QLatin1String("calib_hex"));
    if (!calib.isUndefined()) {
        // Blanks are dropped, so the file may group the digits for reading.
        const QString text = calib.toString().remove(QLatin1Char(' '));
        calib_table probe;
        // The probe table serves only as a check: its write() judges the record and the table is
        // then discarded. What the meter keeps is the raw bytes.
        if (!is_hex(text) || !probe.write(QByteArray::fromHex(text.toLatin1()))) {
            return fail(error, where + ".calib_hex",
                        QStringLiteral("\"EF09\" and whole 17-byte entries are needed"));
        }
        m->calib_record = QByteArray::fromHex(text.toLatin1());
    }
    if (o.contains(QLatin1String("settings")) &&
        !read_settings(o.value(QLatin1String("settings")), &m->registers, where + ".settings", error)) {
        return false;
    }
    const QJsonValue relay = o.value(QLatin1String("relay"));
    if (!relay.isUndefined()) {
        // A value that is not text reads as empty and fails both comparisons.
        if (relay.toString() != QLatin1String("closed") && relay.toString() != QLatin1String("open")) {
            return fail(error, where + ".relay", QStringLiteral("\"closed\" or \"open\" is needed"));
        }
        m->relay_closed = relay.toString() == QLatin1String("closed");
    }
    const QJsonValue ts = o.value(QLatin1String("telesignal"));
    if (!ts.isUndefined()) {
        const QJsonArray a = ts.toArray();
        if (a.size() != 2 || a[0].toDouble(-1) < 0 || a[0].toDouble() > 4294967295.0 ||
            a[1].toDouble(-1) < 0 || a[1].toDouble() > 4294967295.0) {
            return fail(error, where + ".telesignal", QStringLiteral("two numbers 0..4294967295 are needed"));
        }
        // The cast cuts off a fraction: 1.9 becomes 1.
        m->telesignal[0] = quint32(a[0].toDouble());
        m->telesignal[1] = quint32(a[1].toDouble());
    }
    if (o.contains(QLatin1String("module")) &&
        !read_module(o.value(QLatin1String("module")), &m->module, where + ".module", error)) {
        return false;
    }
    if (o.contains(QLatin1String("stations")) &&
        !read_stations(o.value(QLatin1String("stations")), &m->stations, where + ".stations", error)) {
        return false;
    }
    if (o.contains(QLatin1String("faults")) &&
        !read_faults(o.value(QLatin1String("faults")), &m->faults, where + ".faults", error)) {
        return false;
    }
    // The dialect has its own reader, which gets the place so that its messages can name it.
    if (o.contains(QLatin1String("dialect")) &&
        !meter_dialect::read(o.value(QLatin1String("dialect")), &m->dialect, where + ".dialect", error)) {
        return false;
    }
    if (o.contains(QLatin1String("events_on_poll")) &&
        !read_events(o.value(QLatin1String("events_on_poll")), &m->events_on_poll, where + ".events_on_poll",
                     error)) {
        return false;
    }
    // Bench-wide values first, then the meter's own.
    for (const QJsonObject* src : {&defaults, &o}) {
        // The same checks run on both objects, and only the place in the messages differs: root
        // keys carry no prefix. As the meter comes second and an absent key changes nothing, a
        // root restart_ms of 5000 and a meter's 200 end as 200.
        const QString at = src == &o ? where : QString();
        if (!integer_as(*src, "restart_ms", 0, 600000, &m->restart_ms, at, error) ||
            !integer_as(*src, "reply_delay_ms", 0, 10000, &m->reply_delay_ms, at, error) ||
            !integer_as(*src, "corrupt_every", 1, 1000000, &m->corrupt_every, at, error) ||
            !integer_as(*src, "station_id", 0, 0xFFFFFFFFLL, &m->station_id, at, error)) {
            return false;
        }
        for (const char* key : {"unlock_hex", "reboot_hex"}) {
            const QJsonValue v = src->value(QLatin1String(key));
            // The first letter tells the two keys apart; a further key in this list would need its
            // own mapping to a target.
            QByteArray* target = key[0] == 'u' ? &m->unlock_key : &m->reboot_key;
            if (!v.isUndefined() && !bench_file::parse_key(v.toString(), target)) {
                return fail(error, place(at, key), QStringLiteral("four hexadecimal digits are needed"));
            }
        }
    }
    // Only the root object has a seed. Each meter gets that number plus its index, so seed 7 gives
    // 7, 8, 9, and the same file gives each meter the same seed on every run. The sum wraps around
    // past 4294967295.
    qint64 seed = 1;
    if (!integer(defaults, "seed", 0, 0xFFFFFFFFLL, &seed, QString(), error)) {
        return false;
    }
    m->seed = quint32(seed) + quint32(index);
    return true;
}

}  // namespace

// Numbers are taken by value but text is read as hexadecimal, so 19, "0x13" and "13" all mean code
// 19, whereas the number 13 means 0x0D. Returns 0..255, or -1 for anything else.
int bench_file::parse_code(const QVariant& value) {
    if (value.type() == QVariant::Double || value.type() == QVariant::Int ||
        value.type() == QVariant::LongLong) {
        const double d = value.toDouble();
        // The range is tested first, so the cast to int is reached only for values that fit; the
        // last comparison refuses fractions.
        return (d >= 0 && d <= 255 && d == double(int(d))) ? int(d) : -1;
    }
    QString text = value.toString().trimmed();
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        text = text.mid(2);
    }
    bool ok = false;
    const int code = text.toInt(&ok, 16);
    // At most two digits may follow the prefix, so "0x113" is refused, and code >= 0 turns away a
    // signed text such as "-1".
    return (ok && !text.isEmpty() && text.size() <= 2 && code >= 0) ? code : -1;
}

bool bench_file::parse_software(const QString& text, quint8* hi, quint8* lo) {
    const QStringList parts = text.split(QLatin1Char('.'));
    int n[4] = {0, 0, 0, 0};
    if (parts.size() == 4) {
        for (int i = 0; i < 4; ++i) {
            bool ok = false;
            n[i] = parts[i].toInt(&ok);
            if (!ok) {
                return false;
            }
        }
    } else if (parts.size() == 2 && parts[1].size() == 2) {
        bool ok1 = false;
        bool ok2 = false;
        // The short form fills the lower byte only. Its second part needs two characters but is a
        // decimal number of at most 15: "6.15" gives 0x6F, while "6.16" fails the range check
        // below.
        n[2] = parts[0].toInt(&ok1);
        n[3] = parts[1].toInt(&ok2);
        if (!ok1 || !ok2) {
            return false;
        }
    } else {
        return false;
    }
    // Runs before the outputs are written, so a refused version leaves *hi and *lo as they were.
    for (int v : n) {
        if (v < 0 || v > 15) {
            return false;
        }
    }
    *hi = quint8(n[0] * 16 + n[1]);
    *lo = quint8(n[2] * 16 + n[3]);
    return true;
}

// Four digits make a key of two bytes. *out is written only on success, so a refused text leaves
// the earlier key in place.
bool bench_file::parse_key(const QString& text, QByteArray* out) {
    static const QRegularExpression four(QStringLiteral("^[0-9A-Fa-f]{4}$"));
    if (!four.match(text).hasMatch()) {
        return false;
    }
    *out = QByteArray::fromHex(text.toLatin1());
    return true;
}

bool bench_file::read(const QString& path, bench_config* out, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return fail(error, path, f.errorString());
    }
    // Refuses a large file before anything is read into memory.
    if (f.size() > kMaxFileBytes) {
        return fail(error, path, QStringLiteral("the file is too large"));
    }
    // The read is bounded as well, since size() need not match what can be read: it is 0 for a
    // pipe, and a file may grow after the check.
    const QByteArray bytes = f.read(kMaxFileBytes + 1);
    // parse() knows nothing of the path, so it is put in front of the message here, giving texts
    // of the form "path: meters[0].modem: ...".
    if (!parse(bytes, out, error)) {
        *error = QStringLiteral("%1: %2").arg(path, *error);
        return false;
    }
    return true;
}

bool bench_file::parse(const QByteArray& json, bench_config* out, QString* error) {
    QString why;
    const QJsonDocument doc = json_strict::parse(json, &why);
    // A null document means the text did not parse, and why holds the reason; otherwise it is
    // valid JSON with an array at the root.
    if (!doc.isObject()) {
        return fail(error, QString(),
                    doc.isNull() ? QStringLiteral("not JSON: %1").arg(why)
                                 : QStringLiteral("a JSON object is needed"));
    }
    const QJsonObject root = doc.object();
    if (!only_keys(root,
                   {"seed", "series_current", "circuit", "station_id", "restart_ms", "reply_delay_ms",
                    "corrupt_every", "unlock_hex", "reboot_hex", "load", "meters"},
                   QString(), error)) {
        return false;
    }
    bench_config config;
    if (root.contains(QLatin1String("load"))) {
        if (!root.value(QLatin1String("load")).isObject()) {
            return fail(error, QStringLiteral("load"), QStringLiteral("an object is needed"));
        }
        if (!read_load(root.value(QLatin1String("load")).toObject(), &config.load, error)) {
            return false;
        }
    }
    if (!boolean(root, "series_current", &config.series_current, QString(), error)) {
        return false;
    }
    if (!read_circuit(root, &config.series_current, error)) {
        return false;
    }
    const QJsonValue meters = root.value(QLatin1String("meters"));
    // At least one meter is needed, so an absent or empty list fails.
    if (!meters.isArray() || meters.toArray().isEmpty()) {
        return fail(error, QStringLiteral("meters"),
                    QStringLiteral("an array of one or more meters is needed"));
    }
    const QJsonArray list = meters.toArray();
    // The three sets live across the whole loop, so each meter is compared with all those before
    // it, including names and modems that were filled in by default.
    QSet<QString> names;
    QSet<quint32> modems;
    QSet<QString> links;
    for (int i = 0; i < list.size(); ++i) {
        if (!list[i].isObject()) {
            return fail(error, QStringLiteral("meters[%1]").arg(i), QStringLiteral("an object is needed"));
        }
        meter_options m;
        // The root object goes along as the source of the bench-wide defaults.
        if (!read_meter(list[i].toObject(), i, root, &m, error)) {
            return false;
        }
        const QString where = QStringLiteral("meters[%1]").arg(i);
        if (names.contains(m.name)) {
            return fail(error, where + ".name", QStringLiteral("%1 is used twice").arg(m.name));
        }
        if (modems.contains(m.modem)) {
            return fail(error, where + ".modem", QStringLiteral("%1 is used twice").arg(m.modem));
        }
        // Several meters may go without a link, so empty ones are not compared; this also makes it
        // harmless that the empty text is inserted below.
        if (!m.link.isEmpty() && links.contains(m.link)) {
            return fail(error, where + ".link", QStringLiteral("%1 is used twice").arg(m.link));
        }
        names.insert(m.name);
        modems.insert(m.modem);
        links.insert(m.link);
        config.meters.append(m);
    }
    *out = config;
    return true;
}
