#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/build_stamp.h"
#include "logging/trace.h"
#include "server/server_sign_in.h"
#include "server/web_nam.h"
#include "sim/server/standin_server.h"
#include "station/station_startup.h"
#include "trace_capture.h"

// Both enums travel through the data table as QVariant values, which needs them registered as
// metatypes for addColumn and QFETCH to compile.
Q_DECLARE_METATYPE(station_startup::outcome)
Q_DECLARE_METATYPE(station_startup::role)

namespace {

const QString kPassword = QStringLiteral("pw-test");

// The prefix selects the seed directory and is then cut off, its length being the 4 in mid(4):
// "app/roles.json" becomes TARVEL_APP_SEEDS "/roles.json", while "build_older.json" goes under
// TARVEL_STATION_SEEDS unchanged.
QString seed(const QString& name) {
    return name.startsWith(QLatin1String("app/")) ? QStringLiteral(TARVEL_APP_SEEDS "/") + name.mid(4)
                                                  : QStringLiteral(TARVEL_STATION_SEEDS "/") + name;
}

}  // namespace

// The start-up decisions against the production-server stand-in: the sign-in, the build against the
// server's minimum build, the permissions and the role, the reference list.
class tst_station_startup : public QObject {
    Q_OBJECT

private:
    // Declared before the server so that it is destroyed after it; the server's data directory
    // lies inside.
    QTemporaryDir dir_;
    std::unique_ptr<standin_server> server_;
    std::unique_ptr<trace_capture> traces_;

    // Returns the failure instead of asserting it, because QVERIFY leaves only the function it
    // stands in; callers wrap this call in their own QVERIFY so that the test itself stops.
    bool start_server(const QString& seed_path) {
        server_ = std::make_unique<standin_server>(nullptr);
        standin_server::config cfg;
        cfg.data_dir = dir_.filePath(QStringLiteral("standin"));
        cfg.seed_path = seed_path;
        QString error;
        if (!server_->start(cfg, &error)) {
            qWarning() << "stand-in did not start:" << error;
            return false;
        }
        return true;
    }

    // The server client's operations in the order asked, from its trace lines.
    QStringList asked() const {
        // Takes the last word before a closing " 0" on a debug line: "(Dbg) {x} get_settings 0"
        // gives "get_settings". Lines of another shape are skipped, so a change in the trace
        // format would show up here as missing operations.
        static const QRegularExpression op(QStringLiteral("\\(Dbg\\) .*\\} (\\S+) 0$"));
        QStringList out;
        for (const QString& line : traces_->lines()) {
            const auto m = op.match(line);
            if (m.hasMatch()) {
                out << m.captured(1);
            }
        }
        return out;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // asked() depends on debug lines being traced, so the level is set before any case runs.
        debug_level = 6;
        traces_ = std::make_unique<trace_capture>();
    }
    void cleanupTestCase() { traces_.reset(); }
    // Runs before every data row; without it asked() would also return the operations of earlier
    // rows.
    void init() { traces_->clear(); }
    // Runs even when a check has ended the test early. The client and the start-up are locals of
    // the test, so they are already gone when the server goes.
    void cleanup() { server_.reset(); }

