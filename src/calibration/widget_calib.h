#pragma once

#include <QByteArray>
#include <QInputDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>

#include "logging/station_log_line.h"

class calib_sequence;
class serial_number_prompt;
class device_calib;
class station_log;
class web_nam;
class widget_connect;
class Ui_widget_calib;

// The calibration station panel: shows what the calibration sequence reports and passes the operator's
// input to it. Its log view gets every line at once, the server's calibration log a plain copy through
// the outbox. The station core makes the sequence and ends the program.
class widget_calib : public QWidget {
    Q_OBJECT

public:
    // seq: the core's; log is the station's log path, null: one of the panel's own for its view only.
    // They and connect_panel must outlive the panel.
    widget_calib(widget_connect& connect_panel, calib_sequence* seq, station_log* log,
                 QWidget* parent = nullptr);
    ~widget_calib() override;

    // Fetches what the sequence needs from the server before the first connection (the reference list).
    void init();

    // One log line in the view only: modem (7 digits), local time of ts, text (may hold mark-up).
    void add_text_log(int modem, unsigned int ts, QString str);
    // Shows the line and posts a copy without mark-up to the server's calibration log of dev's modem.
    void slot_log(device_calib* dev, QString str);

    calib_sequence* sequence() const { return seq; }
    device_calib* device_1() const;
    device_calib* device_2() const;
    int current_step() const;
    uint32_t station_id() const;
    // The serial-number dialog of a meter of hardware code 0x19 while it is open; null otherwise.
    QInputDialog* serial_number_dialog() const;

public slots:
    void setStationId(uint id);
    // The operator's connect: the sequence gets the choices of the connection panel and starts.
    void slot_connect();
    void slot_disconnect();

private:
    void show_line(const station_log_line& line);
    void open_serial_dialog();
    void release_serial_dialog();
    // Step 9: the operator confirms the typed serial number in the dialog, which becomes modal for it;
    // the sequence gets the number, or 0 when cancelled, once it is closed.
    void ask_serial_number();
    void answer_serial_number(int number);

    Ui_widget_calib* ui = nullptr;
    widget_connect& connection;
    calib_sequence* seq = nullptr;
    station_log* log = nullptr;
    QPointer<serial_number_prompt> serial_dialog;
};
