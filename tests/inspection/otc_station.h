#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBrowser>

#include "../app/station_fixture.h"
#include "app/mainwindow.h"
#include "async/step_runner.h"
#include "async/virtual_clock.h"
#include "config/station_command_line.h"
#include "inspection/otc_sequence.h"
#include "inspection/widget_otc.h"
#include "inspection/widget_select_settings.h"
#include "link/widget_connect.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "server/calib_log_outbox.h"
#include "server/web_nam.h"
#include "station/station_core.h"

namespace station_test {

// Time-outs and pauses short enough for tests; the meters answer in milliseconds.
inline otc_params short_otc_params() {
    otc_params p;
    p.identity_ms = 800;
    p.command_ms = 400;
    p.relay_settle_ms = 30;
    p.relay_retry_ms = 100;
    p.current_read_ms = 300;
    p.poll_ms = 40;
    p.meter_attempts = 2;
    p.meter_retry_pause_ms = 40;
    return p;
}

// A meter of the bench: the hardware code, revision 0x40, the software, the modem number and more keys.
inline QByteArray meter_json(const QString& hardware, const QString& software = QStringLiteral("0.0.6.7"),
                             quint32 modem = 3456789, const QString& extra = QString()) {
    return QStringLiteral(R"({"name": "m", "hardware": "%1", "revision": "0x40", "software": "%2",
                             "modem": %3, "restart_ms": 150%4})")
        .arg(hardware, software)
        .arg(modem)
        .arg(extra.isEmpty() ? QString() : QStringLiteral(", ") + extra)
        .toUtf8();
}

// The time a command and its reply take on the serial line at 9600 baud (ten bits a byte, six bytes of
// frame each way): what an exchange costs on the virtual clock.
inline qint64 line_ms(const QByteArray& command, const QByteArray& reply) {
    const qint64 bytes = command.size() + 6 + (reply.isEmpty() ? 0 : reply.size() + 6);
    return bytes * 10 * 1000 / 9600;
}

// Messages on their way between the station and a virtual meter, which run in real time (the pty, the
// meter's reply delay): each holds the virtual clock until it has arrived, or, if it never does, for a
// while. Arrivals are taken in the order of the sends.
class line_holds : public QObject {
public:
    explicit line_holds(virtual_clock* c) : clock(c) {}
    ~line_holds() override {
        while (!pending.isEmpty()) {
            arrived();
        }
    }

    void sent() {
        clock->hold();
        auto* t = new QTimer(this);
        t->setSingleShot(true);
        QObject::connect(t, &QTimer::timeout, this, [this, t] { release(t); });
        pending.append(t);
        t->start(200);
    }
    void arrived() {
        if (!pending.isEmpty()) {
            release(pending.first());
        }
    }

private:
    void release(QTimer* t) {
        if (pending.removeOne(t)) {
            t->deleteLater();
            clock->release();
        }
    }

    virtual_clock* clock;
    QList<QTimer*> pending;
};

// The log-line outbox file of this test binary, removed before and after: lines one test left behind
// must not reach the next test's server.
class kept_log_lines {
public:
    kept_log_lines() { QFile::remove(path()); }
    ~kept_log_lines() { QFile::remove(path()); }
    kept_log_lines(const kept_log_lines&) = delete;
    kept_log_lines& operator=(const kept_log_lines&) = delete;
    static QString path() { return calib_log_outbox::path_beside(station_paths::beside_executable()); }
};

// A whole inspection station as main() builds it, signed in to the stand-in, with one virtual meter on
// a pty as its port 1. Its runs and its server requests go by a virtual clock: pauses and time-outs take
// no real time, and each exchange with the meter moves it by the time the bytes take on the line. What
// runs in real time holds the clock: the messages on their way to and from the meter, the meter's
// restart after a reboot, and the server requests.
// Members go in reverse order: window, server, bench, clock.
struct otc_station {
    struct exchange {
        QByteArray command;  // hexadecimal, upper case
        QByteArray reply;
    };

    QTemporaryDir dir;
    virtual_clock clock;
    line_holds to_meter{&clock};
    line_holds to_station{&clock};
    std::unique_ptr<meter_bench> bench;
    std::unique_ptr<standin_server> server;
    settings_file file;
    kept_log_lines kept_lines;
    modal_watcher watcher;
    std::unique_ptr<MainWindow> window;
    widget_otc* panel = nullptr;
    otc_sequence* seq = nullptr;
    widget_connect* link = nullptr;
    widget_select_settings* selector = nullptr;
    QPushButton* button = nullptr;
    QTextBrowser* log = nullptr;
    QList<exchange> exchanges;
    // The stand-in's seed, in the seeds folder.
    QString seed = QStringLiteral("otc.json");
    // The number the operator types into the serial-number dialog; -1 cancels it.
    qint64 typed_serial = -1;
    int server_logs_before = 0;
    bool holding = false;
    // The station on the real clock, with the meters' real delays (set before start()).
    bool real_time = false;

