#include "link/widget_connect.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QTimer>

#include "link/station_settings.h"
#include "link/vudodiv5_frame.h"
#include "logging/trace.h"
#include "ui_widget_connect.h"

namespace {

constexpr int kButtonLockMs = 10000;
constexpr int kFocusDelayMs = 100;
constexpr int kPortNameWidth = 10;

const char* const kModuleKeys[] = {"module_type", "module_auth", "module_ant", "module_sim"};
const char* const kModuleTextKeys[] = {"module_apn", "module_login", "module_pass"};

// Device paths from "extra_ports" (virtual serial ports such as pty slaves) that exist now.
QStringList extra_ports(const QVariantMap& settings) {
    QStringList out;
    const QVariantList list = settings.value(QStringLiteral("extra_ports")).toList();
    for (const QVariant& v : list) {
        if (v.type() != QVariant::String) {
            continue;
        }
        const QString path = v.toString();
        if (!path.isEmpty() && QFileInfo::exists(path)) {
            out << path;
        }
    }
    return out;
}

}  // namespace

widget_connect::widget_connect(bool is_otc_role, QWidget* parent)
    : QWidget(parent), is_otc(is_otc_role), ui(new Ui_widget_connect) {
    ui->setupUi(this);
    // Leaves the module editor disabled until "Модуль" is checked.
    apply_module_type_rule();
    apply_enable_rule();

    if (is_otc) {
        ui->comboBox_com_port_2->hide();
        ui->pushButton_connect->setText(QStringLiteral("ОТК"));
    } else {
        ui->checkBox_freq->hide();
        ui->comboBox_freq->hide();
    }

    serial_1 = new QSerialPort(this);
    serial_2 = new QSerialPort(this);
    connect(serial_1, &QSerialPort::readyRead, this, &widget_connect::slot_serial_1_readyRead);
    connect(serial_2, &QSerialPort::readyRead, this, &widget_connect::slot_serial_2_readyRead);

    QVariantMap vmap = station_settings::read();
    serial_1_name = vmap.value(QStringLiteral("serial_1"), QStringLiteral("COM3")).toString();
    serial_2_name = vmap.value(QStringLiteral("serial_2"), QStringLiteral("COM4")).toString();
    module_from_vmap(vmap);
    if (vmap.contains(QStringLiteral("bs_id"))) {
        ui->bsid_lineEdit->setText(vmap.value(QStringLiteral("bs_id")).toString());
    }
    const float ul_rssi = vmap.value(QStringLiteral("ul_rssi"), -65).toFloat();
    const float dl_rssi = vmap.value(QStringLiteral("dl_rssi"), -80).toFloat();
    ui->ul_rssi_lineEdit->setText(QString::number(static_cast<double>(ul_rssi), 'g', 6));
    ui->dl_rssi_lineEdit->setText(QString::number(static_cast<double>(dl_rssi), 'g', 6));

    TRACE_EXC << "serial ports" << serial_1_name << serial_2_name;
    update_com_ports();
}

widget_connect::~widget_connect() {
    delete ui;
}

QString widget_connect::port_item_text(const QString& name, const QString& manufacturer,
                                       const QString& serial, int product_id, int vendor_id) {
    QString text =
        name.leftJustified(kPortNameWidth, QLatin1Char(' ')) + manufacturer + QLatin1Char(' ') + serial;
    if (product_id >= 0) {
        text += QLatin1Char(' ') + QString::number(product_id, 16).toUpper();
    }
    if (vendor_id >= 0) {
        text += QLatin1Char(' ') + QString::number(vendor_id, 16).toUpper();
    }
    return text;
}

