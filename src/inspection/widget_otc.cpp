#include "async/await_blocking.h"
#include "inspection/widget_otc.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>

#include "inspection/otc_sequence.h"
#include "logging/station_log.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "server/web_nam.h"
#include "ui_widget_otc.h"

widget_otc::widget_otc(widget_connect& connect_panel, web_nam* server_, QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_otc), connection(connect_panel), server(server_) {
    ui->setupUi(this);
    ui->textBrowser_log->setOpenLinks(true);
    ui->textBrowser_log->setOpenExternalLinks(true);
    QTextCharFormat format = ui->textBrowser_log->currentCharFormat();
    format.setFontFixedPitch(true);
    format.setFontStyleHint(QFont::Monospace, QFont::PreferDefault);
    format.setFontFamily(QStringLiteral("Liberation Mono"));
    ui->textBrowser_log->setCurrentCharFormat(format);

    seq = new otc_sequence(server, this);
    log = new station_log(this);
    connect(log, &station_log::signal_view, ui->textBrowser_log, &QTextBrowser::append);
    connect(seq, &otc_sequence::signal_log, this, &widget_otc::show_line);
    connect(seq, &otc_sequence::signal_disconnect, this, &widget_otc::signal_disconnect);
    connect(seq, &otc_sequence::signal_passed, this, &widget_otc::show_count);

    otc_hooks hooks;
    hooks.check_module = [this] { return ui->pushButton_check_module->isChecked(); };
    hooks.check_telesignal = [this] { return ui->pushButton_check_telesignal->isChecked(); };
    hooks.freq = [this] { return connection.get_freq(); };
    hooks.module = [this] { return connection.get_module(); };
    hooks.store_module = [this] { connection.module_to_vmap(); };
    hooks.serial_open = [this] { open_serial_dialog(); };
    hooks.serial_read = [this](uint32_t* number) { return read_serial(number); };
    seq->set_hooks(hooks);
}

widget_otc::~widget_otc() {
    delete ui;
}

void widget_otc::set_skip_relay(bool on) {
    seq->set_skip_relay(on);
}

bool widget_otc::skips_relay() const {
    return seq->skips_relay();
}

device_calib* widget_otc::device() const {
    return seq->device();
}

void widget_otc::slot_connect() {
    seq->run();
}

void widget_otc::slot_disconnect() {
    seq->cancel();
}

void widget_otc::add_text_log(int modem, uint32_t ts, QString str_log) {
    // Modem numbers are unsigned 32-bit; one above 2^31 comes in as a negative int.
    show_line(station_log_line(static_cast<uint32_t>(modem), ts, str_log).view_only());
}

void widget_otc::slot_log(device_calib* dev, QString str_log) {
    show_line(station_log_line(dev ? dev->modem : 0u, QDateTime::currentSecsSinceEpoch(), str_log));
}

void widget_otc::show_line(const station_log_line& line) {
    log->add(line);
    if (!line.to_server() || quitting) {
        return;
    }
    if (server && await_blocking(server->add_calib_log(line.modem(), line.server_text()))) {
        return;
    }
    // A log the server does not hold ends the station.
    quitting = true;
    seq->abort();
    QMessageBox::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Ошибка обмена с сервером"),
                         QMessageBox::Ok);
    TRACE_EXC << "exit";
    QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
}

void widget_otc::slot_select_settings(QString name, QVariantList lsettings) {
    seq->set_preset(name, lsettings);
}

void widget_otc::set_module(widget_connect::module_t m) {
    seq->ensure_session();
    seq->set_module(m);
}

void widget_otc::write_freq(QString freq) {
    seq->ensure_session();
    seq->write_freq(freq);
}

void widget_otc::on_pushButton_config_module_clicked(bool) {
    ui->pushButton_config_module->setEnabled(false);
    seq->config_module_on_demand();
    ui->pushButton_config_module->setEnabled(true);
}

void widget_otc::on_pushButton_config_tariff_clicked(bool) {
    ui->pushButton_config_tariff->setEnabled(false);
    seq->apply_preset_on_demand();
    ui->pushButton_config_tariff->setEnabled(true);
}

void widget_otc::on_pushButton_checked_clicked(bool) {
    seq->reset_passed();
    show_count(0);
}

void widget_otc::show_count(int count) {
    ui->pushButton_checked->setText(QStringLiteral("Проведенено ОТК - %1").arg(count));
}

void widget_otc::open_serial_dialog() {
    if (dialog) {
        dialog->deleteLater();
    }
    dialog = new QInputDialog(this);
    dialog->setInputMode(QInputDialog::IntInput);
    dialog->setIntMaximum(2147483647);
    dialog->show();
}

bool widget_otc::read_serial(uint32_t* number) {
    if (!dialog) {
        open_serial_dialog();
    }
    if (!dialog->isHidden()) {
        // exec() of a dialog already shown would not make it modal.
        dialog->hide();
        dialog->exec();
        if (!dialog || !dialog->isHidden()) {
            return false;
        }
    }
    *number = 0;
    if (dialog->result() == QDialog::Accepted) {
        TRACE_EXC << "QDialog::Accepted";
        *number = static_cast<uint32_t>(dialog->intValue());
    }
    dialog->deleteLater();
    dialog = nullptr;
    return true;
}
