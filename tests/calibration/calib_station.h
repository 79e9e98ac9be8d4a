#pragma once

#include <QMap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBrowser>

#include "../app/station_fixture.h"
#include "app/mainwindow.h"
#include "calibration/calib_sequence.h"
#include "calibration/widget_calib.h"
#include "config/station_paths.h"
#include "link/widget_connect.h"
#include "meter/device_calib.h"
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

// A whole calibration station as main() builds it, signed in to the stand-in, with two virtual meters
// on ptys as its ports 1 and 2. Members go in reverse order: window, server, bench.
struct calib_station {
    struct exchange {
        QString meter;
        QByteArray command;  // hexadecimal, upper case
        QByteArray reply;
    };

    QTemporaryDir dir;
    std::unique_ptr<meter_bench> bench;
    std::unique_ptr<standin_server> server;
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

    // Holds the sequence before `step`: its request of that step is recorded and not run, so that a
    // test can look at the station as the steps before it left it. Every other request runs as usual,
    // on a later turn of the event loop. Call after start().
    void hold_at(int step) {
        QObject::disconnect(seq, &calib_sequence::signal_to_state, seq, &calib_sequence::slot_to_state);
        QObject::connect(seq, &calib_sequence::signal_to_state, seq, [this, step](int s) {
            requested_steps << s;
            if (s != step) {
                QMetaObject::invokeMethod(
                    seq, [this, s] { seq->slot_to_state(s); }, Qt::QueuedConnection);
            }
        });
    }

    // Bench from a "meters" array of two, stand-in from the seed, settings plus `extra`; the window is
    // built (start-up runs) and shown, and the sequence given `params`. False, with a warning, when any
    // of it fails.
    bool start(const QByteArray& meters_json, const QString& seed, const QVariantMap& extra = {},
               const calib_params& params = calib_params()) {
        bench = start_bench(meters_json);
        if (bench->count() != 2) {
            return false;
        }
        QObject::connect(bench.get(), &meter_bench::signal_exchange,
                         [this](const QString& name, const QByteArray& command, const QByteArray& reply) {
                             exchanges.append({name, command.toHex().toUpper(), reply.toHex().toUpper()});
                         });
        server = start_standin(dir.filePath(QStringLiteral("standin")), seed, bench.get());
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
        if (!file.write(s)) {
            return false;
        }
        server_logs_before.insert(0, server->store().calib_logs(0).size());
        for (int i = 0; i < bench->count(); ++i) {
            const quint32 modem = bench->meter(i)->modem();
            server_logs_before.insert(modem, server->store().calib_logs(modem).size());
        }
        window = std::make_unique<MainWindow>();
        calib = window->findChild<widget_calib*>();
        link = window->findChild<widget_connect*>();
        outbox = window->findChild<calib_log_outbox*>();
        if (!calib || !link || !outbox) {
            qWarning() << "no calibration role";
            return false;
        }
        seq = calib->sequence();
        seq->set_params(params);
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
        if (!QTest::qWaitFor([this] { return outbox->pending() == 0; }, 15000)) {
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
