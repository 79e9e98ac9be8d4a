/*
 * Drives one connect cycle at a time and keeps the panel's widgets in step with the saved
 * settings. A click on the checkable button emits signal_open_ports; the answer in
 * slot_ports_opened stores the ports, starts the station and passes on a non-zero station number.
 * A cancel click emits signal_disconnect only, and the ports are asked to close in
 * slot_disconnect, which the failure slots use too. The button's checked state tells whether a run
 * is on, so the slots read it before they change it. The module editor is filled from and stored
 * through the same settings object.
 */
#include "link/widget_connect.h"

#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QSerialPortInfo>
#include <QTimer>

#include "config/station_config_file.h"
#include "logging/trace.h"
#include "ui_widget_connect.h"

namespace {

constexpr int kButtonLockMs = 10000;
constexpr int kFocusDelayMs = 100;
constexpr int kPortNameWidth = 10;

}  // namespace

widget_connect::widget_connect(bool is_otc_role, station_config_file& config, QWidget* parent)
    : QWidget(parent), settings(config), is_otc(is_otc_role), ui(new Ui_widget_connect) {
    ui->setupUi(this);
    // Leaves the module editor disabled until "Модуль" is checked.
    apply_module_type_rule();
    // Comes after the type rule, which for "4G" enables comboBox_ant and comboBox_auth; with the
    // check box off this call disables them again with the rest of the editor.
    apply_enable_rule();

    if (is_otc) {
        ui->comboBox_com_port_2->hide();
        ui->pushButton_connect->setText(QStringLiteral("ОТК"));
    } else {
        ui->checkBox_freq->hide();
        ui->comboBox_freq->hide();
    }

    const station_config& c = settings.config();
    // Both names must be set before update_com_ports below, which looks them up to choose the
    // current items.
    serial_1_name = c.serial_1;
    serial_2_name = c.serial_2;
    show_module(c);
    ui->bsid_lineEdit->setText(c.bs_id);
    ui->ul_rssi_lineEdit->setText(QString::number(static_cast<double>(c.ul_rssi), 'g', 6));
    ui->dl_rssi_lineEdit->setText(QString::number(static_cast<double>(c.dl_rssi), 'g', 6));

    TRACE_EXC << "serial ports" << serial_1_name << serial_2_name;
    update_com_ports();

    // The ports that wait for their meter, and since when; room for both kept, so nothing moves.
    waiting = new QLabel(this);
    waiting->setObjectName(QStringLiteral("label_port_waiting"));
    // Port names go into this label, and plain text keeps Qt from reading characters in them as
    // markup.
    waiting->setTextFormat(Qt::PlainText);
    waiting->setStyleSheet(QStringLiteral("color: #a06000;"));
    waiting->setMinimumHeight(2 * waiting->fontMetrics().lineSpacing());
    if (layout()) {
        layout()->addWidget(waiting);
    }
    // Only prepared here: a connect click starts the timer, and a cancel or slot_disconnect stops
    // it.
    waiting_tick = new QTimer(this);
    waiting_tick->setInterval(1000);
    connect(waiting_tick, &QTimer::timeout, this, &widget_connect::show_waiting);
}

// An empty function is accepted; show_waiting then takes each port as not waiting. Ports are
// numbered from 1.
void widget_connect::set_silence_source(std::function<qint64(int port)> source) {
    silence = std::move(source);
}

QString widget_connect::waiting_text() const {
    return waiting->text();
}

void widget_connect::show_waiting() {
    QStringList lines;
    const QString names[2] = {serial_1_name, serial_2_name};
    for (int port = 1; port <= (is_otc ? 1 : 2); ++port) {
        const qint64 ms = silence ? silence(port) : -1;
        if (ms < 0) {
            continue;
        }
        // Whole seconds, rounded down: 125900 ms gives 125, shown as 2:05. Minutes do not roll
        // into hours, so 3725000 ms reads 62:05.
        const qint64 s = ms / 1000;
        lines << QStringLiteral("Порт %1 (%2): нет ответа %3:%4")
                     .arg(port)
                     .arg(names[port - 1])
                     .arg(s / 60)
                     .arg(s % 60, 2, 10, QLatin1Char('0'));
    }
    // With no port waiting the list is empty, and so is the label.
    waiting->setText(lines.join(QLatin1Char('\n')));
}

