/*
 * Builds a station_config from a map of settings, one key at a time, and keeps going past bad
 * values so that one call can gather several mistakes. from_map points found at the result's own
 * list, reports unknown keys, then calls the read helpers, which write to their field or return a
 * value for it. An absent key is no mistake and leaves the default. note adds to the list through
 * found, so the pointer has to be set before the first helper runs and cleared before the result
 * leaves from_map. Messages in the list are in Russian, those in the trace mainly in English.
 */
#include "config/station_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QVector>
#include <algorithm>
#include <cmath>

#include "logging/trace.h"

namespace {

// The mistakes of the from_map call under way (one call at a time per thread).
thread_local QList<station_config::mistake>* found = nullptr;

// Does nothing outside a from_map call, when found is null.
void note(const char* key, const QString& what) {
    if (found) {
        found->append({QLatin1String(key), what});
    }
}

// Only the key is traced, not the value; module_pass comes through here too.
void refused(const char* key, const char* expected) {
    TRACE_EXC << "settings key" << key << "ignored, the default is used: it is not" << expected;
    const QString kind = QLatin1String(expected);
    // The English wording also selects the Russian one, so the strings must match the callers'
    // exactly. Whatever is not listed falls through to the word for an object, which is what "an
    // object" relies on; a new kind needs its own branch. A quoted list such as "series" or
    // "isolated" keeps its values and only has its "or" translated.
    const QString russian =
        kind == QLatin1String("text")             ? QStringLiteral("текстом")
        : kind == QLatin1String("a whole number") ? QStringLiteral("целым числом")
        : kind == QLatin1String("a number")       ? QStringLiteral("числом")
        : kind == QLatin1String("an array")       ? QStringLiteral("массивом")
        : kind.startsWith(QLatin1Char('"'))
            ? QStringLiteral("одним из значений %1")
                  .arg(QString(kind).replace(QLatin1String(" or "), QLatin1String(" или ")))
            : QStringLiteral("объектом");
    note(key, QStringLiteral("должен быть %1; взято значение по умолчанию").arg(russian));
}

// Every key the station reads; any other is a misspelling or a key of another program.
const char* const kKnownKeys[] = {
    "serial_1",
    "serial_2",
    "serial_3",
    "serial_4",
    "serial_5",
    "serial_6",
    "serial_7",
    "serial_8",
    "serial_9",
    "circuit",
    "extra_ports",
    "bs_id",
    "ul_rssi",
    "dl_rssi",
    "module_type",
    "module_auth",
    "module_ant",
    "module_sim",
    "module_apn",
    "module_login",
    "module_pass",
    "set_settings",
    "users",
    "last_user",
    "pass",
    "server_url",
    "update_url",
    "telecom_url",
    "ca_file",
    "server_timeout_ms",
    "server_deadline_ms",
    "record_days",
    "meter_unlock_hex",
    "meter_reboot_hex",
    "module_limit_s",
    "line_db",
    "line_db_password_file",
};

// Edits (insert, delete, replace, swap of neighbours) from one name to another.
int distance(const QString& a, const QString& b) {
    const int n = int(a.size());
    const int m = int(b.size());
    // d[i][j] is the number of edits from the first i characters of a to the first j of b. Row 0
    // and column 0 compare with an empty string, hence the extra one in each size.
    QVector<QVector<int>> d(n + 1, QVector<int>(m + 1));
    for (int i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (int j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Counts two swapped neighbours as one edit instead of two: sreial_1 is 1 away from
            // serial_1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// A key that a reader uses but kKnownKeys lacks would still take effect, yet be reported here as
// ignored, so a new key belongs in both places.
void unknown_keys(const QVariantMap& map) {
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QString& key = it.key();
        QString nearest;
        // Starting at 3 means only names one or two edits away are suggested.
        int best = 3;
        bool known = false;
        for (const char* k : kKnownKeys) {
            const QString name = QLatin1String(k);
            if (name == key) {
                known = true;
                break;
            }
            const int d = distance(key, name);
            // On a tie the earlier name in the list stays: serial_0 is one edit from each of
            // serial_1 to serial_9 and yields serial_1.
            if (d < best) {
                best = d;
                nearest = name;
            }
        }
        if (known) {
            continue;
        }
        TRACE_EXC << "settings key unknown, ignored:" << key;
        if (found) {
            found->append(
                {key, nearest.isEmpty()
                          ? QStringLiteral("неизвестный ключ, пропущен")
                          : QStringLiteral("неизвестный ключ, пропущен; может быть, \"%1\"?").arg(nearest)});
        }
    }
}

void read_text(const QVariantMap& map, const char* key, QString* out) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid()) {
        return;
    }
    // Numbers are refused, not converted: 5 under serial_1 leaves the field as it was and adds a
    // mistake.
    if (v.type() != QVariant::String) {
        refused(key, "text");
        return;
    }
    *out = v.toString();
}

// A JSON number, or text holding one, compared as an integer as the editor stores it.
void read_int(const QVariantMap& map, const char* key, int* out) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid()) {
        return;
    }
    bool ok = false;
    // QVariant would turn true into 1, so a boolean skips the conversion and leaves ok false.
    const int n = v.type() == QVariant::Bool ? 0 : v.toInt(&ok);
    if (!ok) {
        refused(key, "a whole number");
        return;
    }
    *out = n;
}