    virtual_meter* meter() const { return bench->meter(0); }
    device_calib* device() const { return panel->device(); }
    quint32 modem() const { return meter()->modem(); }

    // Bench from one meter object, stand-in seeded for the inspection, settings plus `extra`; the
    // window is built (start-up runs) and shown.
    bool start(const QByteArray& meter_json, const QString& user = QStringLiteral("otc"),
               const QVariantMap& extra = {}) {
        bench = start_bench("[" + meter_json + "]");
        if (bench->count() != 1) {
            return false;
        }
        QObject::connect(bench.get(), &meter_bench::signal_exchange,
                         [this](const QString&, const QByteArray& command, const QByteArray& reply) {
                             exchanges.append({command.toHex().toUpper(), reply.toHex().toUpper()});
                             to_meter.arrived();
                             clock.advance(line_ms(command, reply));
                             if (!reply.isEmpty()) {
                                 to_station.sent();
                             }
                             if (command.startsWith(QByteArray::fromHex(meter_commands::reboot)) &&
                                 meter()->silent(meter_bench::now_ms()) &&
                                 !meter()->faults().has(meter_fault::silent_after_reboot)) {
                                 hold_while_silent();
                             }
                         });
        server = start_standin(dir.filePath(QStringLiteral("standin")),
                               QStringLiteral(TARVEL_OTC_SEEDS "/") + seed, bench.get());
        if (!server) {
            return false;
        }
        QVariantMap s = sign_in_settings(*server, user);
        s.insert(QStringLiteral("serial_1"), bench->pty_path(0));
        s.insert(QStringLiteral("extra_ports"), QVariantList{bench->pty_path(0)});
        s.insert(QStringLiteral("bs_id"), QStringLiteral("7"));
        s.insert(QStringLiteral("meter_reboot_hex"), QStringLiteral("5AA5"));
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            s.insert(it.key(), it.value());
        }
        if (!file.write(s)) {
            return false;
        }
        server_logs_before = server->store().calib_logs(modem()).size();
        // The whole station on the virtual clock, as the start-up hands it to the core. Only the
        // station's own handling runs between the holds.
        clock.set_quiet_ms(10);
        window = std::make_unique<MainWindow>(station_command_line::parse(QCoreApplication::arguments()),
                                              real_time ? nullptr : &clock);
        panel = window->findChild<widget_otc*>();
        link = window->findChild<widget_connect*>();
        selector = window->findChild<widget_select_settings*>();
        if (!panel || !link || !selector) {
            qWarning() << "no inspection role";
            return false;
        }
        seq = panel->sequence();
        seq->set_params(short_otc_params());
        if (!real_time && seq->runner()->clock() != &clock) {
            qWarning() << "the inspection runs on another clock";
            return false;
        }
        QObject::connect(device(), &device_calib::signal_vudodiv5_to_device, bench.get(),
                         [this] { to_meter.sent(); });
        QObject::connect(device(), &device_calib::signal_vudodiv5_from_device, bench.get(),
                         [this] { to_station.arrived(); });
        answer_serial_dialog();
        button = link->findChild<QPushButton*>(QStringLiteral("pushButton_connect"));
        log = panel->findChild<QTextBrowser*>(QStringLiteral("textBrowser_log"));
        window->show();
        return button && log;
    }

    template <typename T>
    T* find(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }

    // Picks a preset by name (the restored one arrives queued at start-up: let it land first).
    void choose_preset(const QString& name) {
        QTest::qWait(20);
        selector->select_name(name);
        QTest::qWait(20);
    }

    // Presses connect and waits until the sequence has ended; false when it did not within limit_ms.
    bool inspect(int limit_ms = 20000) {
        return finish([this] { press(); }, limit_ms);
    }

    // Does what starts a run (an operation on demand ends at once or runs on) and waits for its end;
    // false when it did not end within limit_ms.
    bool finish(const std::function<void()>& act, int limit_ms = 20000) {
        QSignalSpy finished(seq, &otc_sequence::signal_finished);
        act();
        return !finished.isEmpty() || finished.wait(limit_ms);
    }

    // Waits until the server has taken every log copy queued (they go out one after another, after the
    // lines were shown).
    bool logged(int limit_ms = 20000) const {
        return QTest::qWaitFor([this] { return seq->outbox()->pending() == 0; }, limit_ms);
    }

    // The operator answers the serial-number dialog when the sequence waits for it: types typed_serial
    // and accepts, or cancels when it is -1.
    void answer_serial_dialog() {
        auto* t = new QTimer(window.get());
        t->setInterval(10);
        QObject::connect(t, &QTimer::timeout, t, [this] {
            QInputDialog* d = panel->serial_dialog();
            if (!d || !d->isVisible() || !seq->is_running() ||
                seq->runner()->current_step() != otc_sequence::step_serial) {
                return;
            }
            if (typed_serial >= 0) {
                d->setIntValue(int(typed_serial));
                d->accept();
            } else {
                d->reject();
            }
        });
        t->start();
    }

    // Holds the clock while the meter restarts in real time after a reboot.
    void hold_while_silent() {
        if (holding) {
            return;
        }
        holding = true;
        clock.hold();
        auto* t = new QTimer(bench.get());
        t->setInterval(5);
        QObject::connect(t, &QTimer::timeout, t, [this, t] {
            if (!meter()->silent(meter_bench::now_ms())) {
                t->stop();
                t->deleteLater();
                holding = false;
                clock.release();
            }
        });
        t->start();
    }

    // Clicks the connect button, first ending at once the lock the last click put on it (an
    // operator would wait it out).
    void press() {
        for (QTimer* lock : link->findChildren<QTimer*>(QStringLiteral("button_lock"))) {
            lock->start(0);
        }
        if (!QTest::qWaitFor([this] { return button->isEnabled(); }, 12000)) {
            qWarning() << "the connect button stayed locked";
        }
        link->click_pushButton();
    }

    // What a test does while a run goes on is done from a timer: act once when cond holds.
    void when(std::function<bool()> cond, std::function<void()> act) {
        auto* t = new QTimer(window.get());
        t->setInterval(10);
        QObject::connect(t, &QTimer::timeout, t, [t, cond = std::move(cond), act = std::move(act)] {
            if (cond()) {
                t->stop();
                t->deleteLater();
                act();
            }
        });
        t->start();
    }

    // Connects and waits until the sequence has ended; false when it did not within limit_ms.
    bool run_until_finished(int limit_ms = 20000) { return inspect(limit_ms); }

    // What the meter was sent, in order.
    QByteArrayList commands() const {
        QByteArrayList out;
        for (const exchange& e : exchanges) {
            out << e.command;
        }
        return out;
    }

    // Lines of the log view, without modem and time.
    QStringList view_lines() const {
        static const QRegularExpression line(QStringLiteral("^\\d+ \\d\\d:\\d\\d:\\d\\d ?(.*)$"));
        QStringList out;
        for (const QString& l : log->toPlainText().split(QLatin1Char('\n'))) {
            const auto m = line.match(l);
            out << (m.hasMatch() ? m.captured(1) : QStringLiteral("? ") + l);
        }
        return out;
    }

    // The calibration-log lines of the meter the stand-in got since start(), once it has them all.
    QStringList server_lines() const {
        if (!logged()) {
            qWarning() << "log copies still not taken";
        }
        return server_lines_now();
    }
    // The same without waiting for the copies still on their way.
    QStringList server_lines_now() const {
        QStringList out;
        const QJsonArray all = server->store().calib_logs(modem());
        for (int i = server_logs_before; i < all.size(); ++i) {
            out << all[i].toObject().value(QStringLiteral("log")).toString();
        }
        return out;
    }

    // The production-status actions recorded for the meter, as "<status> <comment>", once the records
    // the station sent without waiting have ended.
    QStringList actions() const {
        web_nam* client = window ? window->findChild<web_nam*>() : nullptr;
        if (client && !QTest::qWaitFor([client] { return client->pending_posts() == 0; }, 15000)) {
            qWarning() << "records not ended:" << client->pending_posts();
        }
        QStringList out;
        for (const standin_store::action& a : server->store().action_list(modem())) {
            out << QStringLiteral("%1 %2").arg(a.status_id).arg(a.comment).trimmed();
        }
        return out;
    }

    QString counter() const { return find<QPushButton>("pushButton_checked")->text(); }
};

}  // namespace station_test
