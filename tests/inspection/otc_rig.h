#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <optional>

#include "async/step_runner.h"
#include "async/virtual_clock.h"
#include "https_test_server.h"
#include "inspection/otc_sequence.h"
#include "link/serial_link.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "server/calib_log_outbox.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/meter_bench.h"
#include "test_certificates.h"

// The inspection sequence on its own: one virtual meter on a pty behind a serial link, a recording
// HTTPS server in the production server's place, the operator's answers through the hooks, and a
// virtual clock that only the test moves. Everything the sequence sends, shows and asks is recorded
// with the clock's time.
struct otc_rig {
    struct sent_command {
        QByteArray hex;  // upper case
        qint64 at_ms = 0;
    };

    test_certificates certs;
    https_test_server http{certs};
    virtual_clock clock;
    meter_bench bench;
    serial_link link;
    web_nam client;
    otc_sequence seq{&client};

    QList<sent_command> sent;
    // A reply has come since the last command was sent.
    bool last_answered = false;
    QStringList lines;  // the view, mark-up kept
    // The operator's choices and answer; none: the serial-number dialog stays open.
    module_settings module;
    bool watch_module = false;
    bool watch_telesignal = false;
    std::optional<uint32_t> serial;
    int dialogs_opened = 0;
    // The client's transfer time-out (real time); 0: the station's.
    int server_timeout_ms = 0;

    virtual_meter* meter() const { return bench.meter(0); }

    // The operator's choices of the rig handed to the sequence, then the inspection of the meter.
    void run() {
        operator_choices chosen;
        chosen.module = module;
        chosen.watch_module = watch_module;
        chosen.watch_telesignal = watch_telesignal;
        seq.set_choices(chosen);
        seq.start();
    }
    quint32 modem() const { return meter()->modem(); }

    // The meter of the bench-file object, answering at once after a reboot; the server allows it.
    bool start(const QByteArray& meter_json) {
        bench_config config;
        QString error;
        if (!bench_file::parse("{\"meters\": [" + meter_json + "]}", &config, &error)) {
            qWarning() << error;
            return false;
        }
        config.meters[0].restart_ms = 0;
        if (!bench.start(config, &error) || !link.open(bench.pty_path(0))) {
            qWarning() << "bench or link:" << error;
            return false;
        }
        device_calib* dev = seq.device();
        // As the station wires its meter object and port.
        QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, &link, &serial_link::slot_send,
                         Qt::QueuedConnection);
        QObject::connect(&link, &meter_link::signal_message, dev, &device_calib::slot_vudodiv5_from_device,
                         Qt::QueuedConnection);
        QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, &seq, [this](const QByteArray& b) {
            sent.append({b.toHex().toUpper(), clock.now_ms()});
            last_answered = false;
        });
        QObject::connect(dev, &device_calib::signal_vudodiv5_from_device, &seq,
                         [this] { last_answered = true; });
        QObject::connect(&seq, &otc_sequence::signal_view, &seq,
                         [this](const QString& html) { lines << html; });

        QVariantMap settings{{"server_url", http.base_url()}, {"ca_file", certs.ca_file()}};
        if (server_timeout_ms > 0) {
            settings.insert(QStringLiteral("server_timeout_ms"), server_timeout_ms);
        }
        if (!client.configure(settings, &error)) {
            qWarning() << error;
            return false;
        }
        answer("/devices/check_action", QStringLiteral(R"({"%1": true})").arg(modem()).toUtf8());
        answer("/devices/make_action", "{}");
        answer("/api/add_calib_log", "{}");
        qobject_cast<server_access_manager*>(client.access_manager())->set_clock(&clock);
        clock.set_manual(true);
        seq.set_clock(&clock);

        QObject::connect(seq.serial_request(), &serial_number_request::signal_open, &seq,
                         [this] { ++dialogs_opened; });
        // Without a number the step waits for an answer that does not come.
        seq.serial_request()->set_asker([this] {
            if (serial) {
                seq.serial_request()->slot_answer(int(*serial));
            }
        });
        return true;
    }

    void answer(const QByteArray& path, const QByteArray& body, int delay_ms = 0) {
        https_test_server::response r;
        r.body = body;
        r.delay_ms = delay_ms;
        http.set_response("POST", path, r);
    }

    // Waits in real time for cond (replies and server answers come by themselves; the clock does not).
    static bool wait(const std::function<bool()>& cond, int limit_ms = 10000) {
        return QTest::qWaitFor(cond, limit_ms);
    }

    QByteArrayList commands() const {
        QByteArrayList out;
        for (const sent_command& c : sent) {
            out << c.hex;
        }
        return out;
    }
    int count(const QByteArray& hex) const { return int(commands().count(hex)); }
    QByteArray last_command() const { return sent.isEmpty() ? QByteArray() : sent.last().hex; }

    // The requests the server got for a path.
    QList<https_test_server::request> requests(const QByteArray& path) const {
        QList<https_test_server::request> out;
        for (const https_test_server::request& r : http.requests()) {
            if (r.path == path) {
                out << r;
            }
        }
        return out;
    }
    // The texts of the log copies the server got.
    QStringList server_logs() const {
        QStringList out;
        for (const https_test_server::request& r : requests("/api/add_calib_log")) {
            out << QJsonDocument::fromJson(r.body).object().value(QStringLiteral("log")).toString();
        }
        return out;
    }
    bool logged() const {
        return wait([this] { return seq.outbox()->pending() == 0; });
    }
    // The view's lines without mark-up.
    QStringList plain_lines() const {
        QStringList out;
        for (const QString& l : lines) {
            out << station_log_line::without_markup(l).section(QLatin1Char(' '), 2);
        }
        return out;
    }
};
