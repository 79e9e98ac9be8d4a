#include "app/mainwindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "app/bench_role.h"
#include "app/build_stamp.h"
#include "app/calib_log_viewer.h"
#include "app/connect_panel_wiring.h"
#include "app/dialog_statistics.h"
#include "app/run_strip.h"
#include "app/widget_bench.h"
#include "calibration/calib_sequence.h"
#include "calibration/widget_calib.h"
#include "config/station_config_file.h"
#include "config/station_paths.h"
#include "inspection/otc_sequence.h"
#include "inspection/widget_otc.h"
#include "inspection/widget_select_settings.h"
#include "line_db/line_db_link.h"
#include "line_db/line_db_rows.h"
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
// Exit code of a station that could not start for its settings file, or for any start-up fault with
// nobody to answer its box; every other quit gives 0.
constexpr int kStartFaultExit = 1;

// Ends the event loop shortly after it starts (or resumes); main() returns the code.
void schedule_quit(int code = 0, int delay_ms = kQuitDelayMs) {
    TRACE_EXC << "exit";
    QTimer::singleShot(delay_ms, QCoreApplication::instance(), [code]() { QCoreApplication::exit(code); });
}

void print_fault(const QString& message) {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                 qUtf8Printable(QString(message).replace(QLatin1Char('\n'), QStringLiteral(". "))));
    std::fflush(stderr);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : MainWindow(station_command_line::parse(QCoreApplication::arguments()), parent) {}

MainWindow::MainWindow(const station_command_line& command_line_, QWidget* parent)
    : MainWindow(command_line_, nullptr, parent) {}

MainWindow::MainWindow(const station_command_line& command_line_, fault_boxes boxes_, QWidget* parent)
    : MainWindow(command_line_, nullptr, boxes_, parent) {}

MainWindow::MainWindow(const station_command_line& command_line_, station_clock* clock, QWidget* parent)
    : MainWindow(command_line_, clock, fault_boxes::answered, parent) {}

