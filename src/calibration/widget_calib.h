#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <cstdint>

#include "link/widget_connect.h"

class QInputDialog;
class QTimer;
class device_calib;
class Ui_widget_calib;

// The calibration station panel: owns the two meter objects (port 1 and port 2), tells the reference
// meter from the meter under calibration, runs the numbered calibration steps and logs every step to
// its view and to the production server.
class widget_calib : public QWidget {
    Q_OBJECT

public:
    widget_calib(widget_connect& connect_panel, QWidget* parent = nullptr);
    ~widget_calib() override;

    // One log line in the view only: modem (7 digits), local time of ts, text (may hold mark-up).
    void add_text_log(int modem, unsigned int ts, QString str);
    // Shows the line and posts a copy without mark-up to the server's calibration log of dev's modem.
    void slot_log(device_calib* dev, QString str);
    // Writes the communication-module settings into dev's module.
    void set_module(device_calib* dev, widget_connect::module_t m);
    device_calib* get_etalon();
    device_calib* get_other();
    // Search and preparation of a meter; runs for every reply of meter object n (1 or 2).
    void from_device(int n, QByteArray arr);

    device_calib* device_1() const { return dev_1; }
    device_calib* device_2() const { return dev_2; }
    int current_step() const { return calst_current; }
    uint32_t station_id() const { return station; }

    // "Stop" after step 0, shown and posted under modem 0.
    static const char* const kStopText;

signals:
    void signal_vudodiv5_from_device_1(QByteArray arr);
    void signal_vudodiv5_from_device_2(QByteArray arr);
    void signal_vudodiv5_to_device_1(QByteArray arr);
    void signal_vudodiv5_to_device_2(QByteArray arr);
    void signal_connect(uint32_t server, uint32_t client, QByteArray pass);
    void signal_reconnect_1();
    void signal_reconnect_2();
    void signal_disconnect();
    void signal_to_state(int calst);

public slots:
    void slot_vudodiv5_from_device_1(QByteArray arr);
    void slot_vudodiv5_from_device_2(QByteArray arr);
    void setStationId(uint id);
    void slot_connect();
    void slot_disconnect();
    void slot_timer_connect();
    void slot_to_state(int calst);

private:
    void step_stop();
    void step_search();
    // Reboot (revision 0x3_), wait for the meter and write only the settings that differ. False when
    // the meter is lost, or when the search of `round` ended during one of the waits.
    bool prepare(device_calib* dev, unsigned round);
    void release_serial_dialog();
    // The quit path: warning box "Ошибка", trace line "exit", quit 100 ms later.
    void quit_with(const QString& message);

    QInputDialog* serial_dialog = nullptr;
    int calst_current = 0;
    device_calib* dev_1 = nullptr;
    device_calib* dev_2 = nullptr;
    bool single_phase = false;
    QVariantMap etalons;
    QTimer* timer_connect = nullptr;
    int retry_count = 0;
    uint32_t station = 0;
    // Counts the clearings of the meter objects (connect, stop). A preparation that waited across one
    // belongs to a search that is over and must neither log nor request a step.
    unsigned search_round = 0;
    Ui_widget_calib* ui = nullptr;
    widget_connect& connect_panel;
};
