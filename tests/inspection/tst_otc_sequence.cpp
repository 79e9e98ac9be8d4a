#include <QTest>
#include <cstdlib>
#include <ctime>

#include "otc_rig.h"

namespace {

namespace cmd = meter_commands;

const char* const kCancelled = "ОТК прервано";

QByteArray meter_json(const QString& hardware, const QString& extra = QString()) {
    return QStringLiteral(R"({"name": "m", "hardware": "%1", "revision": "0x40", "software": "0.0.6.7",
                             "modem": 3456789%2})")
        .arg(hardware, extra.isEmpty() ? QString() : QStringLiteral(", ") + extra)
        .toUtf8();
}

// The kinds of wait a run can be stopped in.
enum class wait_kind {
    meter_reply,
    pause,
    server_request,
    operator_dialog,
    module_poll,
    seal_poll,
    watch_poll
};

// How the run is stopped.
enum class stop_by { cancel, lost_port };

}  // namespace

Q_DECLARE_METATYPE(wait_kind)
Q_DECLARE_METATYPE(stop_by)

// The inspection sequence on a virtual clock that only the test moves: the relay's pauses end exactly on
// time, and a stop in any kind of wait ends every wait at once and leaves nothing sent, shown or asked
// of the server after it but the cancel line.
class tst_otc_sequence : public QObject {
    Q_OBJECT

private slots:
    // The settling after the relay's preparation, the pause between two opening attempts and the settling
    // between opening and closing: not a millisecond early, and not later either.
    void relay_pauses_end_exactly_on_time() {
        otc_rig r;
        QVERIFY(r.start(meter_json("0x13")));
        const otc_params p = r.seq.params();
        QCOMPARE(p.relay_settle_ms, 10000);
        r.run();
        struct pause {
            QByteArray after;  // the command before it; its answer, when it has one, has come
            int ms;
        };
        const pause pauses[] = {{cmd::mode_wanted, p.relay_settle_ms},
                                {cmd::relay_off, p.relay_retry_ms},
                                {cmd::measure, p.relay_settle_ms}};
        for (const pause& each : pauses) {
            QVERIFY2(r.wait([&r, &each] {
                return r.last_command() == each.after && (r.last_answered || each.after == cmd::relay_off) &&
                       r.clock.armed_count() == 1;
            }),
                     each.after.constData());
            const qint64 from = r.clock.now_ms();
            const int before = r.sent.size();
            r.clock.advance(each.ms - 1);
            QTest::qWait(30);
            QCOMPARE(r.sent.size(), before);
            r.clock.advance(1);
            QVERIFY(r.wait([&r, before] { return r.sent.size() > before; }));
            QCOMPARE(r.sent.at(before).hex, QByteArray(cmd::relay_read));
            QCOMPARE(r.sent.at(before).at_ms, from + each.ms);
        }
    }

