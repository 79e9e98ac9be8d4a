#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "async/step_task.h"

class QWidget;
class root_tasks;
class web_nam;

// The calibration-log viewer: asks for a modem number and hands on that meter's calibration-log
// entries in the order the server lists them. It asks without waiting: the dialog is opened and the
// entries are fetched once it is closed.
class calib_log_viewer : public QObject {
    Q_OBJECT

public:
    // window is the parent of the number dialog; server must outlive the viewer.
    calib_log_viewer(web_nam* server, QWidget* window);
    ~calib_log_viewer() override;

    // Opens the number dialog. Cancelling gives its initial value 0, which is asked for like any other
    // number.
    void ask();
    // The entries of one modem, each as signal_entry.
    step_task<void> show_entries(int modem);

signals:
    // One entry: its modem number (0 when absent), time in seconds since 1970 (0 when absent), and its
    // text escaped for the rich-text log view, so that it shows literally.
    void signal_entry(int modem, unsigned int ts, QString text);

private:
    QPointer<web_nam> server;
    QWidget* window = nullptr;
    root_tasks* running = nullptr;
};