// Stands here because delete needs the full Ui_widget_connect, which the header only declares. The
// label and the timer are children of the panel and go with it.
widget_connect::~widget_connect() {
    delete ui;
}

const station_config& widget_connect::config() const {
    return settings.config();
}

QString widget_connect::port_item_text(const QString& name, const QString& manufacturer,
                                       const QString& serial, int product_id, int vendor_id) {
    QString text =
        name.leftJustified(kPortNameWidth, QLatin1Char(' ')) + manufacturer + QLatin1Char(' ') + serial;
    // Zero counts as a real identifier; only a negative value means none. The hex is not padded:
    // 67 appears as "43".
    if (product_id >= 0) {
        text += QLatin1Char(' ') + QString::number(product_id, 16).toUpper();
    }
    if (vendor_id >= 0) {
        text += QLatin1Char(' ') + QString::number(vendor_id, 16).toUpper();
    }
    return text;
}

QString widget_connect::virtual_port_item_text(const QString& path) {
    // Padding to one less leaves the tenth column to the blank before "virtual". A path of ten
    // characters such as "/dev/pts/3" gets no padding and still keeps that blank.
    return path.leftJustified(kPortNameWidth - 1, QLatin1Char(' ')) + QStringLiteral(" virtual");
}

QString widget_connect::missing_port_item_text(const QString& name) {
    return name.leftJustified(kPortNameWidth - 1, QLatin1Char(' ')) + QStringLiteral(" (не найден)");
}

// Matches the item data, not the shown text. The result is -1 for a missing port even though its
// placeholder then sits at index 0. An empty name leaves the box as it is.
int widget_connect::select_saved_port(QComboBox* box, const QString& name) {
    const int index = box->findData(name);
    if (index >= 0) {
        box->setCurrentIndex(index);
    } else if (!name.isEmpty()) {
        // The saved port stays the choice, shown as missing, so that a connect cannot quietly replace the
        // engineer's setting with whatever port happens to come first.
        box->insertItem(0, missing_port_item_text(name), name);
        // Inserting above the current item moves that item to index 1 and keeps it current, so the
        // placeholder has to be chosen explicitly.
        box->setCurrentIndex(0);
    }
    return index;
}

// A choice the operator made but has not connected is dropped, since the selection is rebuilt from
// the stored names.
void widget_connect::update_com_ports() {
    ui->comboBox_com_port_1->clear();
    ui->comboBox_com_port_2->clear();
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        const QString text = port_item_text(info.portName(), info.manufacturer(), info.serialNumber(),
                                            info.hasProductIdentifier() ? info.productIdentifier() : -1,
                                            info.hasVendorIdentifier() ? info.vendorIdentifier() : -1);
        // The bare port name travels as item data; a connect sends that, so the display text can
        // change freely.
        ui->comboBox_com_port_1->addItem(text, info.portName());
        ui->comboBox_com_port_2->addItem(text, info.portName());
    }
    // Virtual serial ports (pty slaves, bridges) that exist now.
    for (const QString& path : settings.config().extra_ports) {
        if (QFileInfo::exists(path)) {
            const QString text = virtual_port_item_text(path);
            ui->comboBox_com_port_1->addItem(text, path);
            ui->comboBox_com_port_2->addItem(text, path);
        }
    }

    const int index_1 = select_saved_port(ui->comboBox_com_port_1, serial_1_name);
    const int index_2 = is_otc ? -1 : select_saved_port(ui->comboBox_com_port_2, serial_2_name);
    TRACE_EXC << "port index 1" << index_1;
    TRACE_EXC << "port index 2" << index_2;
}

void widget_connect::on_pushButton_connect_clicked(bool checked) {
    // Every click locks the button for a while, so a meter is never connected and cancelled at once.
    ui->pushButton_connect->setEnabled(false);
    // Each click makes its own timer, which deletes itself after firing. slot_disconnect does not
    // cut the lock short: a run that fails after 2 s leaves the button disabled for 8 s more.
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
        waiting_tick->stop();
        waiting->clear();
        emit signal_disconnect();
        return;
    }

    // Read before the text becomes "Отмена", and before the ports are requested, because a failure
    // restores the caption from here.
    saved_button_text = ui->pushButton_connect->text();
    ui->pushButton_connect->setText(QStringLiteral("Отмена"));

    // Port 2 is named only in the calibration role; a port 1 that cannot be opened gets no answer.
    QStringList names{ui->comboBox_com_port_1->currentData().toString()};
    if (!is_otc) {
        names << ui->comboBox_com_port_2->currentData().toString();
    }
    emit signal_open_ports(names);
    waiting_tick->start();
}

