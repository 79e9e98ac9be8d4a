#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QObject>

class QTimer;

// Loaded into the station by the toolkit as a generic plugin for the event-loop benchmark, never
// shipped: a 1 ms timer on the GUI thread whose lateness is the time the loop gave nothing else a turn.
// Every lateness above 2 ms goes to the file named by TARVEL_LOOP_GAP_FILE as "gap <ms> <cpu ms> <epoch
// ms> <queue ms>", with the CPU time the GUI thread used in that interval and the time it waited on the
// run queue for a processor.
// It also plays the operator: it presses the connect button once the main window is up ("click <epoch
// ms>") and answers the serial-number dialog with TARVEL_LOOP_GAP_SERIAL.
class loop_gap_probe : public QObject {
    Q_OBJECT

public:
    explicit loop_gap_probe(QObject* parent = nullptr);

private slots:
    void slot_tick();
    void slot_operator();

private:
    void write_line(const QByteArray& line);

    QFile out;
    QElapsedTimer clock;
    qint64 last_ns = -1;
    qint64 last_cpu_ns = 0;
    qint64 last_wait_ns = 0;
    bool clicked = false;
    int serial = 0;
    int answered = 0;
};
