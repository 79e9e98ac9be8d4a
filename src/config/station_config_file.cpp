/*
 * Keeps the typed values of one settings file in memory and writes changed keys back. reload()
 * reads the file into a map, lets station_config turn it into values and makes the two file paths
 * among them absolute. A writer sets the held values first and then passes its own keys to
 * write(), which picks the target. While file and write_file differ, reads come from a default;
 * the first successful write() points file at write_file.
 */
#include "config/station_config_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QVariantMap>

#include "config/station_paths.h"
#include "logging/trace.h"

station_config_file::station_config_file(const QString& path, QObject* parent)
    : station_config_file(path, path, parent) {}

station_config_file::station_config_file(const QString& path, const QString& writable_path, QObject* parent)
    : QObject(parent), file(path), write_file(writable_path) {
    reload();
}

station_config_file::status station_config_file::reload() {
    QVariantMap map;
    broken_reason.clear();
    loaded = station_settings::read(file, &map, &broken_reason);
    if (loaded == status::broken) {
        TRACE_EXC << "settings file is not a readable JSON object, defaults used:" << file << broken_reason;
    }
    // A read that did not succeed leaves map empty, so a missing and a broken file both end in
    // defaults and nothing of an earlier load survives.
    values = station_config::from_map(map);
    // An empty name has to stay empty: resolve() would turn it into the folder itself, and an
    // unset key would then look like a path.
    if (!values.ca_file.isEmpty()) {
        values.ca_file = station_paths::resolve(values.ca_file, QFileInfo(file).absolutePath());
    }
    if (!values.line_db_password_file.isEmpty()) {
        values.line_db_password_file =
            station_paths::resolve(values.line_db_password_file, QFileInfo(file).absolutePath());
    }
    return loaded;
}

QStringList station_config_file::mistake_lines() const {
    QStringList out;
    if (values.mistakes.isEmpty()) {
        return out;
    }
    // The text is read anew, so positions are those of the file as it is now. If it cannot be
    // opened, the lines come out without a place.
    QFile f(file);
    const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    for (const station_config::mistake& m : values.mistakes) {
        // The key as written: quoted and followed by its colon.
        const QRegularExpression where(QStringLiteral("\"%1\"\\s*:").arg(QRegularExpression::escape(m.key)));
        const QString whole = QString::fromUtf8(text);
        const QRegularExpressionMatch found = where.match(whole);
        QString place;
        if (found.hasMatch()) {
            const QString before = whole.left(found.capturedStart());
            const int line = int(before.count(QLatin1Char('\n'))) + 1;
            const int column = int(before.size() - (before.lastIndexOf(QLatin1Char('\n')) + 1)) + 1;
            place = QStringLiteral(", строка %1, столбец %2").arg(line).arg(column);
        }
        out << QStringLiteral("Файл настроек %1%2: ключ \"%3\": %4").arg(file, place, m.key, m.what);
    }
    return out;
}

// An existing target gets just the changes; an absent one starts from the default's content. file
// moves only after a successful write, so a failure leaves reading where it was.
bool station_config_file::write(const QVariantMap& changes) {
    if (file == write_file) {
        return station_settings::write(write_file, changes);
    }
    if (QFileInfo::exists(write_file)) {
        // The user's own file appeared while the station ran: it wins over the default from now on.
        if (!station_settings::write(write_file, changes)) {
            return false;
        }
        file = write_file;
        return true;
    }
    // The first change to a read-only default: the user's own file starts as a copy of it.
    QVariantMap whole;
    // A missing default passes with an empty map, and the new file then holds just the changes.
    if (station_settings::read(file, &whole) == status::broken) {
        TRACE_EXC << "settings file unreadable, not copied:" << file;
        return false;
    }
    whole.insert(changes);
    if (!station_settings::write(write_file, whole)) {
        return false;
    }
    TRACE_EXC << "settings file from now on:" << write_file;
    file = write_file;
    return true;
}

bool station_config_file::store_ports(const QString& serial_1, const QString& serial_2) {
    values.serial_1 = serial_1;
    values.serial_2 = serial_2;
    return write(QVariantMap{{QStringLiteral("serial_1"), serial_1}, {QStringLiteral("serial_2"), serial_2}});
}

bool station_config_file::store_module(int type, int auth, int ant, int sim, const QString& apn,
                                       const QString& login, const QString& pass) {
    values.module_type = type;
    values.module_auth = auth;
    values.module_ant = ant;
    values.module_sim = sim;
    values.module_apn = apn;
    values.module_login = login;
    values.module_pass = pass;

    const QVariantMap numbers{{QStringLiteral("module_type"), type},
                              {QStringLiteral("module_auth"), auth},
                              {QStringLiteral("module_ant"), ant},
                              {QStringLiteral("module_sim"), sim}};
    const QVariantMap texts{{QStringLiteral("module_apn"), apn},
                            {QStringLiteral("module_login"), login},
                            {QStringLiteral("module_pass"), pass}};
    // "1" and 1.0 in the file are the index 1: no rewrite for a different spelling of the same value.
    const QVariantMap stored = station_settings::read(file);
    bool same = true;
    for (auto it = numbers.cbegin(); it != numbers.cend(); ++it) {
        same = same && stored.value(it.key(), 0).toInt() == it.value().toInt();
    }
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        same = same && stored.value(it.key(), QString()).toString() == it.value().toString();
    }
    if (same) {
        return true;
    }
    QVariantMap changes = numbers;
    changes.insert(texts);
    return write(changes);
}

bool station_config_file::store_set_settings(const QString& name) {
    values.set_settings = name;
    return write(QVariantMap{{QStringLiteral("set_settings"), name}});
}

bool station_config_file::readable_by_others() const {
    return station_settings::readableByOthers(file);
}