void widget_connect::slot_ports_opened(QStringList names) {
    serial_1_name = names.value(0);
    // A list of one name leaves serial_2_name alone, so an inspection run writes the saved port 2
    // back unchanged.
    if (names.size() > 1) {
        serial_2_name = names[1];
    }
    settings.store_ports(serial_1_name, serial_2_name);

    emit signal_connect();

    // toUInt gives 0 for an empty, non-numeric or too large entry, so 0 stands for no number and
    // nothing is sent.
    const uint station_id = ui->bsid_lineEdit->text().toUInt();
    if (station_id != 0) {
        emit signal_station_id_entered(station_id);
    }
}

void widget_connect::slot_port_lost(QString port_name) {
    Q_UNUSED(port_name)
    const bool running = ui->pushButton_connect->isChecked();
    // Unchecks the button, which is why the running state is taken first. The request to close the
    // ports therefore goes out before signal_disconnect.
    slot_disconnect();
    // A cancelled station has stopped already.
    if (running) {
        emit signal_disconnect();
    }
}

void widget_connect::slot_port_not_opened(int port, QString port_name, QString reason) {
    Q_UNUSED(port_name)
    Q_UNUSED(reason)
    if (port == 1) {
        slot_disconnect();
    }
}

// May be called while idle: the caption is then left alone, but signal_close_ports is still
// emitted. That is the case after a cancel click, which has already unchecked the button.
void widget_connect::slot_disconnect() {
    waiting_tick->stop();
    waiting->clear();
    if (ui->pushButton_connect->isChecked()) {
        ui->pushButton_connect->setText(saved_button_text);
        // setChecked does not emit clicked, so this neither runs the click handler nor starts
        // another lock.
        ui->pushButton_connect->setChecked(false);
    }
    emit signal_close_ports();
}

// Acts as a real click, toggling between connect and cancel; Qt ignores it while the button is
// locked.
void widget_connect::click_pushButton() {
    ui->pushButton_connect->click();
}

void widget_connect::focus_bs() {
    QLineEdit* field = ui->bsid_lineEdit;
    // With the field as context, the call is dropped if the field is destroyed before the delay
    // ends.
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
    // The type is handed on as its text, whereas module_to_vmap stores its index.
    m.type = ui->comboBox_module->currentText();
    return m;
}

void widget_connect::module_from_vmap(QVariantMap& vmap) {
    show_module(station_config::from_map(vmap));
}

void widget_connect::show_module(const station_config& c) {
    ui->comboBox_module->setCurrentIndex(c.module_type);
    ui->comboBox_auth->setCurrentIndex(c.module_auth);
    ui->comboBox_ant->setCurrentIndex(c.module_ant);
    ui->comboBox_sim->setCurrentIndex(c.module_sim);
    ui->lineEdit_apn->setText(c.module_apn);
    ui->lineEdit_login->setText(c.module_login);
    ui->lineEdit_pass->setText(c.module_pass);
}

// Fills no map: the editor's values go straight to the settings. The four leading arguments are
// all indexes, so a swapped pair would still compile.
void widget_connect::module_to_vmap() {
    settings.store_module(ui->comboBox_module->currentIndex(), ui->comboBox_auth->currentIndex(),
                          ui->comboBox_ant->currentIndex(), ui->comboBox_sim->currentIndex(),
                          ui->lineEdit_apn->text(), ui->lineEdit_login->text(), ui->lineEdit_pass->text());
}

// A type other than these two leaves both boxes as they were.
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
    // The loop has just enabled every field, so "2G" must switch its two boxes off again. While
    // the editor is off the rule must not run, or "4G" would enable them.
    if (on) {
        apply_module_type_rule();
    }
}

// Qt sends activated only for a user's choice; show_module setting the index does not come through
// here.
void widget_connect::on_comboBox_module_activated(int index) {
    Q_UNUSED(index)
    apply_module_type_rule();
}

void widget_connect::on_checkBox_module_stateChanged(int state) {
    Q_UNUSED(state)
    apply_enable_rule();
}