void widget_connect::update_com_ports() {
    ui->comboBox_com_port_1->clear();
    ui->comboBox_com_port_2->clear();
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        const QString text = port_item_text(info.portName(), info.manufacturer(), info.serialNumber(),
                                            info.hasProductIdentifier() ? info.productIdentifier() : -1,
                                            info.hasVendorIdentifier() ? info.vendorIdentifier() : -1);
        ui->comboBox_com_port_1->addItem(text, info.portName());
        ui->comboBox_com_port_2->addItem(text, info.portName());
    }
    const QStringList extra = extra_ports(station_settings::read());
    for (const QString& path : extra) {
        const QString text = path.leftJustified(kPortNameWidth, QLatin1Char(' ')) + QStringLiteral("virtual");
        ui->comboBox_com_port_1->addItem(text, path);
        ui->comboBox_com_port_2->addItem(text, path);
    }

    const int index_1 = ui->comboBox_com_port_1->findData(serial_1_name);
    if (index_1 >= 0) {
        ui->comboBox_com_port_1->setCurrentIndex(index_1);
    }
    int index_2 = -1;
    if (!is_otc) {
        index_2 = ui->comboBox_com_port_2->findData(serial_2_name);
        if (index_2 >= 0) {
            ui->comboBox_com_port_2->setCurrentIndex(index_2);
        }
    }
    TRACE_EXC << "port index 1" << index_1;
    TRACE_EXC << "port index 2" << index_2;
}

void widget_connect::open_port(QSerialPort* port, const QString& name) {
    if (port->isOpen()) {
        port->close();
    }
    port->setPortName(name);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    port->setBaudRate(QSerialPort::Baud9600, QSerialPort::AllDirections);
    port->open(QIODevice::ReadWrite);
}

void widget_connect::on_pushButton_connect_clicked(bool checked) {
    // Every click locks the button for a while, so a meter is never connected and cancelled at once.
    ui->pushButton_connect->setEnabled(false);
    auto* lock = new QTimer(this);
    lock->setObjectName(QStringLiteral("button_lock"));
    lock->setSingleShot(true);
    connect(lock, &QTimer::timeout, this, [this, lock]() {
        ui->pushButton_connect->setEnabled(true);
        lock->deleteLater();
    });
    lock->start(kButtonLockMs);

    if (!checked) {
        ui->pushButton_connect->setText(saved_button_text);
        emit signal_disconnect();
        return;
    }

    saved_button_text = ui->pushButton_connect->text();
    ui->pushButton_connect->setText(QStringLiteral("Отмена"));

    const QString name_1 = ui->comboBox_com_port_1->currentData().toString();
    open_port(serial_1, name_1);
    if (!serial_1->isOpen()) {
        TRACE_EXC << "cant open" << name_1;
        return;
    }
    serial_1_name = name_1;

    if (!is_otc) {
        const QString name_2 = ui->comboBox_com_port_2->currentData().toString();
        open_port(serial_2, name_2);  // a port 2 that fails simply never sends or receives
        serial_2_name = name_2;
    }

    station_settings::write(QVariantMap{{QStringLiteral("serial_1"), serial_1_name},
                                        {QStringLiteral("serial_2"), serial_2_name}});

    emit signal_connect();

    const uint station_id = ui->bsid_lineEdit->text().toUInt();
    if (station_id != 0) {
        emit signal_station_id_entered(station_id);
    }
}

void widget_connect::slot_disconnect() {
    if (ui->pushButton_connect->isChecked()) {
        ui->pushButton_connect->setText(saved_button_text);
        ui->pushButton_connect->setChecked(false);
    }
    if (serial_1->isOpen()) {
        serial_1->close();
    }
    if (serial_2->isOpen()) {
        serial_2->close();
    }
}

void widget_connect::click_pushButton() {
    ui->pushButton_connect->click();
}

void widget_connect::slot_serial_1_readyRead() {
    static type_slip_buf slip_buf;
    if (!serial_1->isOpen()) {
        return;
    }
    QByteArray message = HDLC_to_VUDODIV5(&slip_buf, serial_1->readAll());
    while (!message.isEmpty()) {
        emit signal_HDLC_from_device_1(message);
        message = HDLC_to_VUDODIV5(&slip_buf, QByteArray());
    }
}

void widget_connect::slot_serial_2_readyRead() {
    static type_slip_buf slip_buf;
    if (!serial_2->isOpen()) {
        return;
    }
    QByteArray message = HDLC_to_VUDODIV5(&slip_buf, serial_2->readAll());
    while (!message.isEmpty()) {
        emit signal_HDLC_from_device_2(message);
        message = HDLC_to_VUDODIV5(&slip_buf, QByteArray());
    }
}

void widget_connect::slot_HDLC_to_device_1(QByteArray data) {
    if (serial_1->isOpen()) {
        serial_1->write(VUDODIV5_to_HDLC(data));
    }
}

