// Arbitrary bytes as the station settings file, read the way the station reads it, and the typed
// values handed to what consumes them: the server set-up, the meter keys, the sign-in presets and the
// port list.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>

#include "config/json_strict.h"
#include "config/station_config.h"
#include "logging/trace.h"
#include "server/server_access_manager.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    debug_level = 0;
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QString why;
    const QJsonDocument doc = json_strict::parse(text, &why);
    if (!doc.isObject()) {
        return 0;
    }
    const QVariantMap map = doc.object().toVariantMap();
    station_config c = station_config::from_map(map);
    if (c.meter_unlock_hex.size() != 4 || c.meter_reboot_hex.size() != 4) {
        __builtin_trap();  // a key the firmware cannot take
    }
    if (c.server_timeout_ms < station_config::min_timeout_ms ||
        c.server_timeout_ms > station_config::max_timeout_ms) {
        __builtin_trap();
    }
    if (c.deadline_ms() < station_config::min_timeout_ms ||
        c.deadline_ms() > station_config::max_deadline_ms) {
        __builtin_trap();  // every exchange ends, and within the documented range
    }
    for (int i = 1; i < c.users.size(); ++i) {
        if (c.users[i - 1] > c.users[i]) {
            __builtin_trap();  // the presets are listed ascending
        }
    }
    // No file is read from a path the input names.
    c.ca_file.clear();
    static server_access_manager* manager = new server_access_manager;
    QString error;
    manager->configure(c, &error);
    return 0;
}