MainWindow::MainWindow(const station_command_line& command_line_, station_clock* clock, fault_boxes boxes_,
                       QWidget* parent)
    : QMainWindow(parent), command_line(command_line_), boxes(boxes_), ui(new Ui_MainWindow) {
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
    connect(core, &station_core::signal_program_ends, this, &MainWindow::end_program);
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
    // Mistakes that leave a default in use do not stop the start, but whoever set the station up is told.
    const QStringList mistakes = station_file->mistake_lines();
    for (const QString& line : mistakes) {
        print_fault(line);
    }
    if (!mistakes.isEmpty() && boxes == fault_boxes::answered) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ошибки в файле настроек"),
                                    mistakes.join(QLatin1Char('\n')), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setAttribute(Qt::WA_QuitOnClose, false);
        box->setObjectName(QStringLiteral("box_settings_mistakes"));
        box->open();
    }
    if (!core->configure_server(station_file->config(), &config_error)) {
        settings_fault(config_error + QStringLiteral("\nФайл настроек: %1").arg(station_file->path()));
        return;
    }

    startup = new station_startup(core->server(), kBuildStamp, this);
    if (!sign_in()) {
        // Closed by the operator: 0; a sign-in nobody could finish: 1 at once.
        if (sign_in_fault) {
            schedule_quit(kStartFaultExit, 0);
        } else {
            schedule_quit();
        }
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
    if (boxes == fault_boxes::nobody && !station_file->config().pass) {
        // Nobody could type a password into the dialog.
        bool unusable = false;
        for (const station_config::mistake& m : station_file->config().mistakes) {
            unusable = unusable || m.key == QLatin1String("pass");
        }
        print_fault(
            unusable
                ? QStringLiteral(
                      "sign-in needs a person at the display: the \"pass\" of the settings file is not text")
                : QStringLiteral("sign-in needs a person at the display: the settings file has no \"pass\""));
        sign_in_fault = true;
        return false;
    }
    auto* dialog = new QDialog(this);
    auto* layout = new QVBoxLayout(dialog);
    auto* user = new widget_user(startup->sign_in(), *station_file, dialog);
    layout->addWidget(user);
    connect(startup, &station_startup::signal_done, dialog, &QDialog::accept);
    if (boxes == fault_boxes::nobody) {
        // The sign-in by itself failed, and nobody can try again in the dialog.
        server_sign_in* signing_in = startup->sign_in();
        connect(signing_in, &server_sign_in::signal_attempt_finished, dialog,
                [this, signing_in, dialog](int status) {
                    if (signing_in->is_signed_in()) {
                        return;
                    }
                    print_fault(status == 0
                                    ? QStringLiteral("sign-in failed: no reply of the server was taken")
                                    : QStringLiteral("sign-in refused by the server (HTTP %1)").arg(status));
                    sign_in_fault = true;
                    dialog->reject();
                });
    }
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
    ui->leftLayout->addWidget(connect_panel);
    if (!otc && station.is_bench()) {
        // A bench of several positions: the bench owns its ports, the core's two stay closed.
        core->open_outbox(calib_log_outbox::path_beside(station_file->writable_path()));
        ui->mainLayout->addWidget(
            bench_role::build(station, decided.etalons, kBuildStamp, *core, *connect_panel, this));
        setFocusProxy(connect_panel);
        connect_panel->focus_bs();
        return;
    }
    wire_connect_panel(*connect_panel, *core);

    const auto q = Qt::QueuedConnection;
    if (otc) {
        auto* selector = new widget_select_settings(station_file, this);
        ui->leftLayout->addWidget(selector);
        selector->add_settings(decided.presets);
        // Log lines the server has not taken wait beside the settings file for the next start.
        core->open_outbox(calib_log_outbox::path_beside(station_file->writable_path()));
        otc_sequence* seq = core->make_inspection();
        seq->set_reboot_key(station.meter_reboot_hex);
        seq->set_build_stamp(kBuildStamp);
        const QString skip = QStringLiteral("otc_skip_rele");
        seq->set_skip_relay(decided.permissions.contains(skip) && command_line.skip_relay);
        otc_params params = seq->params();
        params.module_limit_ms = qint64(station.module_limit_s) * 1000;
        seq->set_params(params);
        otc_panel = new widget_otc(*connect_panel, seq, this);
        ui->mainLayout->addWidget(otc_panel);
        connect(selector, &widget_select_settings::signal_select_settings, otc_panel,
                &widget_otc::slot_select_settings, q);
        selector->select_name(station.set_settings);
        connect(connect_panel, &widget_connect::signal_connect, otc_panel, &widget_otc::slot_connect, q);
        connect(connect_panel, &widget_connect::signal_disconnect, otc_panel, &widget_otc::slot_disconnect,
                q);
        connect(seq, &otc_sequence::signal_disconnect, connect_panel, &widget_connect::slot_disconnect, q);
    } else {
        calib_sequence* seq = core->make_calibration();
        seq->set_reboot_key(station.meter_reboot_hex);
        seq->set_unlock_key(station.meter_unlock_hex);
        seq->set_build_stamp(kBuildStamp);
        seq->set_rssi_thresholds(station.ul_rssi, station.dl_rssi);
        calib_params params = seq->params();
        params.module_limit_ms = qint64(station.module_limit_s) * 1000;
        seq->set_params(params);
        calib_panel = new widget_calib(*connect_panel, seq, core->log(), this);
        ui->mainLayout->addWidget(calib_panel);
        seq->set_etalons(decided.etalons);
        // Log lines the server has not accepted wait beside the settings file, also across a restart.
        core->open_outbox(calib_log_outbox::path_beside(station_file->writable_path()));
        connect(connect_panel, &widget_connect::signal_connect, calib_panel, &widget_calib::slot_connect, q);
        connect(connect_panel, &widget_connect::signal_station_id_entered, calib_panel,
                &widget_calib::setStationId, q);
        connect(connect_panel, &widget_connect::signal_disconnect, calib_panel,
                &widget_calib::slot_disconnect, q);
        connect(seq, &calib_sequence::signal_disconnect, connect_panel, &widget_connect::slot_disconnect, q);
        viewer = new calib_log_viewer(core->server(), this);
        connect(viewer, &calib_log_viewer::signal_entry, calib_panel, &widget_calib::add_text_log);
    }

    // The run's steps beside the station panel's log.
    strip = new run_strip(core->recorder(), this);
    ui->mainLayout->addWidget(strip);

    setFocusProxy(connect_panel);
    connect_panel->focus_bs();
}

void MainWindow::end_program(const QString& message) {
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Ошибка"), message, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, this, [] { schedule_quit(); });
    box->open();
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
    open_line_db();
}

void MainWindow::open_line_db() {
    const station_config& config = station_file->config();
    if (config.line_db.isEmpty() || line_db) {
        return;
    }
    line_db_forwarder::options o;
    o.conninfo = config.line_db;
    o.password_file = config.line_db_password_file;
    o.records_file = station_records::file_beside_log(station_paths::choose().log_folder());
    o.station = config.bs_id.toUInt();
    line_db = new line_db_link(o, this);
    line_db_label = new QLabel(line_db->state().text(), this);
    statusBar()->addPermanentWidget(line_db_label);
    connect(line_db, &line_db_link::signal_state, line_db_label,
            [label = line_db_label](const line_db_state& s) { label->setText(s.text()); });
    connect(core->recorder(), &run_recorder::signal_run_ended, line_db, &line_db_link::slot_run_ended);
    line_db->start();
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
    print_fault(message);
    quit_after_box(message, kStartFaultExit, true);
}

void MainWindow::quit_after_box(const QString& message, int code, bool on_stderr) {
    if (boxes == fault_boxes::nobody) {
        // A box nobody can close would hold the start for ever: a script or service manager reads the
        // reason on standard error and the exit code.
        if (!on_stderr) {
            print_fault(message);
        }
        schedule_quit(kStartFaultExit, 0);
        return;
    }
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
        const station_config& config = station_file->config();
        if (!config.line_db.isEmpty()) {
            statistics->set_line(new line_db_rows(config.line_db, config.line_db_password_file, statistics));
        }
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