    void decisions_data() {
        QTest::addColumn<QString>("seed_name");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("refused_first");  // a wrong password is tried first
        QTest::addColumn<station_startup::outcome>("result");
        QTest::addColumn<station_startup::role>("role");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QStringList>("operations");
        QTest::addColumn<int>("etalons");

        using o = station_startup::outcome;
        using r = station_startup::role;
        // Order matters, since the lists are compared element by element with what was asked.
        const QStringList all{"get_settings", "get_permissions", "get_etalons"};
        const QStringList no_list{"get_settings", "get_permissions"};
        QTest::newRow("workman: calibration, minimum build equal")
            << "app/roles.json"
            << "cal" << false << o::ready << r::calibration << ""
            << "Калибровщик Сидоров" << all << 1;
        QTest::newRow("minimum build below the stamp") << "build_older.json"
                                                       << "cal" << false << o::ready << r::calibration << ""
                                                       << "Калибровщик Сидоров" << all << 2;
        QTest::newRow("minimum build one second above")
            << "app/build_newer.json"
            << "cal" << false << o::build_too_old << r::none << "Версия ниже допустимой"
            << "Калибровщик Сидоров" << QStringList{"get_settings"} << 0;
        // A missing minimum build is treated like one that is too high: refused after
        // get_settings, with permissions never requested.
        QTest::newRow("no minimum build")
            << "app/build_absent.json"
            << "cal" << false << o::build_too_old << r::none << "Версия ниже допустимой"
            << "Калибровщик Сидоров" << QStringList{"get_settings"} << 0;
        QTest::newRow("otc: inspection, no reference list")
            << "app/roles.json"
            << "otc" << false << o::ready << r::inspection << ""
            << "Контролёр Петрова" << no_list << 0;
        // Inspection wins when a user holds both permissions, so get_etalons is not asked.
        QTest::newRow("workman and otc: inspection") << "app/roles.json"
                                                     << "both" << false << o::ready << r::inspection << ""
                                                     << "Мастер Орлов" << no_list << 0;
        QTest::newRow("no station permission")
            << "app/roles.json"
            << "none" << false << o::no_permission << r::none << "Нет прав доступа"
            << "Гость" << no_list << 0;
        QTest::newRow("permission names are exact")
            << "app/roles.json"
            << "cased" << false << o::no_permission << r::none << "Нет прав доступа"
            << "Регистр" << no_list << 0;
        // A refused sign-in decides nothing: the start-up waits for the next attempt.
        QTest::newRow("sign-in refused, then signed in") << "app/roles.json"
                                                         << "cal" << true << o::ready << r::calibration << ""
                                                         << "Калибровщик Сидоров" << all << 1;
    }
    void decisions() {
        QFETCH(QString, seed_name);
        QFETCH(QString, user);
        QFETCH(bool, refused_first);
        QFETCH(station_startup::outcome, result);
        QFETCH(station_startup::role, role);
        QFETCH(QString, fault);
        QFETCH(QString, caption);
        QFETCH(QStringList, operations);
        QFETCH(int, etalons);
        QVERIFY(start_server(seed(seed_name)));
        web_nam client;
        QString error;
        QVERIFY2(client.configure(QVariantMap{{QStringLiteral("server_url"), server_->base_url()},
                                              {QStringLiteral("ca_file"), server_->ca_path()}},
                                  &error),
                 qPrintable(error));

        station_startup startup(&client, build_stamp());
        // The spies are attached before start() so that no early signal is missed.
        QSignalSpy done(&startup, &station_startup::signal_done);
        QSignalSpy attempts(startup.sign_in(), &server_sign_in::signal_attempt_finished);
        startup.start();
        QVERIFY(!startup.is_done());
        QCOMPARE(startup.result().result, station_startup::outcome::running);

        if (refused_first) {
            startup.sign_in()->slot_attempt(user, QStringLiteral("wrong"));
            QVERIFY(attempts.wait(20000));
            QVERIFY(attempts.at(0).at(0).toInt() != 200);
            // Keeps the event loop running for a while, so that a wrongly sent request or decision
            // has time to appear before the checks below.
            QTest::qWait(100);
            QVERIFY(!startup.is_done());
            QCOMPARE(done.count(), 0);
            QVERIFY(asked().isEmpty());
        }
        startup.sign_in()->slot_attempt(user, kPassword);
        QVERIFY(done.wait(20000));
        QCOMPARE(done.count(), 1);
        QVERIFY(startup.is_done());

        const station_startup::decision& d = startup.result();
        QCOMPARE(d.result, result);
        QCOMPARE(d.station_role, role);
        QCOMPARE(d.fault, fault);
        QCOMPARE(d.caption, caption);
        // The same list holds for the row with a refused attempt, as that attempt must add no
        // operation.
        QCOMPARE(asked(), operations);
        QCOMPARE(d.etalons.size(), etalons);
        // An absent key would give an empty string, so this checks content as well as the count.
        if (etalons > 0) {
            QCOMPARE(d.etalons.value(QStringLiteral("1000001")).toString(), QStringLiteral("EF09"));
        }
        // A build that is too old ends the start-up before permissions are fetched, so only the
        // other outcomes must carry them, a refusal for lack of permission included.
        if (result != station_startup::outcome::build_too_old) {
            QVERIFY(!d.permissions.isEmpty());
        }
        // The presets come as JSON text inside the settings; text that is no object gives none.
        QCOMPARE(d.presets.contains(QStringLiteral("Однотарифный")),
                 seed_name == QLatin1String("app/roles.json") &&
                     result != station_startup::outcome::build_too_old);
    }

    // Stopped as the sign-in succeeds, the start-up asks the server nothing and decides nothing.
    void stop_abandons_the_start_up() {
        QVERIFY(start_server(seed(QStringLiteral("app/roles.json"))));
        web_nam client;
        QString error;
        QVERIFY(client.configure(QVariantMap{{QStringLiteral("server_url"), server_->base_url()},
                                             {QStringLiteral("ca_file"), server_->ca_path()}},
                                 &error));
        station_startup startup(&client, build_stamp());
        QSignalSpy done(&startup, &station_startup::signal_done);
        startup.start();
        // Qt calls directly connected slots in the order of connection, so any the start-up
        // connected to this signal earlier run before stop().
        connect(startup.sign_in(), &server_sign_in::signal_signed_in, &startup, &station_startup::stop);
        startup.sign_in()->slot_attempt(QStringLiteral("cal"), kPassword);
        QTRY_VERIFY_WITH_TIMEOUT(startup.sign_in()->is_signed_in(), 20000);
        // No signal is expected, so there is nothing to wait on; the pause lets a late request or
        // decision surface before its absence is checked.
        QTest::qWait(300);
        QCOMPARE(done.count(), 0);
        QVERIFY(!startup.is_done());
        QVERIFY(asked().isEmpty());
    }
};

// Gives the tests a core application, whose event loop the signals and waits need, without
// requiring a display.
QTEST_GUILESS_MAIN(tst_station_startup)
#include "tst_station_startup.moc"
