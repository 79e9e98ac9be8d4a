#include "calibration/widget_calib.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>

#include "calibration/calib_sequence.h"
#include "calibration/log_view.h"
#include "calibration/serial_number_prompt.h"
#include "link/widget_connect.h"
#include "logging/station_log.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "ui_widget_calib.h"

widget_calib::widget_calib(widget_connect& connect_panel, web_nam* server, station_log* station_lines,
                           QWidget* parent)
    : widget_calib(connect_panel, server, station_lines, nullptr, nullptr, parent) {}

widget_calib::widget_calib(widget_connect& connect_panel, web_nam* server, station_log* station_lines,
                           device_calib* meter_1, device_calib* meter_2, QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_calib) {
    ui->setupUi(this);
    ui->textBrowser_log->setOpenExternalLinks(true);

    seq = new calib_sequence(server, meter_1, meter_2, this);
    log = station_lines ? station_lines : new station_log(this);
    connect(log, &station_log::signal_view, ui->textBrowser_log, &log_view::slot_add);
    connect(seq, &calib_sequence::signal_disconnect, this, &widget_calib::signal_disconnect);
    connect(seq, &calib_sequence::signal_quit, this, &widget_calib::quit_with);

    // The sequence has no widgets: the module settings come from the connection panel's editor, and
    // the serial-number dialog lives here.
    widget_connect* link = &connect_panel;
    seq->set_module_source([link] { return link->get_module(); }, [link] { link->module_to_vmap(); });
    serial_number_request* serial = seq->serial_request();
    connect(serial, &serial_number_request::signal_open, this, &widget_calib::open_serial_dialog);
    connect(serial, &serial_number_request::signal_release, this, &widget_calib::release_serial_dialog);
    serial->set_reader([this] { return serial_dialog ? serial_dialog->intValue() : 0; });
    serial->set_asker([this] { ask_serial_number(); });
}

void widget_calib::open_serial_dialog() {
    release_serial_dialog();
    serial_dialog = new serial_number_prompt(serial_number_prompt::when_asked::modal, this);
    connect(serial_dialog, &serial_number_prompt::signal_answered, this, &widget_calib::answer_serial_number);
    // Shown without waiting: the operator types while the calibration runs.
    serial_dialog->show_for_typing();
}

void widget_calib::release_serial_dialog() {
    if (serial_dialog) {
        serial_dialog->hide();
        serial_dialog->deleteLater();
        serial_dialog = nullptr;
    }
}

void widget_calib::ask_serial_number() {
    if (!serial_dialog) {
        open_serial_dialog();
    }
    serial_dialog->ask();
}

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

void widget_calib::slot_connect() {
    seq->slot_connect();
}

void widget_calib::slot_disconnect() {
    seq->slot_disconnect();
}

void widget_calib::slot_port_lost(QString port_name) {
    show_line(station_log_line(0u, QDateTime::currentSecsSinceEpoch())
                  .markup(QStringLiteral("<b><font color='red'>Потеряна связь с портом "))
                  .meter_text(port_name)
                  .markup(QStringLiteral("</font></b>")));
}

void widget_calib::add_text_log(int modem, unsigned int ts, QString str) {
    // Modem numbers are unsigned 32-bit; one above 2^31 comes in as a negative int.
    show_line(station_log_line(static_cast<uint32_t>(modem), ts, str).view_only());
}

void widget_calib::slot_log(device_calib* dev, QString str) {
    show_line(station_log_line(dev ? dev->id().modem : 0u, QDateTime::currentSecsSinceEpoch(), str));
}

void widget_calib::show_line(const station_log_line& line) {
    log->add(line);
}

void widget_calib::quit_with(const QString& message) {
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Ошибка"), message, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, this, [] {
        TRACE_EXC << "exit";
        QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
    });
    box->open();
}

QInputDialog* widget_calib::serial_number_dialog() const {
    return serial_dialog;
}