    void stop_in_each_kind_of_wait_data() {
        QTest::addColumn<QByteArray>("meter");
        QTest::addColumn<wait_kind>("kind");
        QTest::addColumn<stop_by>("stop");
        QTest::addColumn<QString>("line");  // the cancel line, empty: none
        const QString cancelled = QString::fromUtf8(kCancelled);
        QTest::newRow("meter reply") << meter_json("0x13", R"("faults": ["no_answer"])")
                                     << wait_kind::meter_reply << stop_by::cancel << cancelled;
        QTest::newRow("relay settling")
            << meter_json("0x13") << wait_kind::pause << stop_by::cancel << cancelled;
        QTest::newRow("server request")
            << meter_json("0x13") << wait_kind::server_request << stop_by::cancel << cancelled;
        QTest::newRow("operator's serial number")
            << meter_json("0x12") << wait_kind::operator_dialog << stop_by::cancel << cancelled;
        QTest::newRow("module check")
            << meter_json("0x12", R"("module": {"type": "2G"}, "faults": ["module_stuck"])")
            << wait_kind::module_poll << stop_by::cancel << QStringLiteral("Проверка модуля прервана");
        QTest::newRow("seal") << meter_json("0x39") << wait_kind::seal_poll << stop_by::cancel << cancelled;
        QTest::newRow("telesignal watch")
            << meter_json("0x13") << wait_kind::watch_poll << stop_by::cancel << QString();
        // A lost port stops the run as the operator's cancel does, naming the port instead.
        const QString port_lost = QStringLiteral("Потеряна связь с портом /dev/ttyUSB0");
        QTest::newRow("relay settling, port lost")
            << meter_json("0x13") << wait_kind::pause << stop_by::lost_port << port_lost;
        QTest::newRow("server request, port lost")
            << meter_json("0x13") << wait_kind::server_request << stop_by::lost_port << port_lost;
    }
    void stop_in_each_kind_of_wait() {
        QFETCH(QByteArray, meter);
        QFETCH(wait_kind, kind);
        QFETCH(stop_by, stop);
        QFETCH(QString, line);
        otc_rig r;
        QVERIFY(r.start(meter));
        switch (kind) {
            case wait_kind::server_request:
                // Long enough for the stop to come first; released at the end.
                r.answer("/devices/check_action", QStringLiteral(R"({"%1": true})").arg(r.modem()).toUtf8(),
                         20000);
                break;
            case wait_kind::module_poll:
                r.module.enabled = true;
                r.module.type = QStringLiteral("2G");
                r.module.apn = QStringLiteral("internet");
                break;
            case wait_kind::watch_poll:
                r.watch_telesignal = true;
                break;
            default:
                break;
        }
        r.serial.reset();
        r.run();
        bool reached = false;
        switch (kind) {
            case wait_kind::meter_reply:
                reached = r.wait([&r] { return r.count("EF06") == 1 && r.clock.armed_count() == 1; });
                break;
            case wait_kind::pause:
                reached = r.wait([&r] {
                    return r.last_command() == cmd::mode_wanted && r.last_answered &&
                           r.clock.armed_count() == 1;
                });
                break;
            case wait_kind::server_request:
                reached = r.wait([&r] { return r.requests("/devices/check_action").size() == 1; });
                break;
            case wait_kind::operator_dialog:
                reached = r.wait([&r] {
                    return r.seq.runner()->current_step() == otc_sequence::step_serial &&
                           r.dialogs_opened == 1;
                });
                break;
            case wait_kind::module_poll:
                reached = r.wait([&r] {
                    return r.count(cmd::module_state) == 1 && r.last_answered && r.clock.armed_count() == 1;
                });
                break;
            case wait_kind::seal_poll:
                reached = r.wait([&r] { return r.count(cmd::inspection::archive_info) >= 3; });
                break;
            case wait_kind::watch_poll:
                reached = r.wait([&r] {
                    return r.count(cmd::inspection::telesignal_1) == 1 && r.last_answered &&
                           r.clock.armed_count() == 1;
                });
                break;
        }
        QVERIFY(reached);
        QVERIFY(r.seq.is_running());
        const int sent = r.sent.size();
        const QStringList shown = r.plain_lines();
        const int checks = r.requests("/devices/check_action").size();
        const int actions = r.requests("/devices/make_action").size();
        if (stop == stop_by::cancel) {
            r.seq.cancel();
        } else {
            r.seq.port_lost(QStringLiteral("/dev/ttyUSB0"));
        }
        // Every wait of the run has ended at once.
        QCOMPARE(r.clock.armed_count(), 0);
        QVERIFY(!r.seq.is_running());
        // Whatever was due, however long after.
        r.clock.advance(3600 * 1000);
        r.http.release();
        QTest::qWait(200);
        r.clock.advance(3600 * 1000);
        QTest::qWait(50);
        QCOMPARE(r.sent.size(), sent);
        QCOMPARE(r.plain_lines(), line.isEmpty() ? shown : shown + QStringList{line});
        QVERIFY(r.logged());
        QCOMPARE(r.requests("/devices/check_action").size(), checks);
        QCOMPARE(r.requests("/devices/make_action").size(), actions);
        if (!line.isEmpty()) {
            QCOMPARE(r.server_logs().last(), line);
            QCOMPARE(r.server_logs().count(line), 1);
        }
        // The next connection runs from the start.
        r.run();
        QVERIFY(r.wait([&r, sent] { return r.sent.size() > sent; }));
        QCOMPARE(r.sent.at(sent).hex, QByteArray(cmd::identity));
    }

