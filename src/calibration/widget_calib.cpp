#include "calibration/widget_calib.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QTimer>

#include "calibration/calib_sequence.h"
#include "link/widget_connect.h"
#include "logging/station_log.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "server/calib_log_outbox.h"
#include "ui_widget_calib.h"

widget_calib::widget_calib(widget_connect& connect_panel, web_nam* server, calib_log_outbox* outbox,
                           QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_calib) {
    ui->setupUi(this);
    ui->textBrowser_log->setOpenExternalLinks(true);

    seq = new calib_sequence(server, this);
    log = new station_log(this);
    connect(log, &station_log::signal_view, ui->textBrowser_log, &QTextBrowser::append);
    if (outbox) {
        connect(log, &station_log::signal_server, outbox, &calib_log_outbox::post);
    }
    connect(seq, &calib_sequence::signal_log, this, &widget_calib::show_line);
    connect(seq, &calib_sequence::signal_disconnect, this, &widget_calib::signal_disconnect);
    connect(seq, &calib_sequence::signal_quit, this, &widget_calib::quit_with);
    // The module test takes the editor's settings at its start and stores them when it is done.
    widget_connect* panel = &connect_panel;
    seq->set_module_source([panel] { return panel->get_module(); });
    seq->set_module_store([panel] { panel->module_to_vmap(); });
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
    QMessageBox::warning(this, QStringLiteral("Ошибка"), message, QMessageBox::Ok);
    TRACE_EXC << "exit";
    QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
}
