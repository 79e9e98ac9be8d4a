#pragma once

#include <QMap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBrowser>

#include "../app/station_fixture.h"
#include "app/mainwindow.h"
#include "async/step_runner.h"
#include "async/virtual_clock.h"
#include "calibration/calib_sequence.h"
#include "calibration/widget_calib.h"
#include "config/station_command_line.h"
#include "config/station_paths.h"
#include "link/widget_connect.h"
#include "meter/device_calib.h"
#include "sequence_drive.h"
#include "server/calib_log_outbox.h"

namespace station_test {

// The outbox file of this test binary, removed before and after: lines one test left behind must not
// reach the next test's server.
class outbox_file {
public:
    outbox_file() { QFile::remove(path()); }
    ~outbox_file() { QFile::remove(path()); }
    outbox_file(const outbox_file&) = delete;
    outbox_file& operator=(const outbox_file&) = delete;
    static QString path() { return calib_log_outbox::path_beside(station_paths::beside_executable()); }
};

// Real time without a timer armed, stopped or fired (and nothing holding the clock) before the
// virtual clock jumps; TARVEL_QUIET_MS sets it.
inline int quiet_ms() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TARVEL_QUIET_MS", &ok);
    return ok && ms > 0 ? ms : 20;
}

// The virtual meters answer in real time, so a command the station has sent holds the virtual clock
// until its reply reaches the station or the meter is seen to stay silent, as a server request holds
// it; a wait for a reply then ends by the reply however slow the machine is. A hold that neither ends
// (a frame lost on the line) goes after a while.
class exchange_holds : public QObject {
public:
    static constexpr int kLostMs = 1000;

    explicit exchange_holds(virtual_clock* c) : clock(c) {}
    ~exchange_holds() override {
        for (const QList<quint64>& line : qAsConst(pending)) {
            for (int i = 0; i < line.size(); ++i) {
                clock->release();
            }
        }
    }
    exchange_holds(const exchange_holds&) = delete;
    exchange_holds& operator=(const exchange_holds&) = delete;

    // A command went out on line 0 or 1.
    void sent(int line) {
        const quint64 id = ++last_id;
        pending[line].append(id);
        clock->hold();
        QTimer::singleShot(kLostMs, this, [this, line, id] {
            if (pending[line].removeOne(id)) {
                clock->release();
            }
        });
    }
    // A reply reached the station on that line, or the meter let a command go unanswered.
    void answered(int line) {
        if (!pending[line].isEmpty()) {
            pending[line].removeFirst();
            clock->release();
        }
    }

private:
    virtual_clock* clock;
    QList<quint64> pending[2];
    quint64 last_id = 0;
};

// What a reply of a virtual meter takes on the virtual clock: the bench sends one no sooner than this
// after the one before. Without it a loop that reads until a time has passed would never end while the
// meter answers.
inline constexpr int kReplyMs = 20;
// How long a meter of a bench on the virtual clock stays silent after a reboot, unless the bench says.
inline constexpr int kRestartMs = 300;

// What the stand-in asks of the bench, passed on, with a look-in for tests that act while a server
// request is under way (the request waits for the bench's answer).
class watched_bench : public bench_link {
public:
    explicit watched_bench(bench_link* b) : bench(b) {}
    bool deliver_downlink(quint32 modem, const QByteArray& payload, quint32 station_id) override {
        if (on_request) {
            on_request();
        }
        return bench->deliver_downlink(modem, payload, station_id);
    }
    QVariantList base_station_data(quint32 modem) override {
        if (on_request) {
            on_request();
        }
        return bench->base_station_data(modem);
    }
    std::function<void()> on_request;

private:
    bench_link* bench;
};

// A whole calibration station as main() builds it, signed in to the stand-in, with two virtual meters
// on ptys as its ports 1 and 2, on a virtual clock (real_time: the real one). Members go in reverse
// order: window, clock, server, bench.
struct calib_station {
    struct exchange {
        QString meter;
        QByteArray command;  // hexadecimal, upper case
        QByteArray reply;
    };

