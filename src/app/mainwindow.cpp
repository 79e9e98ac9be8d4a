#include "async/await_blocking.h"
#include "app/mainwindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "app/build_stamp.h"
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
#include "meter/device_calib.h"
#include "server/calib_log_outbox.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "server/web_reply.h"
#include "server/widget_user.h"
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

// The station cannot start with this settings file. Whoever set it up sees why: the operator in the
// box, a script or service manager on standard error (the log handler takes every toolkit message)
// and in the exit code.
void settings_fault(QWidget* parent, const QString& message) {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                 qUtf8Printable(QString(message).replace(QLatin1Char('\n'), QStringLiteral(". "))));
    std::fflush(stderr);
    QMessageBox::warning(parent, QStringLiteral("Ошибка"), message, QMessageBox::Ok);
    schedule_quit(kSettingsFaultExit);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : MainWindow(station_command_line::parse(QCoreApplication::arguments()), parent) {}

MainWindow::MainWindow(const station_command_line& command_line_, QWidget* parent)
    : QMainWindow(parent), command_line(command_line_), ui(new Ui_MainWindow) {
    ui->setupUi(this);
    run_startup();
}

MainWindow::~MainWindow() {
    delete ui;
}

void MainWindow::run_startup() {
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
    const station_config& station = station_file->config();
    auto* client = new web_nam(this);
    server_client = client;
    auto* access = qobject_cast<server_access_manager*>(client->access_manager());
    QString config_error;
    if (station_file->load_status() == station_config_file::status::missing) {
        settings_fault(this, QStringLiteral("Нет файла настроек: %1").arg(station_file->path()));
        return;
    }
    if (station_file->load_status() == station_config_file::status::broken) {
        settings_fault(this, QStringLiteral("Файл настроек не читается как объект JSON: %1 (%2)")
                                 .arg(station_file->path(), station_file->broken_why()));
        return;
    }
    if (!access || !access->configure(station, &config_error)) {
        settings_fault(this, config_error + QStringLiteral("\nФайл настроек: %1").arg(station_file->path()));
        return;
    }

    QString caption;
    {
        auto* dialog = new QDialog(this);
        auto* layout = new QVBoxLayout(dialog);
        auto* user = new widget_user(client->access_manager(), *station_file, dialog);
        connect(user, &widget_user::signal_connected, dialog, &QDialog::accept);
        layout->addWidget(user);
        // exec() shows it as a modal dialog (showing it first would leave it modeless).
        const int result = dialog->exec();
        caption = user->user_caption;
        delete dialog;
        if (result != QDialog::Accepted) {
            schedule_quit();
            return;
        }
    }
    TRACE_EXC << "signed in";
    setWindowTitle(windowTitle() + QLatin1Char(' ') + caption);

    const QString set_settings = station.set_settings;

    const QVariantMap settings = await_blocking(client->get_settings());
    const uint32_t min_build = web_reply::min_build(settings);
    TRACE_EXC << "db_version" << min_build;
    TRACE_EXC << "cur_version" << kBuildStamp;
    if (min_build > kBuildStamp) {
        QMessageBox::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Версия ниже допустимой"),
                             QMessageBox::Ok);
        schedule_quit();
        return;
    }

    TRACE_EXC << settings.value(QStringLiteral("tarvel_calib_dev_settings")).toString();
    const QVariantMap presets = web_reply::presets(settings);

    const QStringList permissions = await_blocking(client->get_permissions());
    TRACE_EXC << permissions.join(QLatin1Char(','));
    const bool otc = permissions.contains(QStringLiteral("otc"));
    if (!otc && !permissions.contains(QStringLiteral("workman"))) {
        QMessageBox::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Нет прав доступа"),
                             QMessageBox::Ok);
        schedule_quit();
        return;
    }

    connect_panel = new widget_connect(otc, *station_file, this);
    ui->leftLayout->addWidget(connect_panel);

    if (otc) {
        auto* selector = new widget_select_settings(station_file, this);
        ui->leftLayout->addWidget(selector);
        selector->add_settings(presets);
        otc_panel = new widget_otc(*connect_panel, client, this);
        otc_panel->sequence()->set_reboot_key(station.meter_reboot_hex);
        const QString skip = QStringLiteral("otc_skip_rele");
        otc_panel->set_skip_relay(permissions.contains(skip) && command_line.skip_relay);
        ui->mainLayout->addWidget(otc_panel);
        const auto q = Qt::QueuedConnection;
        connect(connect_panel, &widget_connect::signal_HDLC_from_device_1, otc_panel->device(),
                &device_calib::slot_vudodiv5_from_device, q);
        connect(otc_panel->device(), &device_calib::signal_vudodiv5_to_device, connect_panel,
                &widget_connect::slot_HDLC_to_device_1, q);
        connect(selector, &widget_select_settings::signal_select_settings, otc_panel,
                &widget_otc::slot_select_settings, q);
        selector->select_name(set_settings);
        connect(connect_panel, &widget_connect::signal_connect, otc_panel, &widget_otc::slot_connect, q);
        connect(connect_panel, &widget_connect::signal_disconnect, otc_panel, &widget_otc::slot_disconnect,
                q);
        connect(otc_panel, &widget_otc::signal_disconnect, connect_panel, &widget_connect::slot_disconnect,
                q);
    } else {
        // Log lines the server has not accepted wait beside the settings file, also across a restart.
        auto* outbox =
            new calib_log_outbox(client, calib_log_outbox::path_beside(station_file->writable_path()), this);
        calib_panel = new widget_calib(*connect_panel, client, outbox, this);
        calib_panel->sequence()->set_reboot_key(station.meter_reboot_hex);
        calib_panel->sequence()->set_unlock_key(station.meter_unlock_hex);
        calib_panel->sequence()->set_build_stamp(kBuildStamp);
        calib_panel->sequence()->set_rssi_thresholds(station.ul_rssi, station.dl_rssi);
        ui->mainLayout->addWidget(calib_panel);
        calib_panel->init();
        outbox->load();
        const auto q = Qt::QueuedConnection;
        connect(connect_panel, &widget_connect::signal_HDLC_from_device_1, calib_panel->device_1(),
                &device_calib::slot_vudodiv5_from_device, q);
        connect(calib_panel->device_1(), &device_calib::signal_vudodiv5_to_device, connect_panel,
                &widget_connect::slot_HDLC_to_device_1, q);
        connect(connect_panel, &widget_connect::signal_HDLC_from_device_2, calib_panel->device_2(),
                &device_calib::slot_vudodiv5_from_device, q);
        connect(calib_panel->device_2(), &device_calib::signal_vudodiv5_to_device, connect_panel,
                &widget_connect::slot_HDLC_to_device_2, q);
        connect(connect_panel, &widget_connect::signal_connect, calib_panel, &widget_calib::slot_connect, q);
        connect(connect_panel, &widget_connect::signal_station_id_entered, calib_panel,
                &widget_calib::setStationId, q);
        connect(connect_panel, &widget_connect::signal_disconnect, calib_panel,
                &widget_calib::slot_disconnect, q);
        connect(calib_panel, &widget_calib::signal_disconnect, connect_panel,
                &widget_connect::slot_disconnect, q);
        connect(connect_panel, &widget_connect::signal_port_lost, calib_panel, &widget_calib::slot_port_lost,
                q);
    }

    setFocusProxy(connect_panel);
    connect_panel->focus_bs();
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

void MainWindow::on_action_read_calib_log_triggered() {
    // Only the calibration panel has a log view to show the entries in.
    if (!calib_panel || !server_client) {
        return;
    }
    // Cancelling gives the initial value 0, which is asked for like any other number.
    const int modem =
        QInputDialog::getInt(this, QStringLiteral("Лог калибровки"),
                             QStringLiteral("Введите номер модема в DEC"), 0, -2147483647, 2147483647, 1);
    const QVariantList entries = await_blocking(server_client->get_calib_logs(modem));
    for (const QVariant& entry : entries) {
        const QVariantMap m = entry.toMap();
        calib_panel->add_text_log(m.value(QStringLiteral("modem_id")).toInt(),
                                  m.value(QStringLiteral("timestamp")).toUInt(),
                                  m.value(QStringLiteral("log")).toString());
    }
}
