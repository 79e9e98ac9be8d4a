#include "app/mainwindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "app/build_stamp.h"
#include "app/calib_log_viewer.h"
#include "app/connect_panel_wiring.h"
#include "app/dialog_statistics.h"
#include "app/run_strip.h"
#include "calibration/calib_sequence.h"
#include "calibration/widget_calib.h"
#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "inspection/otc_sequence.h"
#include "inspection/widget_otc.h"
#include "inspection/widget_select_settings.h"
#include "link/widget_connect.h"
#include "logging/Logger.h"
#include "logging/trace.h"
#include "records/run_recorder.h"
#include "records/station_records.h"
#include "server/calib_log_outbox.h"
#include "server/server_sign_in.h"
#include "server/widget_user.h"
#include "station/station_core.h"
#include "station/station_startup.h"
#include "ui_mainwindow.h"

namespace {

const uint32_t kBuildStamp = build_stamp();
constexpr int kQuitDelayMs = 100;
// Exit code of a station that could not start for its settings file; every other quit gives 0.
constexpr int kSettingsFaultExit = 1;

// Ends the event loop shortly after it starts (or resumes); main() returns the code.
void schedule_quit(int code = 0) {
    TRACE_EXC << "exit";
    QTimer::singleShot(kQuitDelayMs, QCoreApplication::instance(),
                       [code]() { QCoreApplication::exit(code); });
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : MainWindow(station_command_line::parse(QCoreApplication::arguments()), parent) {}

MainWindow::MainWindow(const station_command_line& command_line_, QWidget* parent)
    : MainWindow(command_line_, nullptr, parent) {}

MainWindow::MainWindow(const station_command_line& command_line_, station_clock* clock, QWidget* parent)
    : QMainWindow(parent), command_line(command_line_), ui(new Ui_MainWindow) {
    ui->setupUi(this);
    run_startup(clock);
}

MainWindow::~MainWindow() {
    delete ui;
}

void MainWindow::run_startup(station_clock* clock) {
    const int level = command_line.log_level;
    // Where the files are is the first thing the log says: a packaged station and a copied one differ.
    const station_paths paths = station_paths::choose();
    paths.make_settings_folder();
    // Level 0 (or below) turns logging off: no log folder and no log file.
    if (level > 0) {
        paths.make_log_folder();
    }
    Logger::initializeLogger(paths.log_folder(), level, true);
    if (paths.read_only_default()) {
        TRACE_EXC << "settings file:" << paths.settings_file()
                  << "read-only, changes go to:" << paths.writable_settings_file();
    } else {
        TRACE_EXC << "settings file:" << paths.settings_file();
    }
    TRACE_EXC << "log folder:" << paths.log_folder();

    setWindowTitle(
        windowTitle() + QStringLiteral(" (") +
        QDateTime::fromSecsSinceEpoch(kBuildStamp).toString(QStringLiteral("yyyy.MM.dd hh:mm:ss")) +
        QStringLiteral(")"));

    // The station settings file is read once, here; the panels get their values from its owner.
    station_file = new station_config_file(paths.settings_file(), paths.writable_settings_file(), this);
    core = new station_core(clock, this);
    QString config_error;
    if (station_file->load_status() == station_config_file::status::missing) {
        settings_fault(QStringLiteral("Нет файла настроек: %1").arg(station_file->path()));
        return;
    }
    if (station_file->load_status() == station_config_file::status::broken) {
        settings_fault(QStringLiteral("Файл настроек не читается как объект JSON: %1 (%2)")
                           .arg(station_file->path(), station_file->broken_why()));
        return;
    }
    if (!core->configure_server(station_file->config(), &config_error)) {
        settings_fault(config_error + QStringLiteral("\nФайл настроек: %1").arg(station_file->path()));
        return;
    }

    startup = new station_startup(core->server(), kBuildStamp, this);
    if (!sign_in()) {
        schedule_quit();
        return;
    }
    const station_startup::decision& decided = startup->result();
    setWindowTitle(windowTitle() + QLatin1Char(' ') + decided.caption);
    if (decided.result != station_startup::outcome::ready) {
        quit_after_box(decided.fault, 0);
        return;
    }
    build_role();
}

bool MainWindow::sign_in() {
    auto* dialog = new QDialog(this);
    auto* layout = new QVBoxLayout(dialog);
    auto* user = new widget_user(startup->sign_in(), *station_file, dialog);
    layout->addWidget(user);
    connect(startup, &station_startup::signal_done, dialog, &QDialog::accept);
    startup->start();
    // exec() shows it as a modal dialog (showing it first would leave it modeless). The one nested loop
    // of the station: the start-up's decisions run in it, and their end closes it.
    const int result = startup->is_done() ? int(QDialog::Accepted) : dialog->exec();
    delete dialog;
    if (result != QDialog::Accepted || !startup->is_done()) {
        startup->stop();
        return false;
    }
    return true;
}

void MainWindow::build_role() {
    const station_startup::decision& decided = startup->result();
    const station_config& station = station_file->config();
    const bool otc = decided.station_role == station_startup::role::inspection;
    open_records();
    connect_panel = new widget_connect(otc, *station_file, this);
    wire_connect_panel(*connect_panel, *core);
    ui->leftLayout->addWidget(connect_panel);

    const auto q = Qt::QueuedConnection;
    if (otc) {
        auto* selector = new widget_select_settings(station_file, this);
        ui->leftLayout->addWidget(selector);
        selector->add_settings(decided.presets);
        otc_panel = new widget_otc(*connect_panel, core->server(), this);
        otc_panel->sequence()->set_reboot_key(station.meter_reboot_hex);
        otc_panel->sequence()->set_build_stamp(kBuildStamp);
        const QString skip = QStringLiteral("otc_skip_rele");
        otc_panel->set_skip_relay(decided.permissions.contains(skip) && command_line.skip_relay);
        ui->mainLayout->addWidget(otc_panel);
        core->attach_inspection(otc_panel->sequence());
        otc_panel->sequence()->set_clock(core->clock());
        connect(selector, &widget_select_settings::signal_select_settings, otc_panel,
                &widget_otc::slot_select_settings, q);
        selector->select_name(station.set_settings);
        connect(connect_panel, &widget_connect::signal_connect, otc_panel, &widget_otc::slot_connect, q);
        connect(connect_panel, &widget_connect::signal_disconnect, otc_panel, &widget_otc::slot_disconnect,
                q);
        connect(otc_panel, &widget_otc::signal_disconnect, connect_panel, &widget_connect::slot_disconnect,
                q);
        connect(core, &station_core::signal_port_lost, otc_panel, &widget_otc::slot_port_lost, q);
    } else {
        calib_panel = new widget_calib(*connect_panel, core->server(), core->log(), this);
        calib_panel->sequence()->set_reboot_key(station.meter_reboot_hex);
        calib_panel->sequence()->set_unlock_key(station.meter_unlock_hex);
        calib_panel->sequence()->set_build_stamp(kBuildStamp);
        calib_panel->sequence()->set_rssi_thresholds(station.ul_rssi, station.dl_rssi);
        ui->mainLayout->addWidget(calib_panel);
        core->attach_calibration(calib_panel->sequence());
        calib_panel->sequence()->set_etalons(decided.etalons);
        // Log lines the server has not accepted wait beside the settings file, also across a restart.
        core->open_outbox(calib_log_outbox::path_beside(station_file->writable_path()));
        connect(connect_panel, &widget_connect::signal_connect, calib_panel, &widget_calib::slot_connect, q);
        connect(connect_panel, &widget_connect::signal_station_id_entered, calib_panel,
                &widget_calib::setStationId, q);
        connect(connect_panel, &widget_connect::signal_disconnect, calib_panel,
                &widget_calib::slot_disconnect, q);
        connect(calib_panel, &widget_calib::signal_disconnect, connect_panel,
                &widget_connect::slot_disconnect, q);
        connect(core, &station_core::signal_port_lost, calib_panel, &widget_calib::slot_port_lost, q);
        viewer = new calib_log_viewer(core->server(), this);
        connect(viewer, &calib_log_viewer::signal_entry, calib_panel, &widget_calib::add_text_log);
    }

    // The run's steps beside the station panel's log.
    strip = new run_strip(core->recorder(), this);
    ui->mainLayout->addWidget(strip);

    setFocusProxy(connect_panel);
    connect_panel->focus_bs();
}

void MainWindow::open_records() {
    const station_paths paths = station_paths::choose();
    QString message;
    run_recorder* records = core->open_records(station_records::file_beside_log(paths.log_folder()),
                                               station_file->config().record_days, &message);
    records->set_operator(startup->sign_in()->caption());
    records->set_station(station_file->config().bs_id.toUInt());
    connect(records, &run_recorder::signal_warning, this, &MainWindow::warn);
    if (!message.isEmpty()) {
        warn(message);
    }
}

void MainWindow::warn(const QString& message) {
    // The station goes on: a box without a nested loop, nothing waits for it.
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Внимание"), message, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->open();
}

void MainWindow::settings_fault(const QString& message) {
    // Whoever set the station up sees why: the operator in the box, a script or service manager on
    // standard error (the log handler takes every toolkit message) and in the exit code.
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                 qUtf8Printable(QString(message).replace(QLatin1Char('\n'), QStringLiteral(". "))));
    std::fflush(stderr);
    quit_after_box(message, kSettingsFaultExit);
}

void MainWindow::quit_after_box(const QString& message, int code) {
    // Opened without a nested loop; the quit follows its closing.
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Ошибка"), message, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Closing it must not end the program by itself as the last window: the quit path ends it, with its
    // exit code.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    connect(box, &QMessageBox::finished, this, [code] { schedule_quit(code); });
    box->open();
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton && connect_panel) {
        connect_panel->click_pushButton();
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!shown_once) {
        shown_once = true;
        TRACE_EXC << "main window shown";
    }
}

void MainWindow::on_action_update_COM_triggered() {
    if (connect_panel) {
        connect_panel->update_com_ports();
    }
}

void MainWindow::on_action_exit_triggered() {
    QCoreApplication::quit();
}

void MainWindow::on_action_statistics_triggered() {
    // Without records (the start-up did not get so far) there is nothing to count.
    if (!core || !core->recorder()) {
        return;
    }
    if (!statistics) {
        statistics = new dialog_statistics(core->recorder()->store(), this);
    }
    statistics->slot_refresh();
    statistics->show();
    statistics->raise();
}

void MainWindow::on_action_read_calib_log_triggered() {
    // Only the calibration panel has a log view to show the entries in.
    if (viewer) {
        viewer->ask();
    }
}
