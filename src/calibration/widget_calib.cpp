#include "calibration/widget_calib.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>

#include "link/station_settings.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_keys.h"
#include "server/web_nam.h"
#include "ui_widget_calib.h"

namespace {

// Commands and replies of the search and preparation.
constexpr char kIdentity[] = "EF06";
constexpr char kReadMode[] = "ED4060030A04";
constexpr char kWantMode[] = "ED4060030A041107";
constexpr char kReadRelay[] = "ED4060030A03";
constexpr char kWantRelay[] = "ED4060030A031101";
constexpr char kReadPulse[] = "EF17";
constexpr char kWantPulse[] = "EF17018150C3E803";
constexpr char kReadDisplay[] = "EF12";
constexpr char kWantDisplayOld[] = "EF121400";  // software below 5.07
constexpr char kWantDisplayNew[] = "EF12FD04";
constexpr char kReadCalib[] = "EF09";
constexpr char kReboot[] = "EF82";

constexpr int kProbeIntervalMs = 1000;
constexpr int kModeReadTries = 15;
constexpr unsigned kShortMs = 5000;
constexpr unsigned kRelayMs = 11000;
constexpr unsigned kModeReadMs = 1000;
constexpr int kStatusCalibration = 4;

// Meters calibrated against fixed nominal values, without a reference meter.
bool is_self_calibrated(int hw_code) {
    return hw_code == 0x32 || hw_code == 0x33 || hw_code == 0x36;
}

// Removes mark-up for the server copy: everything between the first "<" and the first ">".
QString without_markup(QString s) {
    while (s.contains(QLatin1Char('<')) && s.contains(QLatin1Char('>'))) {
        const int a = s.indexOf(QLatin1Char('<'));
        const int b = s.indexOf(QLatin1Char('>'));
        const int from = qMin(a, b);
        const int to = qMax(a, b);
        s.remove(from, to - from + 1);
    }
    return s;
}

}  // namespace

const char* const widget_calib::kStopText =
    "_____!!!_____ <b><font color='red' size=20>Стоп</font></b> _____!!!_____";

widget_calib::widget_calib(widget_connect& connect_panel_, QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_calib), connect_panel(connect_panel_) {
    ui->setupUi(this);
    ui->textBrowser_log->setOpenExternalLinks(true);

    dev_1 = new device_calib(this);
    dev_2 = new device_calib(this);
    connect(dev_1, &device_calib::signal_vudodiv5_from_device, this,
            &widget_calib::slot_vudodiv5_from_device_1);
    connect(dev_2, &device_calib::signal_vudodiv5_from_device, this,
            &widget_calib::slot_vudodiv5_from_device_2);

    timer_connect = new QTimer(this);
    connect(timer_connect, &QTimer::timeout, this, &widget_calib::slot_timer_connect, Qt::QueuedConnection);

    calst_current = 0;
    if (wnam) {
        etalons = wnam->get_etalons();
    }
    TRACE_EXC << "etalons count" << etalons.size();
    connect(this, &widget_calib::signal_to_state, this, &widget_calib::slot_to_state, Qt::QueuedConnection);
}

widget_calib::~widget_calib() {
    delete ui;
}

void widget_calib::add_text_log(int modem, unsigned int ts, QString str) {
    const QString time = QDateTime::fromSecsSinceEpoch(ts).toString(QStringLiteral("hh:mm:ss"));
    // Modem numbers are unsigned 32-bit; one above 2^31 comes in as a negative int.
    const QString line =
        QStringLiteral("%1 %2 %3").arg(static_cast<uint32_t>(modem), 7, 10, QLatin1Char('0')).arg(time, str);
    ui->textBrowser_log->append(QStringLiteral("<div>") + line + QStringLiteral("</div>"));
}

void widget_calib::slot_log(device_calib* dev, QString str) {
    const int modem = dev ? static_cast<int>(dev->modem) : 0;
    if (wnam) {
        wnam->add_calib_log(modem, without_markup(str));
    }
    add_text_log(modem, static_cast<unsigned int>(QDateTime::currentSecsSinceEpoch()), str);
    TRACE_EXC << modem << str;
}

