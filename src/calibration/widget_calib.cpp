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
    connect(log, &station_log::signal_view, ui->textBrowser_log, &QTextBrowser::append);
    connect(seq, &calib_sequence::signal_disconnect, this, &widget_calib::signal_disconnect);
    connect(seq, &calib_sequence::signal_quit, this, &widget_calib::quit_with);

    // The sequence has no widgets: the module settings come from the connection panel's editor, and
    // the serial-number dialog lives here.
    widget_connect* link = &connect_panel;
    seq->set_module_source([link] { return link->get_module(); }, [link] { link->module_to_vmap(); });
    connect(seq, &calib_sequence::signal_serial_dialog_open, this, &widget_calib::open_serial_dialog);
    connect(seq, &calib_sequence::signal_serial_dialog_release, this, &widget_calib::release_serial_dialog);
    seq->set_serial_reader([this] { return serial_dialog ? serial_dialog->intValue() : 0; });
    seq->set_serial_number_asker([this] { ask_serial_number(); });
}

void widget_calib::open_serial_dialog() {
    release_serial_dialog();
    serial_dialog = new QInputDialog(this);
    serial_dialog->setInputMode(QInputDialog::IntInput);
    serial_dialog->setIntMaximum(2147483647);
    // Shown without waiting: the operator types while the calibration runs.
    serial_dialog->show();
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
    if (serial_dialog->isHidden()) {
        // The operator has closed it already.
        answer_serial_number();
        return;
    }
    // A dialog that is already shown does not become modal: hide it first.
    serial_dialog->hide();
    connect(serial_dialog, &QDialog::finished, this, &widget_calib::answer_serial_number);
    serial_dialog->open();
}

void widget_calib::answer_serial_number() {
    if (!serial_dialog) {
        return;
    }
    const bool accepted = serial_dialog->result() == QDialog::Accepted;
    if (accepted) {
        TRACE_EXC << "QDialog::Accepted";
    }
    const int number = accepted ? serial_dialog->intValue() : 0;
    release_serial_dialog();
    TRACE_EXC << "serial number" << number;
    seq->slot_serial_number(number);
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
    show_line(station_log_line(dev ? dev->modem : 0u, QDateTime::currentSecsSinceEpoch(), str));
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
