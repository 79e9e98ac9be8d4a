#pragma once

#include <QInputDialog>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QWidget>
#include <cstdint>

#include "link/widget_connect.h"

class QPushButton;
class device_calib;
class otc_sequence;
class serial_number_prompt;
class web_nam;
class Ui_widget_otc;

// The final-inspection station panel: shows the lines the inspection sequence logs, ends the program
// when the server refuses a log copy or does not answer, counts the distinct meters passed and holds the
// serial-number dialog. The sequence owns the steps and the log path.
class widget_otc : public QWidget {
    Q_OBJECT

public:
    // server may be null (no server calls); it and connect_panel must outlive the panel.
    widget_otc(widget_connect& connect_panel, web_nam* server, QWidget* parent = nullptr);
    // The same over the station's meter object on port 1 (see otc_sequence).
    widget_otc(widget_connect& connect_panel, web_nam* server, device_calib* meter,
               QWidget* parent = nullptr);
    ~widget_otc() override;

    void set_skip_relay(bool on);
    bool skips_relay() const;
    otc_sequence* sequence() const { return seq; }
    device_calib* device() const;
    QInputDialog* serial_dialog() const;

signals:
    void signal_disconnect();

public slots:
    void slot_connect();
    void slot_disconnect();
    void slot_port_lost(QString port_name);
    // A port could not be opened at the connect (the inspection opens port 1 only).
    void slot_port_not_opened(int port, QString port_name, QString reason = QString());
    // One line in the view only: modem (7 digits), local time of ts, text (may hold mark-up).
    void add_text_log(int modem, uint32_t ts, QString str_log);
    // Shows the line and has a copy without mark-up written to the server's log of dev's modem.
    void slot_log(device_calib* dev, QString str_log);
    void slot_select_settings(QString name, QVariantList lsettings);
    void set_module(widget_connect::module_t m);
    void write_freq(QString freq);

private slots:
    void on_pushButton_config_module_clicked(bool);
    void on_pushButton_config_tariff_clicked(bool);
    void on_pushButton_checked_clicked(bool);
    void slot_server_refused();
    void slot_run_finished();

private:
    // The button stays disabled while the run it started goes on.
    void hold_button(QPushButton* button);
    void open_serial_dialog();
    // The serial-number step waits for the operator's answer in the dialog, which stays modeless.
    void ask_serial();
    void show_count(int count);

    Ui_widget_otc* ui = nullptr;
    widget_connect& connection;
    otc_sequence* seq = nullptr;
    QPointer<serial_number_prompt> dialog;
    bool quitting = false;
};
