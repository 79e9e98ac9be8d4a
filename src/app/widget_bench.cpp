/*
 * Shows what the bench reports for each position and passes typed serial numbers back to the run.
 * Bench signals carry a port number, which leads to a tile in `tiles`; log lines are kept in
 * `lines` whatever the filter, so a change of the filter can rebuild the view. The serial-number
 * dialogs share one queue: its first port owns the dialog in `prompt`, and an answer or a release
 * removes that port and opens the next one's. Port 0 means the bench itself in the log and no
 * single port in the filter and the queue, so positions need other numbers.
 */
#include "app/widget_bench.h"

#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "app/position_tile.h"
#include "calibration/calib_sequence.h"
#include "calibration/calib_step.h"
#include "link/meter_link.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "records/meter_identity.h"
#include "shared/log_view.h"
#include "shared/serial_number_prompt.h"
#include "shared/serial_number_request.h"
#include "station/calib_bench.h"
#include "station/step_labels.h"

namespace {

constexpr int kColumns = 4;

qint64 wall_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

widget_bench::widget_bench(calib_bench* bench_, QWidget* parent) : QWidget(parent), bench(bench_) {
    setObjectName(QStringLiteral("widget_bench"));
    auto* layout = new QVBoxLayout(this);
    grid = new QGridLayout;
    layout->addLayout(grid);
    filter = new QComboBox(this);
    filter->setObjectName(QStringLiteral("comboBox_position"));
    filter->addItem(QStringLiteral("Все позиции"), 0);
    layout->addWidget(filter);
    log = new log_view(this);
    log->setObjectName(QStringLiteral("textBrowser_log"));
    log->setOpenExternalLinks(true);
    layout->addWidget(log, 1);
    tick = new QTimer(this);
    tick->setInterval(1000);
    connect(tick, &QTimer::timeout, this, [this] {
        for (position_tile* t : qAsConst(tiles)) {
            t->tick(wall_ms());
        }
    });
    tick->start();
    // Connected only now: the first entry added to an empty combo box already changes its index,
    // and show_only() needs `log`, which did not exist then.
    connect(filter, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int index) { show_only(filter->itemData(index).toInt()); });
    connect(bench, &calib_bench::signal_log, this, &widget_bench::slot_line);
    connect(bench, &calib_bench::signal_position_started, this, &widget_bench::on_started);
    connect(bench, &calib_bench::signal_step_started, this, &widget_bench::on_step);
    connect(bench, &calib_bench::signal_position_ended, this, &widget_bench::on_ended);
    connect(bench, &calib_bench::signal_bench_started, this, &widget_bench::on_bench_started);
}

QList<position_tile*> widget_bench::all_tiles() const {
    QList<position_tile*> out;
    // Goes by the layout and not by `tiles`, since a QHash has no fixed order; the layout gives
    // the tiles in the order they were added.
    for (int i = 0; i < grid->count(); ++i) {
        if (auto* t = qobject_cast<position_tile*>(grid->itemAt(i)->widget())) {
            out << t;
        }
    }
    return out;
}

position_tile* widget_bench::tile_for(int port, const QString& port_name) {
    position_tile* t = tiles.value(port);
    if (!t) {
        t = new position_tile(port, port_name, this);
        // Taken before the insert, so the size is the index of the new tile: the fifth gets 4,
        // which is row 1, column 0.
        const int at = int(tiles.size());
        grid->addWidget(t, at / kColumns, at % kColumns);
        tiles.insert(port, t);
        filter->addItem(QStringLiteral("Позиция %1").arg(port), port);
    }
    return t;
}

// Tiles and filter entries stay for the new run; the tiles are reset and the log is emptied.
void widget_bench::on_bench_started() {
    for (position_tile* t : qAsConst(tiles)) {
        t->reset();
    }
    lines.clear();
    rebuild_log();
}

void widget_bench::on_started(int port, const QString& port_name) {
    tile_for(port, port_name)->reset();
    watch_serial(port);
}

void widget_bench::on_step(int port, int step) {
    position_tile* t = tiles.value(port);
    if (!t) {
        return;
    }
    if (step == int(calib_step::start)) {
        if (const device_calib* dev = bench->meter(port)) {
            // The record is only a carrier for the modem number and family that fill() takes from
            // the meter; it is dropped afterwards.
            run_record r;
            meter_identity::fill(&r, *dev);
            t->set_meter(r.modem, meter_identity::family_label(r.family));
        }
    }
    const QString label = step_labels::of(step_labels::calibration(), step);
    // A step without a label leaves the tile on the step before.
    if (!label.isEmpty()) {
        t->set_step(label, wall_ms());
    }
}