void read_float(const QVariantMap& map, const char* key, float* out) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid()) {
        return;
    }
    bool ok = false;
    const double d = v.type() == QVariant::Bool ? 0 : v.toDouble(&ok);
    // Text such as "inf" or "nan" converts successfully, so finiteness is tested separately.
    if (!ok || !std::isfinite(d)) {
        refused(key, "a number");
        return;
    }
    *out = static_cast<float>(d);
}

// Whole milliseconds from 1 to max under the key, else fallback.
int read_ms(const QVariantMap& map, const char* key, int max, int fallback) {
    const QVariant v = map.value(QLatin1String(key));
    if (!v.isValid()) {
        return fallback;
    }
    bool ok = false;
    const double ms = v.type() == QVariant::Bool ? 0 : v.toDouble(&ok);
    // The value is checked as a double and cast only afterwards, so a huge number cannot overflow
    // the int. 1500 passes, 1500.5 fails the floor test, and so does NaN, which equals nothing.
    if (!ok || ms < station_config::min_timeout_ms || ms > max || std::floor(ms) != ms) {
        // A fallback of 0 is not worth naming as a number, so the message then speaks of the
        // default value instead.
        const QString what =
            fallback > 0
                ? QStringLiteral("должен быть целым числом миллисекунд от %1 до %2; взято %3")
                      .arg(station_config::min_timeout_ms)
                      .arg(max)
                      .arg(fallback)
                : QStringLiteral(
                      "должен быть целым числом миллисекунд от %1 до %2; взято значение по умолчанию")
                      .arg(station_config::min_timeout_ms)
                      .arg(max);
        TRACE_EXC << key << qUtf8Printable(what);
        note(key, what);
        return fallback;
    }
    return static_cast<int>(ms);
}

int read_timeout(const QVariantMap& map) {
    return read_ms(map, "server_timeout_ms", station_config::max_timeout_ms,
                   station_config::default_timeout_ms);
}

// Whole days within the range, else the default.
int read_record_days(const QVariantMap& map) {
    const QVariant v = map.value(QStringLiteral("record_days"));
    if (!v.isValid()) {
        return station_config::default_record_days;
    }
    bool ok = false;
    // Text holding a number is accepted as well: "30" is judged like 30.
    const double days = v.type() == QVariant::Bool ? 0 : v.toDouble(&ok);
    if (!ok || days < station_config::min_record_days || days > station_config::max_record_days ||
        std::floor(days) != days) {
        const QString what = QStringLiteral("должен быть целым числом дней от %1 до %2; взято %3")
                                 .arg(station_config::min_record_days)
                                 .arg(station_config::max_record_days)
                                 .arg(station_config::default_record_days);
        TRACE_EXC << "record_days" << qUtf8Printable(what);
        note("record_days", what);
        return station_config::default_record_days;
    }
    return static_cast<int>(days);
}

