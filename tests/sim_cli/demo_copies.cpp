/*
 * Prepares the JSON input of the simulator tests: reads the demo bench and seed from the source
 * tree, adjusts them in memory and writes the results into a test's own folder. Failures come back
 * as empty objects, empty paths or false, without a message, so the caller has to check them.
 * bench() builds an object and leaves the disk alone, which lets a test change it, for example
 * with set_meter_key(), before write() stores it.
 */
#include "demo_copies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace demo_copies {

QString source_file(const QString& relative) {
    // With the variable unset the path is taken relative to the working directory.
    return QDir(qEnvironmentVariable("TARVEL_SOURCE_DIR")).filePath(relative);
}

QJsonObject read_object(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Text that is no valid JSON gives a null document, whose object() is empty, the same result
    // as for a missing file.
    return QJsonDocument::fromJson(f.readAll()).object();
}

QJsonObject bench(const QString& dir) {
    QJsonObject b = read_object(source_file(QStringLiteral("sim/benches/demo.json")));
    QJsonArray meters = b.value(QLatin1String("meters")).toArray();
    for (int i = 0; i < meters.size(); ++i) {
        QJsonObject m = meters[i].toObject();
        if (m.contains(QLatin1String("link"))) {
            // Just the last part of the link survives: "/tmp/x/etalon" becomes dir/links/etalon.
            const QString name = QFileInfo(m.value(QLatin1String("link")).toString()).fileName();
            m.insert(QLatin1String("link"), QDir(dir).filePath(QStringLiteral("links/") + name));
        }
        // toObject() returned a copy, so the change has to go back into the array, and the array
        // into the bench below.
        meters[i] = m;
    }
    b.insert(QLatin1String("meters"), meters);
    return b;
}

// The first meter of that name is changed; an existing key is overwritten, and on false the bench
// is as it was.
bool set_meter_key(QJsonObject& bench, const QString& meter, const QString& key, const QJsonValue& value) {
    QJsonArray meters = bench.value(QLatin1String("meters")).toArray();
    for (int i = 0; i < meters.size(); ++i) {
        QJsonObject m = meters[i].toObject();
        if (m.value(QLatin1String("name")).toString() == meter) {
            m.insert(key, value);
            meters[i] = m;
            bench.insert(QLatin1String("meters"), meters);
            return true;
        }
    }
    return false;
}

QString write(const QString& dir, const QString& name, const QByteArray& bytes) {
    const QString path = QDir(dir).filePath(name);
    QFile f(path);
    // A short write counts as a failure too.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        return {};
    }
    return path;
}

QString write(const QString& dir, const QString& name, const QJsonObject& object) {
    return write(dir, name, QJsonDocument(object).toJson());
}

QString seed(const QString& dir) {
    const QJsonObject s = read_object(source_file(QStringLiteral("sim/server/seeds/demo.json")));
    // An unreadable or empty seed ends here, so no empty seed.json is written for a simulator to
    // start with.
    return s.isEmpty() ? QString() : write(dir, QStringLiteral("seed.json"), s);
}

}  // namespace demo_copies
