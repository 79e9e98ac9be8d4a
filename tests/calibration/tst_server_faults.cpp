#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "calib_after_metrology.h"
#include "drive_task.h"
#include "fault_front.h"
#include "server/server_sign_in.h"
#include "server/web_nam.h"
#include "table_share.h"

using namespace station_test;

namespace {

using fault = fault_front::fault;

// Short enough for a table, long enough that a slow machine never mistakes a healthy exchange for a
// dead one: the idle time-out never ends a dripping reply (a byte comes well within it), the deadline
// does.
constexpr int kIdleMs = 5000;
constexpr int kDeadlineMs = 2500;
constexpr int kDripMs = 300;
const QString kDeadlineText = QStringLiteral("2,5");

const QString kExchangeFailed = QStringLiteral("Ошибка обмена с сервером");
const QString kCalibrated = QStringLiteral(
    "_____!!!_____ <b><font color='green' size=20>Калибровка завершена</font></b> _____!!!_____");

// The front before the stand-in, serving with the stand-in's own certificate, so the station's
// ca_file stays the stand-in's.
std::unique_ptr<fault_front> front_of(const standin_server& server) {
    const QDir data = QFileInfo(server.ca_path()).dir();
    auto front = std::make_unique<fault_front>(data.filePath(QStringLiteral("server.pem")),
                                               data.filePath(QStringLiteral("server.key")), server.port());
    front->set_drip_ms(kDripMs);
    return front;
}

QVariantMap short_server_settings(const fault_front& front) {
    return {{QStringLiteral("server_url"), front.base_url()},
            {QStringLiteral("server_timeout_ms"), kIdleMs},
            {QStringLiteral("server_deadline_ms"), kDeadlineMs}};
}

QString host_of(const fault_front& front) {
    return QStringLiteral("127.0.0.1:%1").arg(front.port());
}

// The reason a failed exchange names, with %host for the server.
QString reason_for(fault f) {
    switch (f) {
        case fault::cut_valid:
        case fault::cut_broken:
            return QStringLiteral("Ответ сервера %host оборван");
        case fault::drip_body:
        case fault::drip_head:
            return QStringLiteral("Сервер %host не передал ответ целиком за ") + kDeadlineText +
                   QStringLiteral(" с");
        case fault::oversized:
        case fault::gzip_bomb:
            return QStringLiteral("Ответ сервера %host слишком велик");
        case fault::redirect:
            return QStringLiteral("Сервер %host ответил с кодом 302");
        case fault::none:
            break;
    }
    return QString();
}

// The faults every exchange meets, by name.
void add_fault_rows() {
    QTest::addColumn<int>("which");
    // The final-record binaries run their one row only.
    if (TARVEL_QUIT_ROW >= 0) {
        return;
    }
    const QList<QPair<const char*, fault>> rows{{"cut with valid partial data", fault::cut_valid},
                                                {"cut with broken data", fault::cut_broken},
                                                {"dripped body", fault::drip_body},
                                                {"dripped headers", fault::drip_head},
                                                {"oversized", fault::oversized},
                                                {"gzip bomb", fault::gzip_bomb},
                                                {"redirect", fault::redirect}};
    // The rows that wait out a deadline are shared among the binaries that ctest runs side by side.
    table_share share;
    for (const auto& [name, f] : rows) {
        if (share.take()) {
            QTest::newRow(name) << int(f);
        }
    }
}

// A calibration station signed in through the front; the tests set a fault once it has started.
struct faulted_station {
    metrology_done a;
    std::unique_ptr<fault_front> front;

    bool start(const QByteArray& muc_keys = R"("hardware": "0x13", "revision": "0x40", "software": "6.07")") {
        a.st.edit_settings = [this](QVariantMap& s) {
            front = front_of(*a.st.server);
            for (auto [key, value] : short_server_settings(*front).toStdMap()) {
                s.insert(key, value);
            }
        };
        return a.st.start(pair_with(muc_keys), QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json"), {},
                          short_test_params()) &&
               front && front->is_running();
    }
    QString reason(fault f) const { return reason_for(f).replace(QStringLiteral("%host"), host_of(*front)); }
};

}  // namespace

