#pragma once

#include <QMainWindow>

#include "config/station_command_line.h"

class QMouseEvent;
class QShowEvent;
class station_config_file;
class widget_connect;
class web_nam;
class widget_calib;
class widget_otc;
class Ui_MainWindow;

// The station's one window: a menu of three actions, the connection panel (and in the inspection
// role the settings selector) at the left, the station panel to the right.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // With the application's own command line.
    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(const station_command_line& command_line, QWidget* parent = nullptr);
    ~MainWindow() override;

private slots:
    void on_action_update_COM_triggered();
    void on_action_exit_triggered();
    void on_action_read_calib_log_triggered();

protected slots:
    // A middle-button press clicks the connect button.
    void mousePressEvent(QMouseEvent* event) override;

protected:
    // The first show is written to the log: start-up ends there.
    void showEvent(QShowEvent* event) override;

private:
    // Sign-in, version check, permissions, role panels and their wiring.
    void run_startup();

    const station_command_line command_line;
    station_config_file* station_file = nullptr;
    widget_connect* connect_panel = nullptr;
    widget_calib* calib_panel = nullptr;
    widget_otc* otc_panel = nullptr;
    web_nam* server_client = nullptr;
    Ui_MainWindow* ui = nullptr;
    bool shown_once = false;
};
