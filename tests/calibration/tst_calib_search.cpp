/*
 * Presses the connect button against scripted meters and checks what the search leaves behind: the
 * commands a meter received, the lines in the log view, the lines on the server and the current
 * step. Each test builds its own calib_station, starts it with two meters described in JSON, and
 * clicks. Where step 2 should be requested, wait_for_start must run before commands_of, because it
 * trims the recorded exchanges to the search's share and so makes exact command lists comparable.
 * Where the search is refused or stays unfinished, the tests poll the step, the log or the meter
 * objects instead.
 */
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "calib_station.h"

using namespace station_test;

namespace {

// The macro has to expand to a string literal, since it is joined to the file name by literal
// concatenation.
const QString kSeed = QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json");

// Settings a meter already holds when the preparation finds nothing to write (software 5.07 and later).
const char kPrepared[] = R"("settings": {"ED4060030A04": "1107", "EF17": "018150C3E803", "EF12": "FD04"})";

// A meter on port 2 that never answers, so that a single meter can be tried on port 1.
const char kSilentPort2[] =
    R"({"name": "silent", "hardware": "0x13", "modem": 9999999, "faults": ["no_answer"]})";

// Reads the identity the meter object holds at the moment of the call, so call it after
// identification and before a stop, which resets the modem to 0.
QString found_line(device_calib* dev) {
    // The two-string arg fills %1 and %2 in one pass, so a percent sign in one version cannot be
    // taken as the place of the other.
    return QStringLiteral("Счетчик найден HW:%1 SW:%2 ID:%3")
        .arg(dev->id().hw_version, dev->id().sw_version)
        .arg(dev->id().modem);
}

// Cuts the leading modem number, so "0 Поиск устройств начат" becomes "Поиск устройств начат". A
// line without a space stays whole, because indexOf gives -1 and mid then starts at 0.
QStringList texts_of(const QStringList& view_lines) {
    QStringList out;
    for (const QString& l : view_lines) {
        out << l.mid(l.indexOf(QLatin1Char(' ')) + 1);
    }
    return out;
}

// The search ends when it requests the start, which then goes on with the meters. What the search did
// is what had happened by that request: the exchanges after it are dropped, and the number of log lines
// shown by then is returned (-1 when the start was not requested in time).
int wait_for_start(calib_station& st) {
    // Context object of the connection below: when it goes out of scope the connection ends, so
    // the lambda cannot run later with references to dead locals.
    QObject guard;
    int lines = -1;
    int exchanges = 0;
    // The direct connection runs the lambda inside the signal's emission, so the counts are taken
    // before control returns to the event loop. A queued one could count lines and exchanges of
    // the start as well.
    QObject::connect(
        st.seq->runner(), &step_runner::signal_step_finished, &guard,
        [&](int, step_outcome outcome, int next) {
            // The test on lines keeps the first request only; a later one would overwrite the
            // counts with larger numbers.
            if (outcome == step_outcome::done && next == 2 && lines < 0) {
                lines = st.view_lines().size();
                exchanges = st.exchanges.size();
            }
        },
        Qt::DirectConnection);
    if (!wait_until([&lines] { return lines >= 0; }, 30000)) {
        return -1;
    }
    // Reached only on success; after a timeout the exchanges stay complete. The log view is not
    // trimmed, so callers cut its lines with the returned number.
    st.exchanges = st.exchanges.mid(0, exchanges);
    return lines;
}

}  // namespace