    // A server exchange of the run that gets no answer ends the station after that one time-out: the
    // run ends with its line, which waits in the halted outbox (the server is not there for it), and
    // the station is told once. Not "no information" or a plain failed record.
    void silent_server_ends_the_station_at_once_data() {
        QTest::addColumn<QByteArray>("path");  // the request that gets no answer
        QTest::addColumn<bool>("preset");
        QTest::addColumn<QString>("last");
        QTest::newRow("inspection check")
            << QByteArray("/devices/check_action") << false << "Ошибка обмена с сервером";
        QTest::newRow("preset record")
            << QByteArray("/devices/make_action") << true << "Ошибка записи на сервер";
        QTest::newRow("pass record") << QByteArray("/devices/make_action") << false
                                     << "Ошибка записи на сервер";
    }
    void silent_server_ends_the_station_at_once() {
        QFETCH(QByteArray, path);
        QFETCH(bool, preset);
        QFETCH(QString, last);
        otc_rig r;
        r.server_timeout_ms = 300;
        QVERIFY(r.start(meter_json("0x12")));
        if (preset) {
            r.seq.set_preset(
                QStringLiteral("a"),
                {QVariantMap{{"rem", "Тариф 1"}, {"req_hex", "EF2101"}, {"resp_hex", "EF2101"}}});
        }
        const QByteArray body = path == "/devices/check_action"
                                    ? QStringLiteral(R"({"%1": true})").arg(r.modem()).toUtf8()
                                    : QByteArray("{}");
        r.answer(path, body, 20000);
        r.serial = r.modem();
        QSignalSpy refused(&r.seq, &otc_sequence::signal_server_refused);
        QSignalSpy finished(&r.seq, &otc_sequence::signal_finished);
        r.run();
        QVERIFY(finished.wait(10000));
        QVERIFY2(r.plain_lines().last() == last, qPrintable(r.plain_lines().join('\n')));
        QVERIFY(!r.plain_lines().contains(QStringLiteral("ОТК пройдено")));
        QVERIFY(!r.plain_lines().contains(QStringLiteral("Нет информации по модему")));
        QCOMPARE(refused.size(), 1);
        QVERIFY(r.seq.outbox()->is_halted());
        // The last line never went out after the silent exchange; it is kept.
        QTest::qWait(100);
        QVERIFY(!r.server_logs().contains(last));
        QVERIFY(r.seq.outbox()->pending() >= 1);
        QCOMPARE(r.requests(path).size(), 1);
        r.http.release();
    }

    // An operation on demand (here the tariffs button without a preset) ends the inspection where it
    // waits, with the cancel line before its own.
    void an_operation_on_demand_cuts_the_run_short_with_its_line() {
        otc_rig r;
        QVERIFY(r.start(meter_json("0x13")));
        r.run();
        QVERIFY(r.wait([&r] {
            return r.last_command() == cmd::mode_wanted && r.last_answered && r.clock.armed_count() == 1;
        }));
        const QStringList shown = r.plain_lines();
        r.seq.apply_preset_on_demand();
        QVERIFY(!r.seq.is_running());
        r.clock.advance(20000);
        QTest::qWait(50);
        const QStringList after{QString::fromUtf8(kCancelled),
                                QStringLiteral("Параметры настроек неактивны.")};
        QCOMPARE(r.plain_lines(), shown + after);
        QVERIFY(!r.commands().contains(QByteArray(cmd::relay_read)));
    }

    // The port goes while no run is on: the view names it all the same; the server, which keeps logs of
    // meters, gets nothing.
    void lost_port_without_a_run_is_named() {
        otc_rig r;
        QVERIFY(r.start(meter_json("0x13")));
        const int copies = r.server_logs().size();
        r.seq.port_lost(QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(r.plain_lines(), QStringList{QStringLiteral("Потеряна связь с портом /dev/ttyUSB0")});
        QVERIFY(r.logged());
        QCOMPARE(r.server_logs().size(), copies);
        QVERIFY(!r.seq.is_running());
    }

    // A new connection ends the run before it as a cancel does, without its line.
    void a_new_connection_ends_the_run_before() {
        otc_rig r;
        QVERIFY(r.start(meter_json("0x13")));
        r.run();
        QVERIFY(r.wait([&r] {
            return r.last_command() == cmd::mode_wanted && r.last_answered && r.clock.armed_count() == 1;
        }));
        const int sent = r.sent.size();
        const int shown = r.lines.size();
        r.run();
        QVERIFY(r.wait([&r, sent] { return r.sent.size() > sent; }));
        QCOMPARE(r.sent.at(sent).hex, QByteArray(cmd::identity));
        QVERIFY(r.wait([&r] { return r.last_answered; }));
        // The settling of the run before never ends.
        r.clock.advance(20000);
        QTest::qWait(50);
        QVERIFY(!r.commands().mid(sent).contains(QByteArray(cmd::relay_read)));
        QVERIFY(!r.plain_lines().mid(shown).contains(QString::fromUtf8(kCancelled)));
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QCoreApplication app(argc, argv);
    tst_otc_sequence t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_otc_sequence.moc"