// Whole seconds within the range, else the default.
int read_module_limit(const QVariantMap& map) {
    const QVariant v = map.value(QStringLiteral("module_limit_s"));
    if (!v.isValid()) {
        return station_config::default_module_limit_s;
    }
    bool ok = false;
    const double s = v.type() == QVariant::Bool ? 0 : v.toDouble(&ok);
    // Both limits are allowed values themselves. The floor test turns down fractions, so the cast
    // below loses nothing.
    if (!ok || s < station_config::min_module_limit_s || s > station_config::max_module_limit_s ||
        std::floor(s) != s) {
        TRACE_EXC << qUtf8Printable(
                         QStringLiteral("module_limit_s not a number of seconds from %1 to %2, using")
                             .arg(station_config::min_module_limit_s)
                             .arg(station_config::max_module_limit_s))
                  << station_config::default_module_limit_s;
        return station_config::default_module_limit_s;
    }
    return static_cast<int>(s);
}

// An address as written; a value that is not text becomes its JSON text, so that the access
// manager refuses it under its key instead of taking it for an absent one.
QString address_text(const QVariantMap& map, const char* key) {
    const QVariant v = map.value(QLatin1String(key));
    // An absent key gives an empty string, which is how it differs from a value of the wrong type.
    if (!v.isValid() || v.type() == QVariant::String) {
        return v.toString();
    }
    const QJsonValue json = QJsonValue::fromVariant(v);
    // A QJsonDocument has an array or an object at its root, so toJson serves these two; booleans
    // and numbers are written out by hand below.
    if (json.isArray()) {
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    }
    if (json.isObject()) {
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    }
    if (json.isBool()) {
        return json.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    return QString::number(json.toDouble(), 'g', 17);
}

// Four hexadecimal digits, in upper case; a key that is absent or malformed keeps the default.
void read_key(const QVariantMap& map, const char* key, QByteArray* out) {
    if (!map.contains(QLatin1String(key))) {
        return;
    }
    // A JSON number of four digits passes too, as toString gives its digits; a key with a leading
    // zero has to be text. Trimming comes before the match because $ would also accept a line
    // break at the end.
    const QString text = map.value(QLatin1String(key)).toString().trimmed();
    static const QRegularExpression four_hex(QStringLiteral("^[0-9A-Fa-f]{4}$"));
    if (!four_hex.match(text).hasMatch()) {
        TRACE_EXC << "settings key is not four hexadecimal digits, default used:" << key;
        note(key,
             QStringLiteral("должен быть четырьмя шестнадцатеричными цифрами; взято значение по умолчанию"));
        return;
    }
    *out = text.toUpper().toLatin1();
}

}  // namespace

