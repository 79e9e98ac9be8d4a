/*
 * Turns the operator's clicks and the slot calls of other panels into calls on the inspection
 * sequence, and shows what the sequence signals back. The choices are read from the widgets at the
 * moment a run is requested and must be handed over before it starts. A button that starts a run
 * is held until the sequence reports the end. The serial-number dialog can be opened by a signal
 * or by the asker callback, and its answer returns to the sequence's serial request.
 */
#include "inspection/widget_otc.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>

#include "inspection/otc_sequence.h"
#include "logging/station_log_line.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "shared/log_view.h"
#include "shared/serial_number_prompt.h"
#include "shared/serial_number_request.h"
#include "ui_widget_otc.h"

widget_otc::widget_otc(widget_connect& connect_panel, otc_sequence* sequence, QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_otc), connection(connect_panel), seq(sequence) {
    ui->setupUi(this);
    ui->textBrowser_log->setOpenLinks(true);
    ui->textBrowser_log->setOpenExternalLinks(true);
    QTextCharFormat format = ui->textBrowser_log->currentCharFormat();
    // The telesignal table is padded by character count, so its columns line up only in a
    // fixed-pitch font.
    format.setFontFixedPitch(true);
    format.setFontStyleHint(QFont::Monospace, QFont::PreferDefault);
    format.setFontFamily(QStringLiteral("Liberation Mono"));
    ui->textBrowser_log->setCurrentCharFormat(format);

    connect(seq, &otc_sequence::signal_view, ui->textBrowser_log, &log_view::slot_add);
    connect(seq, &otc_sequence::signal_passed, this, &widget_otc::show_count);
    connect(seq, &otc_sequence::signal_finished, this, &widget_otc::slot_run_finished);
    connect(seq, &otc_sequence::signal_module_settings_applied, &connection, &widget_connect::module_to_vmap);
    connect(seq->serial_request(), &serial_number_request::signal_open, this,
            &widget_otc::open_serial_dialog);
    // The callback holds this panel's pointer, so the request must not call it after the panel is
    // destroyed.
    seq->serial_request()->set_asker([this] { ask_serial(); });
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

// A snapshot: later changes on the panels reach the sequence only when the choices are handed over
// again.
operator_choices widget_otc::choices() const {
    operator_choices c;
    c.module = connection.get_module();
    c.freq = connection.get_freq();
    c.watch_module = ui->pushButton_check_module->isChecked();
    c.watch_telesignal = ui->pushButton_check_telesignal->isChecked();
    return c;
}

void widget_otc::slot_connect() {
    seq->set_choices(choices());
    seq->start();
}

void widget_otc::slot_disconnect() {
    seq->cancel();
}

// The cast back to unsigned restores large numbers: modem 3000000000 arrives as -1294967296 and
// becomes 3000000000 again.
void widget_otc::add_text_log(int modem, uint32_t ts, QString str_log) {
    // Modem numbers are unsigned 32-bit; one above 2^31 comes in as a negative int.
    seq->log_line(station_log_line(static_cast<uint32_t>(modem), ts, str_log).view_only());
}

// Without a device the line is logged under modem 0.
void widget_otc::slot_log(device_calib* dev, QString str_log) {
    seq->log_line(station_log_line(dev ? dev->id().modem : 0u, QDateTime::currentSecsSinceEpoch(), str_log));
}

void widget_otc::slot_select_settings(QString name, QVariantList lsettings) {
    seq->set_preset(name, lsettings);
}

void widget_otc::set_module(widget_connect::module_t m) {
    seq->set_module_on_demand(m);
}

void widget_otc::write_freq(QString freq) {
    seq->write_freq_on_demand(freq);
}

void widget_otc::on_pushButton_config_module_clicked(bool) {
    seq->set_choices(choices());
    seq->config_module_on_demand();
    hold_button(ui->pushButton_config_module);
}

void widget_otc::on_pushButton_config_tariff_clicked(bool) {
    seq->apply_preset_on_demand();
    hold_button(ui->pushButton_config_tariff);
}

void widget_otc::hold_button(QPushButton* button) {
    // A run that has ended already (nothing to wait for) leaves the button as it is.
    if (seq->is_running()) {
        button->setEnabled(false);
    }
}

// Enables both buttons whichever of them started the run; for one that was not held this changes
// nothing.
void widget_otc::slot_run_finished() {
    ui->pushButton_config_module->setEnabled(true);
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
    // An earlier dialog is discarded, so at most one is current; the pointer moves to the new one
    // at once, while the old one is deleted later from the event loop.
    if (dialog) {
        dialog->deleteLater();
    }
    // Left modeless: the inspection goes on while the operator types.
    auto* prompt = new serial_number_prompt(serial_number_prompt::when_asked::raised, this);
    dialog = prompt;
    connect(prompt, &serial_number_prompt::signal_answered, this, [this, prompt](int number) {
        // The prompt is still emitting its signal here, so it must not be deleted directly. The
        // comparison below keeps a late answer from a replaced prompt from clearing the pointer to
        // the newer one.
        prompt->deleteLater();
        if (dialog == prompt) {
            dialog = nullptr;
        }
        seq->serial_request()->slot_answer(number);
    });
    dialog->show_for_typing();
}

void widget_otc::ask_serial() {
    // An open dialog is reused, which keeps a number the operator has begun to type. The QPointer
    // turns null when the dialog is destroyed, so the test also holds then.
    if (!dialog) {
        open_serial_dialog();
    }
    dialog->ask();
}

QInputDialog* widget_otc::serial_dialog() const {
    return dialog;
}