void widget_connect::slot_HDLC_to_device_2(QByteArray data) {
    if (serial_2->isOpen()) {
        serial_2->write(VUDODIV5_to_HDLC(data));
    }
}

void widget_connect::focus_bs() {
    QLineEdit* field = ui->bsid_lineEdit;
    QTimer::singleShot(kFocusDelayMs, field, [field]() { field->setFocus(); });
}

QString widget_connect::get_freq() {
    return ui->checkBox_freq->isChecked() ? ui->comboBox_freq->currentText() : QString();
}

widget_connect::module_t widget_connect::get_module() {
    module_t m;
    m.enabled = ui->checkBox_module->isChecked();
    m.ant_test = ui->checkBox_ant->isChecked();
    m.sim_test = ui->checkBox_sim->isChecked();
    m.sim = ui->comboBox_sim->currentIndex();
    m.ant = ui->comboBox_ant->currentIndex();
    m.auth = ui->comboBox_auth->currentIndex();
    m.apn = ui->lineEdit_apn->text();
    m.login = ui->lineEdit_login->text();
    m.pass = ui->lineEdit_pass->text();
    m.type = ui->comboBox_module->currentText();
    return m;
}

void widget_connect::module_from_vmap(QVariantMap& vmap) {
    ui->comboBox_module->setCurrentIndex(vmap.value(QStringLiteral("module_type"), 0).toInt());
    ui->comboBox_auth->setCurrentIndex(vmap.value(QStringLiteral("module_auth"), 0).toInt());
    ui->comboBox_ant->setCurrentIndex(vmap.value(QStringLiteral("module_ant"), 0).toInt());
    ui->comboBox_sim->setCurrentIndex(vmap.value(QStringLiteral("module_sim"), 0).toInt());
    ui->lineEdit_apn->setText(vmap.value(QStringLiteral("module_apn"), QString()).toString());
    ui->lineEdit_login->setText(vmap.value(QStringLiteral("module_login"), QString()).toString());
    ui->lineEdit_pass->setText(vmap.value(QStringLiteral("module_pass"), QString()).toString());
}

void widget_connect::module_to_vmap() {
    const int numbers[] = {ui->comboBox_module->currentIndex(), ui->comboBox_auth->currentIndex(),
                           ui->comboBox_ant->currentIndex(), ui->comboBox_sim->currentIndex()};
    const QString texts[] = {ui->lineEdit_apn->text(), ui->lineEdit_login->text(), ui->lineEdit_pass->text()};

    const QVariantMap stored = station_settings::read();
    QVariantMap changes;
    bool same = true;
    for (int i = 0; i < 4; ++i) {
        const QString key = QLatin1String(kModuleKeys[i]);
        same = same && stored.value(key, 0).toInt() == numbers[i];
        changes.insert(key, numbers[i]);
    }
    for (int i = 0; i < 3; ++i) {
        const QString key = QLatin1String(kModuleTextKeys[i]);
        same = same && stored.value(key, QString()).toString() == texts[i];
        changes.insert(key, texts[i]);
    }
    if (!same) {
        station_settings::write(changes);
    }
}

void widget_connect::apply_module_type_rule() {
    const QString type = ui->comboBox_module->currentText();
    if (type == QLatin1String("2G")) {
        ui->comboBox_ant->setEnabled(false);
        ui->comboBox_auth->setEnabled(false);
    } else if (type == QLatin1String("4G")) {
        ui->comboBox_ant->setEnabled(true);
        ui->comboBox_auth->setEnabled(true);
    }
}

void widget_connect::apply_enable_rule() {
    const bool on = ui->checkBox_module->isChecked();
    QWidget* const editor[] = {ui->comboBox_ant, ui->comboBox_auth,  ui->comboBox_module, ui->comboBox_sim,
                               ui->lineEdit_apn, ui->lineEdit_login, ui->lineEdit_pass};
    for (QWidget* w : editor) {
        w->setEnabled(on);
    }
    if (on) {
        apply_module_type_rule();
    }
}

void widget_connect::on_comboBox_module_activated(int index) {
    Q_UNUSED(index)
    apply_module_type_rule();
}

void widget_connect::on_checkBox_module_stateChanged(int state) {
    Q_UNUSED(state)
    apply_enable_rule();
}
