#pragma once

#include <QFrame>
#include <QString>

#include "records/run_record.h"

class QLabel;

// One position of a bench at a glance: its port, the meter's modem number and family, the step it is
// in with the time it has taken, and how its run ended, the verdict and reason in large words.
class position_tile : public QFrame {
    Q_OBJECT

public:
    position_tile(int port, const QString& port_name, QWidget* parent = nullptr);

    int port() const { return number; }
    // A new bench run: the tile waits for its meter.
    void reset();
    void set_meter(quint32 modem, const QString& family);
    // The step now, timed from `started_ms` on the caller's clock (now_ms is that clock's now).
    void set_step(const QString& name, qint64 started_ms);
    void tick(qint64 now_ms);
    void set_end(const run_record& run);

    // What the tile shows, for tests and the screenshot.
    QString meter_text() const;
    QString step_text() const;
    QString verdict_text() const;

private:
    int number = 0;
    QString name;
    QString step_name;
    qint64 step_started = -1;
    QLabel* title = nullptr;
    QLabel* meter = nullptr;
    QLabel* step = nullptr;
    QLabel* verdict = nullptr;
};