    QTemporaryDir dir;
    std::unique_ptr<meter_bench> bench;
    std::unique_ptr<watched_bench> bench_seen;
    std::unique_ptr<standin_server> server;
    virtual_clock clock;
    exchange_holds in_flight{&clock};
    bool real_time = false;
    settings_file file;
    outbox_file kept_lines;
    modal_watcher watcher;
    std::unique_ptr<MainWindow> window;
    widget_calib* calib = nullptr;
    calib_sequence* seq = nullptr;
    calib_log_outbox* outbox = nullptr;
    widget_connect* link = nullptr;
    QPushButton* button = nullptr;
    QTextBrowser* log = nullptr;
    QList<exchange> exchanges;
    QMap<quint32, int> server_logs_before;
    // Steps the sequence asked for while held (hold_at).
    QList<int> requested_steps;
    // Edits the station settings once the ports are known, before the window reads them.
    std::function<void(QVariantMap&)> edit_settings;

    // Holds the sequence before `step`: the hand-over to it is recorded and ends the run, so that a
    // test can look at the station as the steps before it left it. Every other hand-over is recorded
    // and goes on as usual. Call after start().
    void hold_at(int step) {
        step_runner* runner = seq->runner();
        QObject::connect(runner, &step_runner::signal_step_finished, seq,
                         [this, runner, step](int, step_outcome outcome, int next) {
                             if (outcome != step_outcome::done || next < 0) {
                                 return;
                             }
                             requested_steps << next;
                             if (next == step) {
                                 runner->stop();
                             }
                         });
    }

    // Bench from a "meters" array of two, stand-in from the seed, settings plus `extra`; the window is
    // built (start-up runs) and shown, and the sequence given `params`. False, with a warning, when any
    // of it fails.
    bool start(const QByteArray& meters_json, const QString& seed, const QVariantMap& extra = {},
               const calib_params& params = calib_params()) {
        return start_bench_object("{\"meters\": " + meters_json + "}", seed, extra, params);
    }