// What the station does when a production-server reply is cut, drips, grows past every limit or
// redirects: at the sign-in, the permission check, the final record and a log line. A reply that did not
// arrive whole is no answer, however good its first bytes look; every exchange ends by its deadline;
// the operator is told which of these it was.
class tst_server_faults : public QObject {
    Q_OBJECT

private slots:
    // The sign-in panel stays open with the reason; a cut reply with a good status, cookie and caption
    // must not sign in.
    void sign_in_data() { add_fault_rows(); }
    void sign_in() {
        if (TARVEL_QUIT_ROW >= 0) {
            QSKIP("the final-record binaries run their row only");
        }
        QFETCH(int, which);
        const auto f = static_cast<fault>(which);
        QTemporaryDir dir;
        const auto server = start_standin(dir.filePath(QStringLiteral("standin")),
                                          QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json"));
        QVERIFY(server);
        const auto front = front_of(*server);
        QVERIFY(front->is_running());
        front->set_fault("/auth", f);
        web_nam client;
        QVariantMap settings = short_server_settings(*front);
        settings.insert(QStringLiteral("ca_file"), server->ca_path());
        QString error;
        QVERIFY2(client.configure(settings, &error), qPrintable(error));
        server_sign_in panel(&client);
        QSignalSpy refused(&panel, &server_sign_in::signal_refused);
        QSignalSpy signed_in(&panel, &server_sign_in::signal_signed_in);
        QElapsedTimer took;
        took.start();
        const bool ok = drive_to_end(panel.attempt(QStringLiteral("cal"), QStringLiteral("pw-test")), 20000);
        QVERIFY(!ok);
        QCOMPARE(front->faulted("/auth"), 1);
        QCOMPARE(signed_in.count(), 0);
        QVERIFY(!panel.is_signed_in());
        QCOMPARE(refused.count(), 1);
        QString expected = reason_for(f).replace(QStringLiteral("%host"), host_of(*front));
        if (f == fault::redirect) {
            expected = QStringLiteral("Сервер %1 отказал во входе: код ответа 302").arg(host_of(*front));
        } else if (f == fault::cut_valid || f == fault::cut_broken) {
            expected = QStringLiteral("Ответ сервера %1 на вход оборван").arg(host_of(*front));
        }
        QCOMPARE(refused.at(0).at(0).toString(), expected);
        // The deadline, not the operator, ends a dripping reply.
        QVERIFY2(took.elapsed() < kIdleMs, qPrintable(QString::number(took.elapsed())));
    }

    // No answer to the permission check is no verdict: the station says why and stops, and no
    // calibration begins.
    void permission_check_data() { add_fault_rows(); }
    void permission_check() {
        if (TARVEL_QUIT_ROW >= 0) {
            QSKIP("the final-record binaries run their row only");
        }
        QFETCH(int, which);
        const auto f = static_cast<fault>(which);
        faulted_station s;
        QVERIFY(s.start());
        s.front->set_fault("/devices/check_action", f);
        calib_station& st = s.a.st;
        st.hold_at(2);
        st.link->click_pushButton();
        const QString failed = QStringLiteral("1000002 ") + kExchangeFailed;
        QVERIFY2(
            wait_until([&] { return st.view_lines().contains(failed) || st.requested_steps.contains(2); },
                       30000),
            qPrintable(st.view_lines().join(QLatin1Char('\n'))));
        QCOMPARE(s.front->faulted("/devices/check_action"), 1);
        QVERIFY(!st.requested_steps.contains(2));
        const QStringList view = st.view_lines();
        const int at = view.indexOf(failed);
        QVERIFY2(at > 0, qPrintable(view.join(QLatin1Char('\n'))));
        QCOMPARE(view.at(at - 1), QStringLiteral("1000002 ") + s.reason(f));
        QVERIFY(!view.join(QLatin1Char('\n')).contains(QStringLiteral("Калибровка начата")));
        QVERIFY(st.log_matches_server());
    }

    // A log line whose reply did not arrive whole was not taken: it is sent again, and reaches the
    // server once; the run does not wait for it.
    void log_line_data() { add_fault_rows(); }
    void log_line() {
        if (TARVEL_QUIT_ROW >= 0) {
            QSKIP("the final-record binaries run their row only");
        }
        QFETCH(int, which);
        const auto f = static_cast<fault>(which);
        faulted_station s;
        QVERIFY(s.start());
        // The first line of the run meets the fault before the server behind has taken it.
        s.front->set_fault("/api/add_calib_log", f, 1, false);
        calib_station& st = s.a.st;
        st.outbox->set_retry_delays(100, 400);
        st.hold_at(2);
        st.link->click_pushButton();
        QVERIFY2(wait_until([&] { return st.requested_steps.contains(2); }, 30000),
                 qPrintable(st.view_lines().join(QLatin1Char('\n'))));
        QVERIFY(wait_until([&] { return s.front->faulted("/api/add_calib_log") == 1; }, 10000));
        QVERIFY(st.log_matches_server());
    }

    // The server request before a reboot is not waited for (its answer is not used): the reboot goes
    // out while the reply still drips, and the preparation goes on.
    void reboot_does_not_wait_for_the_server() {
        if (TARVEL_QUIT_ROW >= 0 || !table_share::first()) {
            QSKIP("the final-record binaries run their row only");
        }
        faulted_station s;
        QVERIFY(s.start(R"("hardware": "0x13", "revision": "0x30", "software": "6.07")"));
        s.front->set_fault("/api/device", fault::drip_body, 1);
        calib_station& st = s.a.st;
        web_nam* client = st.window->findChild<web_nam*>();
        QVERIFY(client);
        int posts_at_reboot = -1;
        QObject::connect(st.bench.get(), &meter_bench::signal_exchange,
                         [&](const QString&, const QByteArray& command, const QByteArray&) {
                             if (command.startsWith("\xEF\x82") && posts_at_reboot < 0) {
                                 posts_at_reboot = client->pending_posts();
                             }
                         });
        st.hold_at(2);
        st.link->click_pushButton();
        QVERIFY2(wait_until([&] { return st.requested_steps.contains(2); }, 30000),
                 qPrintable(st.view_lines().join(QLatin1Char('\n'))));
        QCOMPARE(s.front->faulted("/api/device"), 1);
        QCOMPARE(posts_at_reboot, 1);
        const QStringList view = st.view_lines();
        QVERIFY(view.indexOf(QStringLiteral("1000002 Удаление данных на сервере")) <
                view.indexOf(QStringLiteral("1000002 Перезагрузка счетчика")));
    }

    // The final record not answered whole: the station says why, and ends through the quit path with
    // the message; the meter is not called calibrated.
    void final_record_data() {
        QTest::addColumn<int>("which");
        const QList<QPair<const char*, fault>> rows{{"cut with valid partial data", fault::cut_valid},
                                                    {"cut with broken data", fault::cut_broken},
                                                    {"dripped body", fault::drip_body},
                                                    {"dripped headers", fault::drip_head},
                                                    {"oversized", fault::oversized},
                                                    {"gzip bomb", fault::gzip_bomb},
                                                    {"redirect", fault::redirect}};
        // The quit ends the event loop for good: each binary runs one row.
        if (TARVEL_QUIT_ROW >= 0 && TARVEL_QUIT_ROW < rows.size()) {
            QTest::newRow(rows[TARVEL_QUIT_ROW].first) << int(rows[TARVEL_QUIT_ROW].second);
        }
    }
    void final_record() {
        if (TARVEL_QUIT_ROW < 0) {
            QSKIP("run by the final-record binaries, one row each");
        }
        QFETCH(int, which);
        const auto f = static_cast<fault>(which);
        faulted_station s;
        QVERIFY(s.start());
        calib_station& st = s.a.st;
        st.hold_at(2);
        st.link->click_pushButton();
        QVERIFY(wait_until([&] { return st.requested_steps.contains(2); }, 30000));
        s.a.muc = st.seq->get_other();
        QVERIFY(s.a.muc);
        s.front->set_fault("/devices/make_action", f);
        s.a.enter(7);
        QVERIFY2(run_event_loop(60000), "the quit path did not end the event loop");
        QCOMPARE(s.front->faulted("/devices/make_action"), 1);
        QCOMPARE(st.watcher.boxes.size(), 1);
        QCOMPARE(st.watcher.boxes[0].title, QStringLiteral("Ошибка"));
        QCOMPARE(st.watcher.boxes[0].text, kExchangeFailed);
        const QStringList shown = s.a.muc_view_since();
        QVERIFY2(shown.contains(s.reason(f)), qPrintable(shown.join(QLatin1Char('\n'))));
        QVERIFY(!shown.contains(kCalibrated));
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_server_faults t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_server_faults.moc"