void widget_calib::set_module(device_calib* dev, widget_connect::module_t m) {
    const int bits = (m.sim == 1 ? 1 : 0) + (m.ant == 1 ? 2 : 0) + (m.auth == 1 ? 4 : 0);
    dev->tx_rx_hex(QStringLiteral("EF480000000%1").arg(bits).toLatin1(), kShortMs);
    const auto hex = [](const QString& s) { return QString::fromLatin1(s.toLatin1().toHex().toUpper()); };
    if (m.type == QLatin1String("2G")) {
        dev->tx_rx_hex(QStringLiteral("EF460222%1 222C22%2 222C22%3 2200")
                           .arg(hex(m.apn), hex(m.login), hex(m.pass))
                           .toLatin1(),
                       kShortMs);
        add_text_log(static_cast<int>(dev->modem),
                     static_cast<unsigned int>(QDateTime::currentSecsSinceEpoch()),
                     QStringLiteral("Настройки модуля <b><font color='red'>2G применены</font></b>"));
    } else if (m.type == QLatin1String("4G")) {
        dev->tx_rx_hex(QStringLiteral("EF460522%1 220A22%2 222C22%3 220A00")
                           .arg(hex(m.apn), hex(m.pass), hex(m.login))
                           .toLatin1(),
                       kShortMs);
        add_text_log(static_cast<int>(dev->modem),
                     static_cast<unsigned int>(QDateTime::currentSecsSinceEpoch()),
                     QStringLiteral("Настройки модуля <b><font color='red'>4G применены</font></b>"));
    }
}

device_calib* widget_calib::get_etalon() {
    if (dev_1->is_reference) {
        return dev_1;
    }
    return dev_2->is_reference ? dev_2 : nullptr;
}

device_calib* widget_calib::get_other() {
    if (!dev_1->is_reference) {
        return dev_1;
    }
    return !dev_2->is_reference ? dev_2 : nullptr;
}

void widget_calib::slot_vudodiv5_from_device_1(QByteArray arr) {
    emit signal_vudodiv5_from_device_1(arr);
    from_device(1, arr);
}

void widget_calib::slot_vudodiv5_from_device_2(QByteArray arr) {
    emit signal_vudodiv5_from_device_2(arr);
    from_device(2, arr);
}

void widget_calib::setStationId(uint id) {
    station = id;
}

void widget_calib::slot_connect() {
    ++search_round;
    dev_1->clear();
    dev_2->clear();
    emit signal_to_state(1);
}

void widget_calib::slot_disconnect() {
    emit signal_to_state(0);
}

void widget_calib::slot_timer_connect() {
    TRACE_EXC << "slot_timer_connect";
    if (calst_current != 1) {
        return;
    }
    for (device_calib* dev : {dev_1, dev_2}) {
        if (dev->modem == 0) {
            dev->tx_hex(kIdentity);
        }
    }
}

void widget_calib::slot_to_state(int calst) {
    if (calst == calst_current) {
        return;
    }
    calst_current = calst;
    TRACE_EXC << "to_state" << calst;
    switch (calst) {
        case 0:
            step_stop();
            break;
        case 1:
            step_search();
            break;
        default:
            // The later steps of the sequence are not part of this station build yet.
            break;
    }
}

void widget_calib::release_serial_dialog() {
    if (serial_dialog) {
        serial_dialog->hide();
        serial_dialog->deleteLater();
        serial_dialog = nullptr;
    }
}

void widget_calib::quit_with(const QString& message) {
    QMessageBox::warning(this, QStringLiteral("Ошибка"), message, QMessageBox::Ok);
    TRACE_EXC << "exit";
    QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
}

void widget_calib::step_stop() {
    release_serial_dialog();
    slot_log(nullptr, QString::fromUtf8(kStopText));
    timer_connect->stop();
    ++search_round;
    dev_1->clear();
    dev_2->clear();
    emit signal_disconnect();
}

void widget_calib::step_search() {
    if (station == 0) {
        quit_with(QStringLiteral("Необходимо указать номер базовой станции"));
        return;
    }
    release_serial_dialog();
    slot_log(nullptr, QStringLiteral("Поиск устройств начат"));
    retry_count = 0;
    timer_connect->start(kProbeIntervalMs);
    slot_timer_connect();
    TRACE_EXC << "start search";
}

