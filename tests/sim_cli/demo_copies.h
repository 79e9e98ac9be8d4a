#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The demo bench and seed of the source tree, copied for one test with every link inside the test's
// own folder, so that tests running side by side, and a demo run, never meet on the same links.
namespace demo_copies {

// A file of the source tree (TARVEL_SOURCE_DIR).
QString source_file(const QString& relative);

// The JSON object of a file; empty when it cannot be read or is no object.
QJsonObject read_object(const QString& path);

// sim/benches/demo.json with each meter's link moved to dir/links/<file name of the link>.
QJsonObject bench(const QString& dir);

// Sets key of the bench meter named meter; false when there is no such meter.
bool set_meter_key(QJsonObject& bench, const QString& meter, const QString& key, const QJsonValue& value);

// Writes the object (or the bytes) to dir/name and returns the path; empty when it cannot be written.
QString write(const QString& dir, const QString& name, const QJsonObject& object);
QString write(const QString& dir, const QString& name, const QByteArray& bytes);

// sim/server/seeds/demo.json, copied to dir/seed.json.
QString seed(const QString& dir);

}  // namespace demo_copies
