#pragma once

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "../app/standin_fixture.h"
#include "../calibration/sequence_drive.h"
#include "../server/standin_sign_in.h"
#include "async/virtual_clock.h"
#include "calibration/calib_params.h"
#include "calibration/calib_sequence.h"
#include "link/serial_link.h"
#include "meter/device_calib.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/bench_positions.h"
#include "sim/meter/meter_bench.h"
#include "sim/server/standin_server.h"
#include "station/calib_bench.h"

namespace bench_test {

// Commands in flight hold the virtual clock until their reply reaches the station or the meter is seen
// to stay silent, one count per command and line; a hold that never ends goes after a while.
class line_holds : public QObject {
public:
    static constexpr int kLostMs = 1000;
    explicit line_holds(virtual_clock* c) : clock(c) {}
    ~line_holds() override {
        for (const QList<quint64>& line : qAsConst(pending)) {
            for (int i = 0; i < line.size(); ++i) {
                clock->release();
            }
        }
    }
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
    void answered(int line) {
        if (!pending[line].isEmpty()) {
            pending[line].removeFirst();
            clock->release();
        }
    }

private:
    virtual_clock* clock;
    QHash<int, QList<quint64>> pending;
    quint64 last_id = 0;
};

// A serial link whose sends hold the virtual clock until answered.
class held_link : public serial_link {
public:
    held_link(line_holds* h, int l) : holds(h), line(l) {
        connect(this, &meter_link::signal_message, this, [this] { holds->answered(line); });
    }
    void slot_send(QByteArray message) override {
        if (is_open()) {
            holds->sent(line);
        }
        serial_link::slot_send(message);
    }

private:
    line_holds* holds;
    int line;
};

// Real time without activity before the virtual clock jumps; TARVEL_QUIET_MS sets it.
inline int quiet_ms() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TARVEL_QUIET_MS", &ok);
    return ok && ms > 0 ? ms : 20;
}

inline constexpr int kReplyMs = 20;
inline constexpr int kRestartMs = 300;

inline calib_params bench_params() {
    calib_params p;
    p.probe_interval_ms = 200;
    p.mode_read_ms = 150;
    // Every reply of any meter moves the virtual clock on, so a reference that serves eight positions
    // sees time pass eight times as fast as its own line: its waits get room, as the line's 5 s give.
    p.command_ms = 2000;
    p.relay_ms = 2000;
    p.meter_retry_pause_ms = 50;
    p.default_record_ms = 400;
    p.record_settle_ms = 100;
    p.measure_ms = 4000;
    p.settle_ms = 3000;
    return p;
}

// A whole bench of positions on the virtual clock: virtual meters on ptys, the stand-in, a signed-in
// server client and the bench core, with what it reports collected.
struct bench_rig {
    struct exchange {
        QString meter;
        QByteArray command;  // hexadecimal, upper case
        QByteArray reply;
        qint64 at = 0;  // the station clock when the bench saw it
    };

    QTemporaryDir dir;
    std::unique_ptr<meter_bench> bench;
    std::unique_ptr<standin_server> server;
    virtual_clock clock;
    line_holds holds{&clock};
    std::unique_ptr<web_nam> client;
    std::unique_ptr<calib_bench> station;
    QList<exchange> exchanges;
    QMap<int, run_record> ended;   // by port
    QMap<int, QStringList> lines;  // "<modem> <text>" by port
    bool finished = false;

    // Starts the bench the config describes (ports in its meter order) and the station over it.
    bool start(bench_config config, bool series_station, const QString& seed) {
        for (meter_options& m : config.meters) {
            m.restart_ms = kRestartMs;
        }
        bench = std::make_unique<meter_bench>();
        QString error;
        if (!bench->start(config, &error)) {
            qWarning() << "bench did not start:" << error;
            return false;
        }
        QObject::connect(
            bench.get(), &meter_bench::signal_exchange,
            [this](const QString& name, const QByteArray& command, const QByteArray& reply) {
                exchanges.append({name, command.toHex().toUpper(), reply.toHex().toUpper(), clock.now_ms()});
                if (!reply.isEmpty()) {
                    clock.advance(kReplyMs);
                    return;
                }
                holds.answered(index_of(name));
                if (command.startsWith("\xEF\x82")) {
                    clock.hold();
                    QTimer::singleShot(kRestartMs, &clock, [this] { clock.release(); });
                }
            });
        server = station_test::start_standin(dir.filePath(QStringLiteral("standin")), seed, bench.get());
        if (!server) {
            return false;
        }
        client = std::make_unique<web_nam>();
        if (!client->configure(QVariantMap{{QStringLiteral("server_url"), server->base_url()},
                                           {QStringLiteral("ca_file"), server->ca_path()}},
                               &error) ||
            !sign_in_without_window(*client, QStringLiteral("cal"), QStringLiteral("pw-test"))) {
            qWarning() << "no sign-in:" << error;
            return false;
        }
        if (auto* access = qobject_cast<server_access_manager*>(client->access_manager())) {
            access->set_clock(&clock);
        }
        clock.set_quiet_ms(quiet_ms());
        QList<meter_link*> links;
        for (int i = 0; i < bench->count(); ++i) {
            links << new held_link(&holds, i);
        }
        station = std::make_unique<calib_bench>(client.get(), links, series_station, &clock);
        station->setStationId(7);
        QVariantMap etalons;
        for (const QJsonValue& e : server->store().etalons()) {
            etalons.insert(
                QString::number(e.toObject().value(QStringLiteral("modem_id")).toVariant().toUInt()),
                e.toObject().value(QStringLiteral("cal")).toString());
        }
        station->set_etalons(etalons);
        station->set_configure([](calib_sequence* seq) { seq->set_params(bench_params()); });
        QObject::connect(station.get(), &calib_bench::signal_position_ended,
                         [this](int port, const run_record& r) { ended.insert(port, r); });
        QObject::connect(station.get(), &calib_bench::signal_log,
                         [this](int port, const station_log_line& l) {
                             lines[port] << QStringLiteral("%1 %2").arg(l.modem()).arg(l.server_text());
                         });
        QObject::connect(station.get(), &calib_bench::signal_bench_finished, [this] { finished = true; });
        return true;
    }

    int index_of(const QString& name) const {
        for (int i = 0; i < bench->count(); ++i) {
            if (bench->meter(i)->name() == name) {
                return i;
            }
        }
        return -1;
    }

    QStringList ptys() const {
        QStringList out;
        for (int i = 0; i < bench->count(); ++i) {
            out << bench->pty_path(i);
        }
        return out;
    }

    // Presses "Калибровать" and waits for the bench run's end.
    bool run(int timeout_ms = 240000) {
        finished = false;
        ended.clear();
        station->slot_start(ptys());
        return station_test::wait_until([this] { return finished; }, timeout_ms);
    }

    int commands_to(const QString& meter, const QByteArray& command) const {
        int n = 0;
        for (const exchange& e : exchanges) {
            n += e.meter == meter && e.command == command ? 1 : 0;
        }
        return n;
    }
};

// A bench of `positions` copies of the first meter under calibration, the reference moved to port
// `reference_port` (1-based).
inline bench_config positions_bench(const QByteArray& json, int positions, int reference_port, bool series) {
    bench_config c;
    QString error;
    if (!bench_file::parse(json, &c, &error) || !bench_positions::expand(&c, positions, &error)) {
        qWarning() << "bench:" << error;
        return c;
    }
    c.series_current = series;
    const meter_options ref = c.meters.takeFirst();
    c.meters.insert(qBound(0, reference_port - 1, int(c.meters.size())), ref);
    return c;
}

}  // namespace bench_test
