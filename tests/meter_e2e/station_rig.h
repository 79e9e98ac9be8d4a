#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QPushButton>
#include <QSaveFile>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTest>
#include <QVariantMap>
#include <QWidget>

#include "app/connect_panel_wiring.h"
#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "config/station_settings.h"
#include "link/widget_connect.h"
#include "meter/device_calib.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/meter_bench.h"
#include "station/station_core.h"

// The calibration station's meter access path on a bench of virtual meters: two meter objects, the
// station core with its two serial links on the bench's ptys and the connection panel in front of it,
// wired with queued connections as the station wires them. The panel finds the ptys through the station
// settings file, which the rig writes before the panel exists and removes again.
class station_rig {
public:
    station_rig() = default;
    ~station_rig() {
        delete window_;  // closes the core's ports before the bench closes the ptys
        QFile::remove(station_paths::beside_executable());
    }
    station_rig(const station_rig&) = delete;
    station_rig& operator=(const station_rig&) = delete;

    // Starts the bench of the file text, hands its first two ptys to the panel as "serial_1" and
    // "serial_2" and presses the connect button. False with a reason.
    bool start(const QByteArray& bench_json, QString* error) {
        bench_config config;
        if (!bench_file::parse(bench_json, &config, error) || !bench.start(config, error)) {
            return false;
        }
        if (bench.count() < 2) {
            *error = QStringLiteral("the rig needs two meters");
            return false;
        }
        const QString pty_1 = bench.pty_path(0);
        const QString pty_2 = bench.pty_path(1);
        const QVariantMap settings{
            {"extra_ports", QVariantList{pty_1, pty_2}}, {"serial_1", pty_1}, {"serial_2", pty_2}};
        QSaveFile f(station_paths::beside_executable());
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument::fromVariant(settings).toJson()) < 0 ||
            !f.commit()) {
            *error = QStringLiteral("cannot write %1").arg(station_paths::beside_executable());
            return false;
        }

        window_ = new QWidget;
        config_ = new station_config_file(station_paths::beside_executable(), window_);
        core = new station_core(nullptr, window_);
        panel = new widget_connect(false, *config_, window_);
        wire_connect_panel(*panel, *core);
        meter_1 = new device_calib(window_);
        meter_2 = new device_calib(window_);
        core->attach_meter(1, meter_1);
        core->attach_meter(2, meter_2);

        QSignalSpy connected(panel, &widget_connect::signal_connect);
        panel->findChild<QPushButton*>(QStringLiteral("pushButton_connect"))->click();
        const QList<QSerialPort*> ports = core->findChildren<QSerialPort*>();
        if (connected.count() != 1 || ports.size() != 2 || !ports[0]->isOpen() || !ports[1]->isOpen()) {
            *error = QStringLiteral("the panel did not open %1 and %2").arg(pty_1, pty_2);
            return false;
        }
        return true;
    }

    meter_bench bench;
    station_core* core = nullptr;
    widget_connect* panel = nullptr;
    device_calib* meter_1 = nullptr;  // port 1, the bench's first meter
    device_calib* meter_2 = nullptr;  // port 2, the bench's second meter

private:
    QWidget* window_ = nullptr;  // owns the panel and the meter objects, as the main window does
    station_config_file* config_ = nullptr;
};