void widget_bench::on_ended(int port, const run_record& run) {
    const meter_link* l = bench->link(port);
    // Makes the tile if the position ended without having started; without a link its port name is
    // empty.
    position_tile* t = tile_for(port, l ? l->port_name() : QString());
    // With modem 0 the tile keeps the meter it already shows.
    if (run.modem != 0) {
        t->set_meter(run.modem, meter_identity::family_label(run.family));
    }
    t->set_end(run);
    serial_release(port);
}

void widget_bench::slot_line(int port, const station_log_line& line) {
    const QString html = line.html();
    lines.append({port, html});
    // The same test as in rebuild_log(); the two must agree, or a line would come or go when the
    // filter changes.
    if (only == 0 || port == only || port == 0) {
        log->slot_add(html);
    }
}

void widget_bench::show_only(int port) {
    only = port;
    rebuild_log();
}

void widget_bench::rebuild_log() {
    log->clear();
    for (const auto& [port, html] : qAsConst(lines)) {
        if (only == 0 || port == only || port == 0) {
            log->slot_add(html);
        }
    }
    log->slot_follow();
}

QString widget_bench::log_text() const {
    return log->toPlainText();
}

void widget_bench::watch_serial(int port) {
    calib_sequence* seq = bench->sequence(port);
    if (!seq) {
        return;
    }
    serial_number_request* request = seq->serial_request();
    connect(request, &serial_number_request::signal_open, this, [this, port] { serial_open(port); });
    connect(request, &serial_number_request::signal_release, this, [this, port] { serial_release(port); });
    // A port whose dialog is not the one shown reads 0. Qt drops the connections above when this
    // widget goes, but not these two callbacks, so the widget must outlive their use.
    request->set_reader([this, port] { return serial_shown() == port && prompt ? prompt->intValue() : 0; });
    request->set_asker([this, port] { serial_ask(port); });
}

void widget_bench::serial_open(int port) {
    // An earlier request of this port is dropped first, so it goes to the end of the queue: with 3
    // and 5 queued, opening 3 again closes its dialog, shows 5 and leaves 3 behind it.
    serial_release(port);
    serial_queue.append(port);
    show_next_serial();
}

void widget_bench::serial_release(int port) {
    serial_asked.remove(port);
    // Asked before the removal, because serial_shown() reads the head of the queue. When the port
    // is only waiting, the open dialog is left alone.
    const bool shown = serial_shown() == port;
    serial_queue.removeAll(port);
    if (shown && prompt) {
        prompt->hide();
        prompt->deleteLater();
        prompt = nullptr;
        show_next_serial();
    }
}

void widget_bench::serial_ask(int port) {
    if (!serial_queue.contains(port)) {
        serial_queue.append(port);
    }
    // If another position's dialog is open, the mark stays until show_next_serial() reaches this
    // port and asks then.
    serial_asked.insert(port);
    show_next_serial();
    if (serial_shown() == port && prompt) {
        prompt->ask();
    }
}

void widget_bench::show_next_serial() {
    // One dialog at a time; its port stays at the head of the queue while it is open.
    if (prompt || serial_queue.isEmpty()) {
        return;
    }
    const int port = serial_queue.first();
    prompt = new serial_number_prompt(serial_number_prompt::when_asked::modal, this);
    prompt->setWindowTitle(QStringLiteral("Позиция %1").arg(port));
    connect(prompt, &serial_number_prompt::signal_answered, this, [this, port](int number) {
        TRACE_EXC << "serial number" << number << "position" << port;
        // Looked up when the answer comes, since the sequence may be gone by then.
        calib_sequence* seq = bench->sequence(port);
        serial_asked.remove(port);
        serial_queue.removeAll(port);
        // The dialog is the sender of this signal, so it is deleted later and not here. Port and
        // dialog are cleared before the answer goes out, so a release or a new request that
        // follows from it meets a queue in order.
        if (prompt) {
            prompt->hide();
            prompt->deleteLater();
            prompt = nullptr;
        }
        if (seq) {
            seq->serial_request()->slot_answer(number);
        }
        show_next_serial();
    });
    prompt->show_for_typing();
    if (serial_asked.contains(port)) {
        prompt->ask();
    }
}
