#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QWidget>

#include "logging/station_log_line.h"
#include "records/run_record.h"

class QComboBox;
class QGridLayout;
class log_view;
class QTimer;
class calib_bench;
class position_tile;
class serial_number_prompt;

// The view of a bench of several positions: one tile per position, the log of all positions or of one,
// and the serial-number dialogs of the positions that need one, one at a time in the order they were
// opened, each naming its position. It renders what the bench reports and answers the dialogs; it
// decides nothing of the runs.
class widget_bench : public QWidget {
    Q_OBJECT

public:
    explicit widget_bench(calib_bench* bench, QWidget* parent = nullptr);

    position_tile* tile(int port) const { return tiles.value(port); }
    QList<position_tile*> all_tiles() const;
    // 0: every position's lines; else the lines of that port (and the bench's own).
    void show_only(int port);
    QString log_text() const;
    // The position whose serial-number dialog is shown (0: none), and those waiting behind it.
    int serial_shown() const { return serial_queue.isEmpty() ? 0 : serial_queue.first(); }
    QList<int> serial_waiting() const { return serial_queue.mid(1); }
    serial_number_prompt* serial_dialog() const { return prompt; }

public slots:
    void slot_line(int port, const station_log_line& line);

private:
    position_tile* tile_for(int port, const QString& port_name);
    void on_started(int port, const QString& port_name);
    void on_step(int port, int step);
    void on_ended(int port, const run_record& run);
    void on_bench_started();
    void watch_serial(int port);
    void serial_open(int port);
    void serial_release(int port);
    void serial_ask(int port);
    void show_next_serial();
    void rebuild_log();

    calib_bench* bench;
    QGridLayout* grid = nullptr;
    QComboBox* filter = nullptr;
    log_view* log = nullptr;
    QTimer* tick = nullptr;
    QHash<int, position_tile*> tiles;
    QList<QPair<int, QString>> lines;  // port, html
    int only = 0;
    QList<int> serial_queue;
    QSet<int> serial_asked;
    serial_number_prompt* prompt = nullptr;
};
