#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <QWidget>

class QSerialPort;
class Ui_widget_connect;

// The connection panel: the two serial ports to the meters, the connect/cancel button, the
// base-station number, the RSSI thresholds, the communication-module settings editor and the
// display-frequency choice of the inspection role. Bytes on a port become VUDODIV5 messages here.
class widget_connect : public QWidget {
    Q_OBJECT

public:
    // Communication-module settings as the editor holds them, handed to the stations by value.
    struct module_t {
        bool enabled = false;   // "Модуль" checked: the settings are to be applied
        bool ant_test = false;  // also test the other antenna choice
        bool sim_test = false;  // also test the other SIM choice
        int sim = 0;            // 0 SIM holder, 1 SIM chip
        int ant = 0;            // 0 internal, 1 external
        int auth = 0;           // 0 PAP, 1 CHAP
        QString apn;
        QString login;
        QString pass;
        QString type;  // "2G", "4G" or "NB-IOT"
    };

    // is_otc: the final-inspection role, which uses port 1 only.
    explicit widget_connect(bool is_otc, QWidget* parent = nullptr);
    ~widget_connect() override;

    // Refills both port boxes (detected ports, then the existing "extra_ports" paths) and selects
    // the ports last connected.
    void update_com_ports();
    // Focuses the station-number field 100 ms later.
    void focus_bs();
    // The display frequency when its check box is on, else a null string.
    QString get_freq();
    module_t get_module();

    // Text of a detected port's item: the name padded to 10, manufacturer, serial number, then the
    // product and vendor identifiers in upper-case hex where known (-1: none).
    static QString port_item_text(const QString& name, const QString& manufacturer, const QString& serial,
                                  int product_id, int vendor_id);

signals:
    void signal_connect();
    void signal_disconnect();
    void signal_HDLC_from_device_1(QByteArray data);
    void signal_HDLC_from_device_2(QByteArray data);
    void signal_station_id_entered(uint id);

protected slots:
    void slot_serial_1_readyRead();
    void slot_serial_2_readyRead();

public slots:
    void slot_HDLC_to_device_1(QByteArray data);
    void slot_HDLC_to_device_2(QByteArray data);
    void slot_disconnect();
    void click_pushButton();
    void module_from_vmap(QVariantMap& vmap);
    void module_to_vmap();

private slots:
    void on_pushButton_connect_clicked(bool checked);
    void on_comboBox_module_activated(int index);
    void on_checkBox_module_stateChanged(int state);

private:
    void apply_module_type_rule();
    void apply_enable_rule();
    void open_port(QSerialPort* port, const QString& name);

    QSerialPort* serial_1 = nullptr;
    QSerialPort* serial_2 = nullptr;
    QString serial_1_name;
    QString serial_2_name;
    bool is_otc = false;
    Ui_widget_connect* ui = nullptr;
    QString saved_button_text;
};
