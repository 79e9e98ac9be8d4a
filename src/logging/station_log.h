#pragma once

#include <QObject>
#include <QString>

#include "logging/station_log_line.h"

// The one path of a station's log lines: each line goes to the view as HTML and its masked text to the
// trace, its plain copy to the server's calibration log unless it is for the view only.
class station_log : public QObject {
    Q_OBJECT

public:
    explicit station_log(QObject* parent = nullptr);

    void add(const station_log_line& line);

signals:
    void signal_view(QString html);
    void signal_server(quint32 modem, QString text);
};
