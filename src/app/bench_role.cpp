/*
 * Makes the links, the bench core and the view, then leaves a configure callback and signal
 * connections behind, which do all later work. Settings are copied into those callbacks, while the
 * panel is reached by pointer or reference and must stay alive as long as the bench can call it.
 */
#include "app/bench_role.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

#include "app/widget_bench.h"
#include "calibration/calib_sequence.h"
#include "config/station_config.h"
#include "link/operator_choices.h"
#include "link/serial_link.h"
#include "link/widget_connect.h"
#include "logging/station_log.h"
#include "logging/trace.h"
#include "station/calib_bench.h"
#include "station/station_core.h"

widget_bench* bench_role::build(const station_config& station, const QVariantMap& etalons,
                                uint32_t build_stamp, station_core& core, widget_connect& panel,
                                QWidget* parent) {
    QList<meter_link*> links;
    // One link per bench port, in the order of bench_ports(): three ports give three links.
    for (int i = 0; i < station.bench_ports().size(); ++i) {
        links << new serial_link;
    }
    const bool series = station.bench_circuit == station_config::circuit::series;
    auto* bench = new calib_bench(core.server(), links, series, core.clock(), &core);
    bench->set_etalons(etalons);
    // A pointer, because the [=] below would otherwise try to copy the panel itself, and a widget
    // cannot be copied.
    widget_connect* editor = &panel;
    const QByteArray reboot = station.meter_reboot_hex;
    const QByteArray unlock = station.meter_unlock_hex;
    const float ul = station.ul_rssi;
    const float dl = station.dl_rssi;
    // The callback can run after build() has returned, so it holds its own copies and not the
    // station reference.
    bench->set_configure([=](calib_sequence* seq) {
        seq->set_reboot_key(reboot);
        seq->set_unlock_key(unlock);
        seq->set_build_stamp(build_stamp);
        seq->set_rssi_thresholds(ul, dl);
        // The module settings as the operator chose them for this bench run; stored once applied.
        operator_choices chosen;
        // Read when the callback runs, not when the bench is built, so later changes in the panel
        // count.
        chosen.module = editor->get_module();
        seq->set_choices(chosen);
        QObject::connect(seq, &calib_sequence::signal_module_settings_applied, editor,
                         &widget_connect::module_to_vmap);
    });
    auto* view = new widget_bench(bench, parent);

    const QStringList more = station.more_ports;
    const auto q = Qt::QueuedConnection;
    // Ports 1 and 2 as the panel's boxes name them, the rest from the settings.
    QObject::connect(&panel, &widget_connect::signal_open_ports, bench,
                     [bench, more, &panel](QStringList names) {
                         // The panel's names come first: boxes A and B with C in the settings
                         // start the bench on A, B, C. The panel hears back just its own names.
                         bench->slot_start(names + more);
                         panel.slot_ports_opened(names);
                     });
    QObject::connect(&panel, &widget_connect::signal_station_id_entered, bench, &calib_bench::setStationId,
                     q);
    QObject::connect(&panel, &widget_connect::signal_disconnect, bench, &calib_bench::slot_stop, q);
    QObject::connect(bench, &calib_bench::signal_bench_finished, &panel, &widget_connect::slot_disconnect, q);
    // The signal's int is dropped; the log receives the line alone.
    QObject::connect(bench, &calib_bench::signal_log, core.log(),
                     [log = core.log()](int, const station_log_line& line) { log->add(line); });
    QObject::connect(bench, &calib_bench::signal_quit, view, [view](const QString& message) {
        auto* box =
            new QMessageBox(QMessageBox::Warning, QStringLiteral("Ошибка"), message, QMessageBox::Ok, view);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QDialog::finished, view, [] {
            TRACE_EXC << "exit";
            // The application is the context object, so the quit still happens if the view is gone
            // within the 100 ms.
            QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
        });
        box->open();
    });
    return view;
}