    // The same with a whole bench object (load, station, meters) as a bench file holds it.
    bool start_bench_object(const QByteArray& bench_json, const QString& seed, const QVariantMap& extra = {},
                            const calib_params& params = calib_params()) {
        QJsonObject object = QJsonDocument::fromJson(bench_json).object();
        if (!real_time && !object.contains(QStringLiteral("restart_ms"))) {
            // A reboot's silence passes in real time while the virtual clock waits: make it short.
            object.insert(QStringLiteral("restart_ms"), kRestartMs);
        }
        bench = std::make_unique<meter_bench>();
        bench_config config;
        QString error;
        if (!bench_file::parse(QJsonDocument(object).toJson(), &config, &error) ||
            !bench->start(config, &error)) {
            qWarning() << "bench did not start:" << error;
            return false;
        }
        if (bench->count() != 2) {
            return false;
        }
        QObject::connect(bench.get(), &meter_bench::signal_exchange,
                         [this](const QString& name, const QByteArray& command, const QByteArray& reply) {
                             exchanges.append({name, command.toHex().toUpper(), reply.toHex().toUpper()});
                             if (real_time) {
                                 return;
                             }
                             if (!reply.isEmpty()) {
                                 clock.advance(kReplyMs);
                                 return;
                             }
                             in_flight.answered(bench->meter(0)->name() == name ? 0 : 1);
                             if (command.startsWith("\xEF\x82")) {
                                 // A reboot: the meter is silent for its restart time, which passes in real
                                 // time; the station's reads wait it out on a clock that stands still.
                                 const int restart_ms = bench->find(name)->options().restart_ms;
                                 clock.hold();
                                 QTimer::singleShot(restart_ms, &clock, [this] { clock.release(); });
                             }
                         });
        // A frame a meter sends unasked holds the clock until it reaches the station, as a reply does.
        QObject::connect(bench.get(), &meter_bench::signal_unasked, [this](const QString& name) {
            if (!real_time) {
                in_flight.sent(bench->meter(0)->name() == name ? 0 : 1);
            }
        });
        bench_seen = std::make_unique<watched_bench>(bench.get());
        server = start_standin(dir.filePath(QStringLiteral("standin")), seed, bench_seen.get());
        if (!server) {
            return false;
        }
        QVariantMap s = sign_in_settings(*server, QStringLiteral("cal"));
        s.insert(QStringLiteral("serial_1"), bench->pty_path(0));
        s.insert(QStringLiteral("serial_2"), bench->pty_path(1));
        s.insert(QStringLiteral("extra_ports"), QVariantList{bench->pty_path(0), bench->pty_path(1)});
        s.insert(QStringLiteral("bs_id"), QStringLiteral("7"));
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (it.value().isValid()) {
                s.insert(it.key(), it.value());
            } else {
                s.remove(it.key());
            }
        }
        if (edit_settings) {
            edit_settings(s);
        }
        if (!file.write(s)) {
            return false;
        }
        server_logs_before.insert(0, server->store().calib_logs(0).size());
        for (int i = 0; i < bench->count(); ++i) {
            const quint32 modem = bench->meter(i)->modem();
            server_logs_before.insert(modem, server->store().calib_logs(modem).size());
        }
        if (!real_time) {
            clock.set_quiet_ms(quiet_ms());
        }
        window = std::make_unique<MainWindow>(station_command_line::parse(QCoreApplication::arguments()),
                                              real_time ? nullptr : &clock);
        calib = window->findChild<widget_calib*>();
        link = window->findChild<widget_connect*>();
        outbox = window->findChild<calib_log_outbox*>();
        if (!calib || !link || !outbox) {
            qWarning() << "no calibration role";
            return false;
        }
        seq = calib->sequence();
        seq->set_params(params);
        if (!real_time) {
            int line = 0;
            for (device_calib* dev : {calib->device_1(), calib->device_2()}) {
                QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, &in_flight,
                                 [this, line] { in_flight.sent(line); });
                QObject::connect(dev, &device_calib::signal_vudodiv5_from_device, &in_flight,
                                 [this, line] { in_flight.answered(line); });
                ++line;
            }
        }
        button = link->findChild<QPushButton*>(QStringLiteral("pushButton_connect"));
        log = calib->findChild<QTextBrowser*>(QStringLiteral("textBrowser_log"));
        window->show();
        return button && log;
    }

    // What a meter was sent, in order, without the identity probes.
    QByteArrayList commands_of(const QString& meter) const {
        QByteArrayList out;
        for (const exchange& e : exchanges) {
            if (e.meter == meter && e.command != "EF06") {
                out << e.command;
            }
        }
        return out;
    }

    // Lines of the log view as "<modem> <text>" (the time left out).
    QStringList view_lines() const {
        static const QRegularExpression line(QStringLiteral("^(\\d+) \\d\\d:\\d\\d:\\d\\d (.*)$"));
        QStringList out;
        for (const QString& l : log->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const auto m = line.match(l);
            out << (m.hasMatch() ? QStringLiteral("%1 %2").arg(m.captured(1).toUInt()).arg(m.captured(2))
                                 : QStringLiteral("? ") + l);
        }
        return out;
    }

    // The calibration-log lines the stand-in got since start(), as "<modem> <text>".
    QStringList server_lines() const {
        QStringList out;
        for (auto it = server_logs_before.begin(); it != server_logs_before.end(); ++it) {
            const QJsonArray all = server->store().calib_logs(it.key());
            for (int i = it.value(); i < all.size(); ++i) {
                out << QStringLiteral("%1 %2").arg(it.key()).arg(
                    all[i].toObject().value(QStringLiteral("log")).toString());
            }
        }
        return out;
    }

    // Every line shown went to the server under the same modem, without its mark-up, and nothing else
    // did. Lines of the two meters can interleave, so the order is not compared. The lines go out in the
    // background: the outbox is given a while to deliver them.
    bool log_matches_server() const {
        if (!wait_until([this] { return outbox->pending() == 0; }, 15000)) {
            qWarning() << "lines not delivered:" << outbox->pending();
            return false;
        }
        QStringList shown = view_lines();
        QStringList stored = server_lines();
        shown.sort();
        stored.sort();
        if (shown != stored) {
            qWarning() << "shown:" << shown << "\nstored:" << stored;
            return false;
        }
        return true;
    }
};

}  // namespace station_test
