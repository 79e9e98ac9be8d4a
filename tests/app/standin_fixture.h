#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>
#include <memory>

#include "config/station_paths.h"
#include "config/station_settings.h"
#include "sim/bench_link.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/meter_bench.h"
#include "sim/server/standin_server.h"

// What the station tests share without widgets: the production-server stand-in, the virtual meter
// bench and the station settings file of the test binary.
namespace station_test {

// The stand-in on loopback with one seed. The data directory keeps the certificates (and the store's
// history) from one start to the next, so restarting with another seed is quick.
inline std::unique_ptr<standin_server> start_standin(const QString& data_dir, const QString& seed,
                                                     bench_link* bench = nullptr) {
    auto server = std::make_unique<standin_server>(bench);
    standin_server::config cfg;
    cfg.data_dir = data_dir;
    cfg.seed_path = seed;
    QString error;
    if (!server->start(cfg, &error)) {
        qWarning() << "stand-in did not start:" << error;
        return nullptr;
    }
    return server;
}

// A bench from the "meters" array of a bench file; empty (count() 0) when it does not start.
inline std::unique_ptr<meter_bench> start_bench(const QByteArray& meters_json) {
    auto bench = std::make_unique<meter_bench>();
    bench_config config;
    QString error;
    if (!bench_file::parse("{\"meters\": " + meters_json + "}", &config, &error) ||
        !bench->start(config, &error)) {
        qWarning() << "bench did not start:" << error;
    }
    return bench;
}

// The station settings file of this test binary (applicationDirPath()/<applicationName>.json),
// written whole and removed again when the object goes.
class settings_file {
public:
    settings_file() { QFile::remove(station_paths::beside_executable()); }
    ~settings_file() { QFile::remove(station_paths::beside_executable()); }
    settings_file(const settings_file&) = delete;
    settings_file& operator=(const settings_file&) = delete;

    bool write(const QVariantMap& map) const {
        QFile f(station_paths::beside_executable());
        const QByteArray bytes = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson();
        // The file holds the sign-in password: owner only, as on a station.
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
               f.write(bytes) == bytes.size();
    }
    static QVariantMap read() { return station_settings::read(station_paths::beside_executable()); }
};

// Settings that sign the given user in by themselves against the stand-in.
inline QVariantMap sign_in_settings(const standin_server& server, const QString& user,
                                    const QString& password = QStringLiteral("pw-test")) {
    return QVariantMap{
        {QStringLiteral("server_url"), server.base_url()},
        {QStringLiteral("ca_file"), server.ca_path()},
        {QStringLiteral("users"), QVariantMap{{user, QVariantMap()}}},
        {QStringLiteral("last_user"), user},
        {QStringLiteral("pass"), password},
    };
}

}  // namespace station_test