station_config station_config::from_map(const QVariantMap& map) {
    station_config c;
    // Points into the local result, so it is valid only until the return below.
    found = &c.mistakes;
    unknown_keys(map);

    read_text(map, "serial_1", &c.serial_1);
    read_text(map, "serial_2", &c.serial_2);
    // Empty ports are left out and the rest move up: with serial_3 empty and serial_5 set, the
    // first entry of more_ports is serial_5, so an index there does not tell the key. Raising
    // max_bench_ports above 9 also needs the new names in kKnownKeys.
    for (int n = 3; n <= max_bench_ports; ++n) {
        // Kept in a variable because read_text gets a pointer into its bytes.
        const QByteArray key = "serial_" + QByteArray::number(n);
        QString port;
        read_text(map, key.constData(), &port);
        if (!port.isEmpty()) {
            c.more_ports << port;
        }
    }
    const QVariant circuit = map.value(QStringLiteral("circuit"));
    if (circuit.isValid()) {
        if (circuit == QStringLiteral("isolated")) {
            // The local variable circuit does not hide the type here: a name before :: is looked
            // up among types and namespaces only.
            c.bench_circuit = circuit::isolated;
        } else if (circuit != QStringLiteral("series")) {
            refused("circuit", "\"series\" or \"isolated\"");
        }
    }
    const QVariant extra = map.value(QStringLiteral("extra_ports"));
    if (extra.isValid() && extra.type() != QVariant::List) {
        refused("extra_ports", "an array");
    }
    // toList of a value that is no list is empty, so after the refusal above the loop does
    // nothing. Empty text is dropped silently, while an element of another type is noted and the
    // remaining ones are still read.
    for (const QVariant& v : extra.toList()) {
        if (v.type() == QVariant::String && !v.toString().isEmpty()) {
            c.extra_ports << v.toString();
        } else if (v.type() != QVariant::String) {
            note("extra_ports", QStringLiteral("элемент, не являющийся текстом, пропущен"));
        }
    }
    const QVariant bs_id = map.value(QStringLiteral("bs_id"));
    if (bs_id.isValid()) {
        c.bs_id = bs_id.toString();
        // A number may arrive as a floating or an integer type, depending on how the map was made.
        // For other types the result of toString stays in bs_id and a mistake is added.
        const bool text_or_number = bs_id.type() == QVariant::String || bs_id.type() == QVariant::Double ||
                                    bs_id.type() == QVariant::Int || bs_id.type() == QVariant::LongLong;
        if (!text_or_number) {
            note("bs_id", QStringLiteral("должен быть текстом или числом"));
        }
    }
    read_float(map, "ul_rssi", &c.ul_rssi);
    read_float(map, "dl_rssi", &c.dl_rssi);

    read_int(map, "module_type", &c.module_type);
    read_int(map, "module_auth", &c.module_auth);
    read_int(map, "module_ant", &c.module_ant);
    read_int(map, "module_sim", &c.module_sim);
    read_text(map, "module_apn", &c.module_apn);
    read_text(map, "module_login", &c.module_login);
    read_text(map, "module_pass", &c.module_pass);

    read_text(map, "set_settings", &c.set_settings);

    const QVariant users = map.value(QStringLiteral("users"));
    if (users.type() == QVariant::Map) {
        // Only the names are taken; what the object holds under each is not looked at.
        c.users = users.toMap().keys();  // a map's keys come in ascending order
    } else if (users.isValid()) {
        refused("users", "an object");
    }
    if (map.contains(QStringLiteral("last_user"))) {
        // The converted value is kept even when it was not text: 12 gives "12" and a mistake.
        c.last_user = map.value(QStringLiteral("last_user")).toString();
        if (map.value(QStringLiteral("last_user")).type() != QVariant::String) {
            note("last_user", QStringLiteral("должен быть текстом"));
        }
    }
    // A password that is not text would only ever be a wrong one: the station does not sign in with it.
    if (map.contains(QStringLiteral("pass"))) {
        if (map.value(QStringLiteral("pass")).type() == QVariant::String) {
            c.pass = map.value(QStringLiteral("pass")).toString();
        } else {
            TRACE_EXC << "settings key pass is not text, not used";
            note("pass", QStringLiteral(
                             "пароль должен быть текстом в двойных кавычках; вход по нему не выполняется"));
        }
    }

    // The addresses are not checked here and add no mistake.
    c.server_url = address_text(map, "server_url");
    c.update_url = address_text(map, "update_url");
    c.telecom_url = address_text(map, "telecom_url");
    read_text(map, "ca_file", &c.ca_file);
    c.server_timeout_ms = read_timeout(map);
    // Without a usable value the deadline is 0, a number read_ms refuses from the settings, so it
    // cannot be confused with a configured one.
    c.server_deadline_ms = read_ms(map, "server_deadline_ms", station_config::max_deadline_ms, 0);
    c.record_days = read_record_days(map);
    read_text(map, "line_db", &c.line_db);
    read_text(map, "line_db_password_file", &c.line_db_password_file);
    c.module_limit_s = read_module_limit(map);

    read_key(map, "meter_unlock_hex", &c.meter_unlock_hex);
    read_key(map, "meter_reboot_hex", &c.meter_reboot_hex);
    // c.mistakes belongs to the result from here on; a pointer left behind would let a later note
    // write into a list that may be gone.
    found = nullptr;
    return c;
}
