#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <functional>

#include "link/module_settings.h"

class QComboBox;
class station_config_file;
struct station_config;
class Ui_widget_connect;

// The connection panel: it shows the serial ports to the meters and sends the operator's connect and
// cancel; the links themselves are the station core's. It also shows the base-station number, the RSSI
// thresholds, the communication-module settings editor and the display-frequency choice of the
// inspection role.
class widget_connect : public QWidget {
    Q_OBJECT

public:
    // Communication-module settings as the editor holds them, handed to the stations by value.
    using module_t = module_settings;

    // is_otc: the final-inspection role, which uses port 1 only. The panel takes its settings from
    // config and stores the ports and the module settings through it; config must outlive it.
    widget_connect(bool is_otc, station_config_file& config, QWidget* parent = nullptr);
    ~widget_connect() override;

    // Refills both port boxes (detected ports, then the "extra_ports" paths of the config that exist)
    // and selects the ports last connected.
    void update_com_ports();
    // Focuses the station-number field 100 ms later.
    void focus_bs();
    // The display frequency when its check box is on, else a null string.
    QString get_freq();
    module_t get_module();

    // The station settings the panel was given (also for the station panels built on it).
    const station_config& config() const;

    // Text of a detected port's item: the name padded to 10, manufacturer, serial number, then the
    // product and vendor identifiers in upper-case hex where known (-1: none).
    static QString port_item_text(const QString& name, const QString& manufacturer, const QString& serial,
                                  int product_id, int vendor_id);
    // Text of an "extra_ports" item: the path padded to 10, at least one blank, "virtual".
    static QString virtual_port_item_text(const QString& path);
    // Text of the item of a saved port that is not there: the name padded to 10, "(не найден)".
    static QString missing_port_item_text(const QString& name);

signals:
    // The ports are open: the station starts its work.
    void signal_connect();
    // The operator cancelled: the station stops its work (the ports stay open until slot_disconnect).
    void signal_disconnect();
    void signal_station_id_entered(uint id);
    // The operator's connect: the ports chosen, port 1 first (port 1 only in the inspection role). The
    // station opens them and answers with slot_ports_opened.
    void signal_open_ports(QStringList names);
    // The ports are to be closed.
    void signal_close_ports();

public slots:
    // The ports of the last connect are open: stores them and starts the station.
    void slot_ports_opened(QStringList names);
    // A port failed for good while open: back to idle; a running station stops as on a cancel.
    void slot_port_lost(QString port_name);
    // Port 1 did not open, so nothing runs: the button is back to connecting. (Port 2 not opening
    // leaves the run on port 1.)
    void slot_port_not_opened(int port, QString port_name, QString reason);
    // Ends the connection: the button back, the ports closed.
    void slot_disconnect();
    void click_pushButton();
    // Where the panel learns how long each open port has waited for its meter (milliseconds, -1: not
    // waiting); while connected it shows the ports that wait, once a second.
    void set_silence_source(std::function<qint64(int port)> source);
    // What it shows of the waiting ports; empty when none waits.
    QString waiting_text() const;
    void module_from_vmap(QVariantMap& vmap);
    void module_to_vmap();

private slots:
    void on_pushButton_connect_clicked(bool checked);
    void on_comboBox_module_activated(int index);
    void on_checkBox_module_stateChanged(int state);

private:
    // Makes the saved port the box's choice; its index among the ports found, -1 when it is missing.
    int select_saved_port(QComboBox* box, const QString& name);
    void apply_module_type_rule();
    void apply_enable_rule();
    void show_module(const station_config& c);

    station_config_file& settings;
    QString serial_1_name;
    QString serial_2_name;
    bool is_otc = false;
    Ui_widget_connect* ui = nullptr;
    QString saved_button_text;
    void show_waiting();
    std::function<qint64(int)> silence;
    class QTimer* waiting_tick = nullptr;
    class QLabel* waiting = nullptr;
};