// The search step end to end: the main window signed in to the stand-in, two virtual meters on ptys,
// the connect button pressed; identification, reference choice, the server's permission, the reboot
// of revision 0x3_ meters and the preparation that writes only what differs.
class tst_calib_search : public QObject {
    Q_OBJECT

private slots:
    void pair_found_and_prepared() {
        calib_station st;
        QVERIFY(st.start(R"([{"name": "etalon", "reference": true, "hardware": "0x10", "modem": 1000001,
                              "software": "6.07"},
                             {"name": "muc", "hardware": "0x13", "revision": "0x40", "modem": 1000002,
                              "software": "5.06", "relay": "open",
                              "settings": {"ED4060030A04": "1107", "EF17": "018150C3E803", "EF12": "FD04"}}])",
                         kSeed));
        st.link->click_pushButton();
        const int lines_at_start = wait_for_start(st);
        QVERIFY(lines_at_start >= 0);

        device_calib* etalon = st.calib->device_1();
        device_calib* muc = st.calib->device_2();
        QCOMPARE(st.seq->get_etalon(), etalon);
        QCOMPARE(st.seq->get_other(), muc);
        QCOMPARE(etalon->id().modem, 1000001u);
        QCOMPARE(muc->id().modem, 1000002u);
        QCOMPARE(etalon->id().hw_code, 0x10);
        QCOMPARE(muc->id().hw_code, 0x13);
        QCOMPARE(muc->id().hw_rev, 0x40);
        QVERIFY(etalon->is_ready && muc->is_ready);
        QVERIFY(!muc->is_reference);

        // Each setting is written only where the meter's own differs; 5.06 wants the old display value.
        QCOMPARE(st.commands_of("etalon"),
                 (QByteArrayList{"ED4060030A04", "ED4060030A041107", "ED4060030A03", "EF17",
                                 "EF17018150C3E803", "EF12", "EF12FD04", "EF09"}));
        // The mode and EF17 already match and are only read. The relay is open, so 1101 is written
        // after its read, and EF12 holds FD04 where software 5.06 wants 1400, so it is written
        // too.
        QCOMPARE(st.commands_of("muc"), (QByteArrayList{"ED4060030A04", "ED4060030A03", "ED4060030A031101",
                                                        "EF17", "EF12", "EF121400", "EF09"}));
        // The record is the reply to EF09, the last command in both lists above.
        QVERIFY(!st.seq->calib_record(muc).isEmpty());
        QVERIFY(st.seq->calib_record(muc).startsWith("EF09"));

        const QStringList texts = texts_of(st.view_lines()).mid(0, lines_at_start);
        QCOMPARE(texts.first(), QStringLiteral("Поиск устройств начат"));
        // Counted rather than looked up by position, because either meter may be identified first.
        QCOMPARE(texts.count(found_line(etalon)), 1);
        QCOMPARE(texts.count(found_line(muc)), 1);
        QCOMPARE(texts.size(), 3);
        QVERIFY(st.log->toHtml().contains(QStringLiteral("#ff0000")));
        QVERIFY(st.log_matches_server());
        QVERIFY(st.button->isChecked());
        QVERIFY(st.watcher.boxes.isEmpty());
    }

    // The outcome hangs on how the seed file lists these modems, so changes to the seed and to
    // these rows belong together.
    void permission_data() {
        QTest::addColumn<uint>("modem");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("allowed for calibration") << 1000002u << true;
        QTest::newRow("allowed for inspection only") << 1000003u << false;
        QTest::newRow("unknown to the server") << 1000009u << false;
    }
    void permission() {
        QFETCH(uint, modem);
        QFETCH(bool, allowed);
        calib_station st;
        // Hardware 0x36 is calibrated without a reference meter, so one meter is enough for step 2.
        QVERIFY(st.start(
            QStringLiteral(R"([{"name": "muc", "hardware": "0x36", "modem": %1, "software": "6.07", %2},
                                            %3])")
                .arg(modem)
                .arg(QLatin1String(kPrepared), QLatin1String(kSilentPort2))
                .toUtf8(),
            kSeed));
        st.link->click_pushButton();
        const QString refused = QStringLiteral("Нет разрешения на калибровку модема, см %1").arg(modem);
        if (allowed) {
            QVERIFY(wait_for_start(st) >= 0);
            // The meter already holds the wanted settings, so the list has reads only and no
            // write.
            QCOMPARE(st.commands_of("muc"),
                     (QByteArrayList{"ED4060030A04", "ED4060030A03", "EF17", "EF12", "EF09"}));
            QVERIFY(st.calib->device_1()->is_ready);
            QVERIFY(!st.seq->get_etalon());
            QVERIFY(!st.log->toPlainText().contains(QStringLiteral("Нет разрешения")));
            QVERIFY(st.button->isChecked());
        } else {
            // The stop line is the last of the four expected, so waiting for it means the count
            // and the positions below are settled.
            STATION_TRY_VERIFY(st.log->toPlainText().contains(QStringLiteral("Стоп")), 30000);
            QCOMPARE(st.calib->current_step(), 0);
            const QStringList lines = st.view_lines();
            QCOMPARE(lines.size(), 4);
            // The view puts the modem in front of the text, so the number shows twice: "1000003
            // Нет разрешения на калибровку модема, см 1000003".
            QCOMPARE(lines[2], QStringLiteral("%1 %2").arg(modem).arg(refused));
            QCOMPARE(lines[3], QStringLiteral("0 _____!!!_____ Стоп _____!!!_____"));
            // The link target is lost in plain text, so it is looked for in the HTML of the log.
            const QString href =
                QStringLiteral("href=\"%1/device?modem_id=%2\"").arg(st.server->base_url()).arg(modem);
            QVERIFY2(st.log->toHtml().contains(href), qPrintable(st.log->toHtml()));
            // Nothing is prepared, and the stop has closed the ports.
            QVERIFY(st.commands_of("muc").isEmpty());
            // The button may still be down when the stop line appears, so it gets a wait of its
            // own.
            STATION_TRY_VERIFY(!st.button->isChecked(), 5000);
            QCOMPARE(st.calib->device_1()->id().modem, 0u);
        }
        QVERIFY(st.log_matches_server());
        QVERIFY(st.watcher.boxes.isEmpty());
    }

    void display_setting_by_software_data() {
        QTest::addColumn<QString>("software");
        QTest::addColumn<QByteArray>("display");
        QTest::newRow("5.06: old register value") << "5.06" << QByteArray("EF121400");
        QTest::newRow("5.07: new register value") << "5.07" << QByteArray("EF12FD04");
    }
    // EF12 is left out of the meter's settings, and both rows expect a write, so the value written
    // shows which side of the 5.06/5.07 border was taken.
    void display_setting_by_software() {
        QFETCH(QString, software);
        QFETCH(QByteArray, display);
        calib_station st;
        QVERIFY(st.start(
            QStringLiteral(R"([{"name": "muc", "hardware": "0x36", "modem": 1000002, "software": "%1",
                                             "settings": {"ED4060030A04": "1107", "EF17": "018150C3E803"}}, %2])")
                .arg(software, QLatin1String(kSilentPort2))
                .toUtf8(),
            kSeed));
        st.link->click_pushButton();
        QVERIFY(wait_for_start(st) >= 0);
        QCOMPARE(st.commands_of("muc"),
                 (QByteArrayList{"ED4060030A04", "ED4060030A03", "EF17", "EF12", display, "EF09"}));
    }

    void reboot_of_revision_3x_data() {
        QTest::addColumn<QVariant>("setting");   // "meter_reboot_hex"; invalid: absent
        QTest::addColumn<QString>("meter_key");  // the meter's own; empty: its default
        QTest::addColumn<QByteArray>("reboot");
        QTest::newRow("default confirmation") << QVariant() << "" << QByteArray("EF825AA5");
        QTest::newRow("confirmation from the settings")
            << QVariant(QStringLiteral("12ab")) << "12AB" << QByteArray("EF8212AB");
        // G is no hex digit, so the whole setting is dropped and the command is EF82 followed by
        // the default 5AA5.
        QTest::newRow("malformed setting: default")
            << QVariant(QStringLiteral("12G4")) << "" << QByteArray("EF825AA5");
    }
    void reboot_of_revision_3x() {
        QFETCH(QVariant, setting);
        QFETCH(QString, meter_key);
        QFETCH(QByteArray, reboot);
        calib_station st;
        // The fragment carries its own trailing comma, so an empty key leaves the JSON valid and
        // the virtual meter on its default confirmation.
        const QString key =
            meter_key.isEmpty() ? QString() : QStringLiteral(R"("reboot_hex": "%1", )").arg(meter_key);
        QVERIFY(st.start(
            QStringLiteral(R"([{"name": "muc", "hardware": "0x36", "revision": "0x31", "modem": 1000005,
                                             "software": "6.07", "restart_ms": 1500, %1%2}, %3])")
                .arg(key, QLatin1String(kPrepared), QLatin1String(kSilentPort2))
                .toUtf8(),
            kSeed, QVariantMap{{QStringLiteral("meter_reboot_hex"), setting}}));
        st.link->click_pushButton();
        QVERIFY(wait_for_start(st) >= 0);

        const QStringList lines = st.view_lines();
        QVERIFY(lines.contains(QStringLiteral("1000005 Удаление данных на сервере")));
        QVERIFY(lines.contains(QStringLiteral("1000005 Перезагрузка счетчика")));
        // The two contains checks above are needed: a missing first line would give index -1 and
        // pass this comparison.
        QVERIFY(lines.indexOf(QStringLiteral("1000005 Удаление данных на сервере")) <
                lines.indexOf(QStringLiteral("1000005 Перезагрузка счетчика")));

        // The reboot has no reply; the reads that follow stay unanswered until the meter is back.
        QList<calib_station::exchange> muc;
        // Identity probes (EF06) are left out because their number depends on timing; the silent
        // meter's exchanges are dropped as well.
        for (const auto& e : st.exchanges) {
            if (e.meter == QLatin1String("muc") && e.command != "EF06") {
                muc << e;
            }
        }
        // Guards the fixed indexes below: the reboot, at least one unanswered read and one
        // answered read.
        QVERIFY(muc.size() >= 3);
        QCOMPARE(muc[0].command, reboot);
        QVERIFY(muc[0].reply.isEmpty());
        QCOMPARE(muc[1].command, QByteArray("ED4060030A04"));
        QVERIFY(muc[1].reply.isEmpty());
        int i = 1;
        // The number of unanswered reads depends on how long the restart takes. With the reboot at
        // 0 and silent reads at 1 to 3, i stops at 4, the first answered read.
        while (i < muc.size() && muc[i].command == "ED4060030A04" && muc[i].reply.isEmpty()) {
            ++i;
        }
        QByteArrayList rest;
        for (; i < muc.size(); ++i) {
            rest << muc[i].command;
        }
        // The list starts with the repeated read that finally got its reply, then goes on as for a
        // meter that was never rebooted.
        QCOMPARE(rest, (QByteArrayList{"ED4060030A04", "ED4060030A03", "EF17", "EF12", "EF09"}));
        QVERIFY(st.log_matches_server());
    }

    // Lines an earlier run could not deliver wait in the outbox file; the start-up loads them and they
    // reach the server before the lines of the new search.
    void kept_lines_go_out_first() {
        calib_station st;
        {
            // The inner scope closes the file, and so flushes it, before start reads it.
            QFile kept(outbox_file::path());
            QVERIFY(kept.open(QIODevice::WriteOnly));
            kept.write(R"({"lines": [{"modem_id": 0, "log": "из прошлого запуска 1"},
                                     {"modem_id": 0, "log": "из прошлого запуска 2"}]})");
        }
        QVERIFY(st.start(R"([{"name": "a", "hardware": "0x13", "modem": 501, "faults": ["no_answer"]},
                             {"name": "b", "hardware": "0x13", "modem": 502, "faults": ["no_answer"]}])",
                         kSeed));
        st.link->click_pushButton();
        // The click only schedules the step. Waiting for step 1 first puts the new search's line
        // in the outbox before it is checked for being empty.
        STATION_TRY_COMPARE(st.calib->current_step(), 1, 5000);
        STATION_TRY_COMPARE(st.outbox->pending(), 0, 15000);
        QCOMPARE(st.server_lines(), (QStringList{"0 из прошлого запуска 1", "0 из прошлого запуска 2",
                                                 "0 Поиск устройств начат"}));
        // A pending count of 0 says nothing about the file on disk, so the file work is waited for
        // before the file is looked for.
        st.outbox->wait_for_file();
        QVERIFY(!QFile::exists(outbox_file::path()));
    }

    void two_reference_meters_never_reach_step_2() {
        calib_station st;
        QVERIFY(st.start(R"([{"name": "a", "reference": true, "hardware": "0x10", "modem": 1000001},
                             {"name": "b", "reference": true, "hardware": "0x10", "modem": 1000004}])",
                         kSeed));
        st.link->click_pushButton();
        STATION_TRY_VERIFY(st.calib->device_1()->is_ready && st.calib->device_2()->is_ready, 30000);
        // Leaves time for a wrongly requested step 2 to show; without the pause the next check
        // could pass too early.
        pass_ms(300);
        QCOMPARE(st.calib->current_step(), 1);
        QVERIFY(st.calib->device_1()->is_reference && st.calib->device_2()->is_reference);
        // With two reference meters get_other returns null, so no meter is left to calibrate.
        QVERIFY(!st.seq->get_other());
        const QStringList texts = texts_of(st.view_lines());
        QCOMPARE(texts.count(found_line(st.calib->device_1())), 1);
        QCOMPARE(texts.count(found_line(st.calib->device_2())), 1);
        QVERIFY(st.log_matches_server());
    }
};

// Written out by hand so that the time zone is set, and reread by tzset, before the application
// object exists. The exit code is the result of qExec, which is nonzero when a test fails.
int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_calib_search t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_calib_search.moc"
