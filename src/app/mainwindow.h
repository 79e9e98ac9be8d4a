#pragma once

#include <QMainWindow>

#include "config/station_command_line.h"

class QMouseEvent;
class QShowEvent;
class calib_log_viewer;
class QLabel;
class dialog_statistics;
class line_db_link;
class run_strip;
class station_clock;
class station_config_file;
class station_core;
class station_startup;
class widget_connect;
class widget_calib;
class widget_otc;
class Ui_MainWindow;

// The station's one window: a menu of three actions, the connection panel (and in the inspection
// role the settings selector) at the left, the station panel to the right. It builds them from what
// the station core and its start-up decided.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Who answers the warning box of a start-up fault. Nobody (an offscreen or minimal platform, a
    // station started without a display): the message goes to standard error alone and the event loop
    // ends at once with exit code 1, instead of waiting for ever on a box.
    enum class fault_boxes { answered, nobody };

    // With the application's own command line.
    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(const station_command_line& command_line, QWidget* parent = nullptr);
    MainWindow(const station_command_line& command_line, fault_boxes boxes, QWidget* parent = nullptr);
    // The whole station on the given clock (null: the real clock), for tests on a virtual clock; the
    // clock must outlive the window.
    MainWindow(const station_command_line& command_line, station_clock* clock, QWidget* parent = nullptr);
    MainWindow(const station_command_line& command_line, station_clock* clock, fault_boxes boxes,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    station_core* station() const { return core; }

private slots:
    void on_action_update_COM_triggered();
    void on_action_exit_triggered();
    void on_action_read_calib_log_triggered();
    void on_action_statistics_triggered();

protected slots:
    // A middle-button press clicks the connect button.
    void mousePressEvent(QMouseEvent* event) override;

protected:
    // The first show is written to the log: start-up ends there.
    void showEvent(QShowEvent* event) override;

private:
    // Logging, the settings file, the sign-in dialog while the start-up decides, then the panels.
    void run_startup(station_clock* clock);
    // The modal sign-in dialog, open until the start-up has decided; false when the operator closed it,
    // or, with nobody at the display, when there is no password to sign in by itself or its attempt failed.
    bool sign_in();
    // The panels of the role the start-up decided, placed and wired.
    void build_role();
    // The run records beside the log folder; a store that cannot be used is said, the station goes on.
    void open_records();
    // The forwarder to the line database, when the settings name one; its state in the status bar.
    void open_line_db();
    // A warning the operator reads while the station goes on.
    void warn(const QString& message);
    // The station cannot start with its settings file: the message also on standard error, exit code 1.
    void settings_fault(const QString& message);
    // The quit path: a warning box "Ошибка", once it is closed the trace line "exit" and the end of the
    // event loop 100 ms later. With nobody to answer the box: the message on standard error (unless
    // already there), "exit" and the end with exit code 1 at once.
    void quit_after_box(const QString& message, int code, bool on_stderr = false);
    // The station core ends the program: a warning box "Ошибка", once it is closed the trace line
    // "exit" and the end of the event loop 100 ms later.
    void end_program(const QString& message);

    const station_command_line command_line;
    const fault_boxes boxes;
    station_config_file* station_file = nullptr;
    station_core* core = nullptr;
    station_startup* startup = nullptr;
    widget_connect* connect_panel = nullptr;
    widget_calib* calib_panel = nullptr;
    widget_otc* otc_panel = nullptr;
    calib_log_viewer* viewer = nullptr;
    run_strip* strip = nullptr;
    dialog_statistics* statistics = nullptr;
    line_db_link* line_db = nullptr;
    QLabel* line_db_label = nullptr;
    Ui_MainWindow* ui = nullptr;
    bool shown_once = false;
    // The sign-in could not go on with nobody at the display (no password, or the attempt failed).
    bool sign_in_fault = false;
};
