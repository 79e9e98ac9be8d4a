#pragma once

#include <QInputDialog>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QWidget>
#include <cstdint>

#include "link/operator_choices.h"
#include "link/widget_connect.h"

class QPushButton;
class device_calib;
class otc_sequence;
class serial_number_prompt;
class web_nam;
class Ui_widget_otc;

// The final-inspection station panel: shows the lines the inspection sequence logs, counts the distinct
// meters passed, holds the serial-number dialog and passes the operator's choices to the sequence. The
// sequence owns the steps and the log path; the station core makes it and ends the program.
class widget_otc : public QWidget {
    Q_OBJECT

public:
    // seq: the core's; it and connect_panel must outlive the panel.
    widget_otc(widget_connect& connect_panel, otc_sequence* seq, QWidget* parent = nullptr);
    ~widget_otc() override;

    void set_skip_relay(bool on);
    bool skips_relay() const;
    otc_sequence* sequence() const { return seq; }
    device_calib* device() const;
    QInputDialog* serial_dialog() const;

public slots:
    // The operator's connect: the sequence gets the choices of the panels and starts.
    void slot_connect();
    void slot_disconnect();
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
    void slot_run_finished();

private:
    // The button stays disabled while the run it started goes on.
    void hold_button(QPushButton* button);
    void open_serial_dialog();
    // The serial-number step waits for the operator's answer in the dialog, which stays modeless.
    void ask_serial();
    void show_count(int count);
    // What the operator chose on the panels now.
    operator_choices choices() const;

    Ui_widget_otc* ui = nullptr;
    widget_connect& connection;
    otc_sequence* seq = nullptr;
    QPointer<serial_number_prompt> dialog;
};