void widget_calib::from_device(int n, QByteArray arr) {
    TRACE_EXC << "RX" << n << arr.toHex().toUpper();
    if (timer_connect->isActive()) {
        timer_connect->start(timer_connect->interval());
    }
    device_calib* dev = n == 1 ? dev_1 : dev_2;
    device_calib* other = n == 1 ? dev_2 : dev_1;
    // Only an identity reply starts the preparation; anything else before it (a late reply, an
    // identity reply that did not decode) leaves the meter to the next probe.
    if (calst_current != 1 || !dev->identity_pending || dev->modem == 0) {
        return;
    }
    dev->identity_pending = false;
    const unsigned round = search_round;

    const QString modem_text = QString::number(dev->modem);
    if (etalons.contains(modem_text)) {
        dev->is_reference = true;
    }
    slot_log(get_other(), QStringLiteral("Счетчик найден HW:") + dev->hw_version +
                              QStringLiteral(" SW:<b><font color='red' size=20>") + dev->sw_version +
                              QStringLiteral("</font></b> ID:") + modem_text);
    if (round != search_round) {
        return;
    }

    if (etalons.contains(modem_text)) {
        dev->is_reference = true;
    } else {
        const QVariantMap allowed =
            wnam ? wnam->get_devices_check_action(QVariantList{dev->modem}, kStatusCalibration)
                 : QVariantMap();
        if (round != search_round) {
            return;
        }
        if (!allowed.value(modem_text).toBool()) {
            const QString page = (wnam ? wnam->production_url() : QString()) +
                                 QStringLiteral("/device?modem_id=") + modem_text;
            slot_log(get_other(),
                     QStringLiteral("Нет разрешения на калибровку модема, см <a href='%1'>%2</a>")
                         .arg(page.toHtmlEscaped(), modem_text));
            emit signal_to_state(0);
            return;
        }
    }

    if (!prepare(dev, round)) {
        return;
    }
    dev->is_ready = true;
    if (is_self_calibrated(dev->hw_code) || (other->is_ready && (dev->is_reference != other->is_reference))) {
        emit signal_to_state(2);
    }
}

bool widget_calib::prepare(device_calib* dev, unsigned round) {
    const auto stale = [this, round] { return round != search_round; };
    if ((dev->hw_rev & 0xF0) == 0x30) {
        slot_log(dev, QStringLiteral("Удаление данных на сервере"));
        if (wnam) {
            wnam->get_modem_info(static_cast<int>(dev->modem), true);
        }
        slot_log(dev, QStringLiteral("Перезагрузка счетчика"));
        if (stale()) {
            return false;
        }
        dev->tx_hex(QByteArray(kReboot) + meter_keys::reboot_hex(station_settings::read()));
    }

    QByteArray mode;
    for (int i = 0; i < kModeReadTries && mode.isEmpty(); ++i) {
        mode = dev->tx_rx_hex(kReadMode, kModeReadMs);
        if (stale()) {
            return false;
        }
    }
    if (mode.isEmpty()) {
        slot_log(dev, QStringLiteral("Связь со счетчиком потеряна"));
        emit signal_to_state(0);
        return false;
    }

    // Each read is compared with the wanted setting, which is written only when they differ.
    const auto ensure = [&](const char* read, const char* want, unsigned timeout, const QByteArray* known) {
        const QByteArray now = known ? *known : dev->tx_rx_hex(read, timeout);
        if (stale()) {
            return false;
        }
        if (now != want) {
            dev->tx_rx_hex(want, timeout);
        }
        return !stale();
    };
    if (!ensure(kReadMode, kWantMode, kShortMs, &mode) ||
        !ensure(kReadRelay, kWantRelay, kRelayMs, nullptr) ||
        !ensure(kReadPulse, kWantPulse, kShortMs, nullptr)) {
        return false;
    }
    // Versions compared in hundredths: 5.07 is the first with the new display register.
    const bool old_display = qRound(dev->getSoftwareVersionFloat() * 100.0f) < 507;
    if (!ensure(kReadDisplay, old_display ? kWantDisplayOld : kWantDisplayNew, kShortMs, nullptr)) {
        return false;
    }
    dev->tx_rx_hex(kReadCalib, kShortMs);
    return !stale();
}
