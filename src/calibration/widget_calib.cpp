/*
 * Connects the calibration sequence to its widgets and holds no calibration logic. Operator
 * actions go down as calls on the sequence, while log lines come in through the slots and reach
 * the view by way of the station log. The serial number takes a path of its own: the sequence's
 * request object asks for the dialog to be opened, read, confirmed or released, and the panel
 * sends the answer back to that object. At most one such dialog is held at a time.
 */
#include "calibration/widget_calib.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>

#include "calibration/calib_sequence.h"
#include "link/widget_connect.h"
#include "logging/station_log.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "shared/log_view.h"
#include "shared/serial_number_prompt.h"
#include "ui_widget_calib.h"

widget_calib::widget_calib(widget_connect& connect_panel, calib_sequence* sequence,
                           station_log* station_lines, QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_calib), connection(connect_panel), seq(sequence) {
    // Must come first: the log view used below does not exist until the form is built.
    ui->setupUi(this);
    ui->textBrowser_log->setOpenExternalLinks(true);

    // A log made here is a child of the panel and goes with it; one passed in stays its owner's.
    log = station_lines ? station_lines : new station_log(this);
    connect(log, &station_log::signal_view, ui->textBrowser_log, &log_view::slot_add);

    // The sequence has no widgets: module settings it applied are kept by the connection panel's
    // editor, and the serial-number dialog lives here.
    connect(seq, &calib_sequence::signal_module_settings_applied, &connection,
            &widget_connect::module_to_vmap);
    serial_number_request* serial = seq->serial_request();
    connect(serial, &serial_number_request::signal_open, this, &widget_calib::open_serial_dialog);
    connect(serial, &serial_number_request::signal_release, this, &widget_calib::release_serial_dialog);
    // Lets the sequence read the number typed so far without closing the dialog; with no dialog it
    // gets 0, the same as a cancelled answer.
    serial->set_reader([this] { return serial_dialog ? serial_dialog->intValue() : 0; });
    serial->set_asker([this] { ask_serial_number(); });
}

// Any earlier dialog is dropped first, so a number typed for a previous meter cannot carry over.
void widget_calib::open_serial_dialog() {
    release_serial_dialog();
    serial_dialog = new serial_number_prompt(serial_number_prompt::when_asked::modal, this);
    connect(serial_dialog, &serial_number_prompt::signal_answered, this, &widget_calib::answer_serial_number);
    // Shown without waiting: the operator types while the calibration runs.
    serial_dialog->show_for_typing();
}

// Hidden at once, but deleted later, because this also runs inside the dialog's own
// signal_answered, where deleting the sender directly would be unsafe. The pointer is cleared
// immediately, so the reader and the next opening see no dialog. Calling it with none open does
// nothing.
void widget_calib::release_serial_dialog() {
    if (serial_dialog) {
        serial_dialog->hide();
        serial_dialog->deleteLater();
        serial_dialog = nullptr;
    }
}

// Reuses the dialog the operator has been typing in, keeping its number, and opens a new one only
// if none is left.
void widget_calib::ask_serial_number() {
    if (!serial_dialog) {
        open_serial_dialog();
    }
    serial_dialog->ask();
}

// The dialog is released before the answer is passed on, so whatever the sequence does in response
// finds no old dialog open.
void widget_calib::answer_serial_number(int number) {
    release_serial_dialog();
    TRACE_EXC << "serial number" << number;
    seq->serial_request()->slot_answer(number);
}

widget_calib::~widget_calib() {
    delete ui;
}

void widget_calib::init() {
    seq->load_etalons();
}

device_calib* widget_calib::device_1() const {
    return seq->device_1();
}

device_calib* widget_calib::device_2() const {
    return seq->device_2();
}

int widget_calib::current_step() const {
    return seq->current_step();
}

uint32_t widget_calib::station_id() const {
    return seq->station_id();
}

void widget_calib::setStationId(uint id) {
    seq->setStationId(id);
}

// The choices are set before the start so that the run begins with the module now selected in the
// connection panel.
void widget_calib::slot_connect() {
    operator_choices chosen;
    chosen.module = connection.get_module();
    seq->set_choices(chosen);
    seq->start();
}

void widget_calib::slot_disconnect() {
    seq->cancel();
}

void widget_calib::add_text_log(int modem, unsigned int ts, QString str) {
    // Modem numbers are unsigned 32-bit; one above 2^31 comes in as a negative int.
    show_line(station_log_line(static_cast<uint32_t>(modem), ts, str).view_only());
}

// A null dev is allowed, for lines that belong to no meter, and is logged under modem 0. The time
// is taken here, not from the caller.
void widget_calib::slot_log(device_calib* dev, QString str) {
    show_line(station_log_line(dev ? dev->id().modem : 0u, QDateTime::currentSecsSinceEpoch(), str));
}

void widget_calib::show_line(const station_log_line& line) {
    log->add(line);
}

QInputDialog* widget_calib::serial_number_dialog() const {
    return serial_dialog;
}
