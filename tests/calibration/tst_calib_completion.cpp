#include <QDate>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <ctime>

#include "async/step_runner.h"
#include "calib_after_metrology.h"
#include "table_share.h"

using namespace station_test;

namespace {

const QString kStop = QStringLiteral("0 _____!!!_____ Стоп _____!!!_____");
const QString kDone = QStringLiteral("_____!!!_____ Калибровка завершена _____!!!_____");

int count_of(const QByteArrayList& list, const QByteArray& item) {
    return int(std::count(list.begin(), list.end(), item));
}

// The lines as the view shows them (runs of blanks as one), without the module type and state lines.
QStringList without_module_lines(const QStringList& lines) {
    QStringList out;
    for (const QString& l : lines) {
        if (!l.startsWith(QStringLiteral("Тип модуля:")) &&
            !l.startsWith(QStringLiteral("Состояние модуля:"))) {
            out << QString(l).replace(QRegularExpression(QStringLiteral(" +")), QStringLiteral(" "));
        }
    }
    return out;
}

}  // namespace

// The steps after the metrology against the virtual bench and the stand-in: relay test, radio check on
// the server, module test, final settings and the record of the calibration. Each run enters at step 7
// with a pair that the search has found and prepared.
class tst_calib_completion : public QObject {
    Q_OBJECT

private slots:
    // The meter answers the relay commands sent without a wait; with the pause after them shortened,
    // that answer comes before or during the next read of the relay state, and no later read takes it
    // for its own reply.
    void relay_answers_with_short_pauses_data() {
        QTest::addColumn<int>("relay_pause_ms");
        QTest::newRow("answer before the next read") << 200;
        QTest::newRow("answer during the next read") << 0;
    }
    void relay_answers_with_short_pauses() {
        QFETCH(int, relay_pause_ms);
        calib_params p = short_test_params();
        p.relay_pause_ms = relay_pause_ms;
        metrology_done a;
        QVERIFY(a.start(R"("hardware": "0x13", "revision": "0x40", "software": "6.07")", {}, p));
        a.enter();
        STATION_TRY_COMPARE(a.st.calib->current_step(), 0, 30000);
        QCOMPARE(a.muc_server_since(), (QStringList{"Тест реле", "Реле в норме", "Анализ данных на сервере",
                                                    "UL_RSSI=-60, DL_RSSI=-70", "Завершающие установки",
                                                    "Перевод в режим нормального усиления", kDone}));
        const QByteArrayList sent = a.sent_since();
        QCOMPARE(count_of(sent, "ED4060030A031102"), 1);
        QCOMPARE(count_of(sent, "ED4060030A031101"), 1);
    }

    void after_metrology_data() {
        QTest::addColumn<QByteArray>("muc");        // keys of the meter under calibration
        QTest::addColumn<QVariantMap>("settings");  // extra keys of the station settings file
        QTest::addColumn<QString>("module");        // "off", "configures", "silent", "no apn"
        QTest::addColumn<int>("serial");            // what the operator confirms (hardware 0x19 only)
        QTest::addColumn<QStringList>("lines");     // what the server got for the meter, in order
        QTest::addColumn<int>("ends_in");           // the step the sequence rests in
        QTest::addColumn<int>("off_commands");      // relay-open commands sent
        QTest::addColumn<QString>("shown_only");    // the reason of a stop shown in the view only

        const QByteArray single = R"("hardware": "0x13", "revision": "0x40", "software": "6.07")";
        const QStringList relay_ok{"Тест реле", "Реле в норме", "Анализ данных на сервере"};
        const QStringList finish{"Завершающие установки", "Перевод в режим нормального усиления", kDone};
        const QString levels = QStringLiteral("UL_RSSI=-60, DL_RSSI=-70");
        table_share rows;

        if (rows.take()) {
            QTest::newRow("all good, module off")
                << single << QVariantMap() << "off" << 0 << relay_ok + QStringList{levels} + finish << 0 << 1
                << QString();
        }
        if (rows.take()) {
            QTest::newRow("current with the relay open")
                << single + R"(, "faults": ["current_relay_open"])" << QVariantMap() << "off" << 0
                << QStringList{"Тест реле", "Наличие тока фазы A при отключенном реле"} << 0 << 1
                << QString();
        }
        if (rows.take()) {
            QTest::newRow("no current with the relay closed")
                << single + R"(, "faults": ["no_current"])" << QVariantMap() << "off" << 0
                << QStringList{"Тест реле", "Отсутствие тока фазы A при включенном реле"} << 0 << 1
                << QString();
        }
        if (rows.take()) {
            QTest::newRow("relay stuck closed: 21 open commands, the reason in the view only")
                << single + R"(, "faults": ["relay_stuck"])" << QVariantMap() << "off" << 0
                << QStringList{"Тест реле"} << 0 << 21 << QStringLiteral("Ошибка отключения реле");
        }
        if (rows.take()) {
            QTest::newRow("relay stuck open")
                << single + R"(, "relay": "open", "faults": ["relay_stuck"])" << QVariantMap() << "off" << 0
                << QStringList{"Тест реле"} << 0 << 0 << QStringLiteral("Ошибка включения реле");
        }
        if (rows.take()) {
            QTest::newRow("relay of a meter with bit 1 set is skipped")
                << QByteArray(R"("hardware": "0x36", "revision": "0x40", "software": "6.07")")
                << QVariantMap() << "off" << 0 << QStringList{"Тест реле", "Пропущен"} << 0 << 0 << QString();
        }
        if (rows.take()) {
            QTest::newRow("frequency offset at two of three stations")
                << single + R"(, "stations": [{"bs_id": 7, "f_offset": 2500}, {"bs_id": 7, "f_offset": -3000},
                                             {"bs_id": 7, "f_offset": 150}, {"bs_id": 8, "f_offset": 150}])"
                << QVariantMap() << "off" << 0
                << relay_ok + QStringList{"fail=7  freq_offset=2500", "fail=7  freq_offset=-3000",
                                          "Ошибка смещения частоты на станциях: 7, 7. Повторите через час"}
                << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("offset at one of two stations goes on")
                << single + R"(, "stations": [{"bs_id": 7, "f_offset": 2500}, {"bs_id": 7, "f_offset": 150}])"
                << QVariantMap() << "off" << 0
                << relay_ok + QStringList{"fail=7  freq_offset=2500", levels} + finish << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("no heartbeat in the last hour")
                << single + R"(, "stations": [{"bs_id": 7, "age_s": 3601}])" << QVariantMap() << "off" << 0
                << relay_ok + QStringList{"Не найдено сообщение за последний час. Повторите"} << 0 << 1
                << QString();
        }
        if (rows.take()) {
            QTest::newRow("low uplink level")
                << single + R"(, "stations": [{"aver_rssi": -70}])" << QVariantMap() << "off" << 0
                << relay_ok + QStringList{"UL_RSSI=-70, DL_RSSI=-70",
                                          "Низкий уровень UL_RSSI(менее -65). Возможно "
                                          "проблема с выходным радиосигналом счетчика "
                                          "либо с приемом базовой станции"}
                << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("uplink threshold from the settings file")
                << single << QVariantMap{{"ul_rssi", -55}} << "off" << 0
                << relay_ok + QStringList{levels,
                                          "Низкий уровень UL_RSSI(менее -55). Возможно проблема с выходным "
                                          "радиосигналом счетчика либо с приемом базовой станции"}
                << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("low downlink level, threshold from the settings file")
                << single + R"(, "stations": [{"aver_dl_rssi": -85}])" << QVariantMap{{"dl_rssi", -84.5}}
                << "off" << 0
                << relay_ok + QStringList{"UL_RSSI=-60, DL_RSSI=-85",
                                          "Низкий уровень DL_RSSI(менее -84.5). Возможно проблема с входным "
                                          "радиосигналом счетчика либо с передачей базовой станции"}
                << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("downlink not received")
                << single + R"(, "station_id": 7, "faults": ["no_downlink"])" << QVariantMap() << "off" << 0
                << relay_ok + QStringList{levels, "DL не прошел. Повторите"} << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("software 5.06: downlink read back")
                << QByteArray(R"("hardware": "0x13", "revision": "0x40", "software": "5.06")")
                << QVariantMap() << "off" << 0 << relay_ok + QStringList{"Завершающие установки", kDone} << 0
                << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("software 5.06: downlink not received")
                << QByteArray(
                       R"("hardware": "0x13", "revision": "0x40", "software": "5.06", "station_id": 7,
                               "faults": ["no_downlink"])")
                << QVariantMap() << "off" << 0 << relay_ok + QStringList{"DL не прошел. Повторите"} << 0 << 1
                << QString();
        }
        if (rows.take()) {
            QTest::newRow("module configures")
                << single + R"(, "module": {"type": "2G", "configure_ms": 2500})" << QVariantMap()
                << "configures" << 0
                << relay_ok +
                       QStringList{levels, "Тест модуля", "Тип модуля: 2G SIM800C",
                                   "Состояние модуля: сконфигурирован online",
                                   "Режим модуля: Сим карта - деражтель;"} +
                       finish
                << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("module stops answering")
                << single + R"(, "faults": ["module_silent"])" << QVariantMap() << "silent" << 0
                << relay_ok + QStringList{levels, "Тест модуля", "Связь со счетчиком потеряна"} << 0 << 1
                << QString();
        }
        if (rows.take()) {
            QTest::newRow("empty APN stays") << single << QVariantMap{{"module_apn", ""}} << "no apn" << 0
                                             << relay_ok + QStringList{levels,
                                                                       "Поле APN настроек модуля должно быть "
                                                                       "обязательно заполнено."}
                                             << 10 << 1 << QString();
        }
        const QByteArray with_serial = R"("hardware": "0x19", "revision": "0x40", "software": "6.07")";
        if (rows.take()) {
            QTest::newRow("serial number matches")
                << with_serial << QVariantMap() << "off" << 1000002 << relay_ok + QStringList{levels} + finish
                << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("serial number differs")
                << with_serial << QVariantMap() << "off" << 1000003
                << relay_ok + QStringList{levels, "Завершающие установки",
                                          "Перевод в режим нормального усиления",
                                          "Номер модема 1000002 не соответсвует серийному номеру 1000003"}
                << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("serial number dialog cancelled")
                << with_serial << QVariantMap() << "off" << 0
                << relay_ok + QStringList{levels, "Завершающие установки",
                                          "Перевод в режим нормального усиления",
                                          "Номер модема 1000002 не соответсвует серийному номеру 0"}
                << 0 << 1 << QString();
        }
        if (rows.take()) {
            QTest::newRow("serial number not confirmed")
                << with_serial << QVariantMap() << "off" << -1
                << relay_ok +
                       QStringList{levels, "Завершающие установки", "Перевод в режим нормального усиления"}
                << 0 << 1 << QStringLiteral("Серийный номер не подтвержден");
        }
    }
    void after_metrology() {
        QFETCH(QByteArray, muc);
        QFETCH(QVariantMap, settings);
        QFETCH(QString, module);
        QFETCH(int, serial);
        QFETCH(QStringList, lines);
        QFETCH(int, ends_in);
        QFETCH(int, off_commands);
        QFETCH(QString, shown_only);
        settings.insert(QStringLiteral("module_apn"),
                        settings.value(QStringLiteral("module_apn"), "internet"));
        metrology_done a;
        QVERIFY(a.start(muc, settings));
        int serial_asked = 0;
        a.st.seq->serial_request()->set_asker([&] {
            ++serial_asked;
            a.st.seq->serial_request()->slot_answer(serial);
        });
        if (module != QLatin1String("off")) {
            a.module_on();
        }
        if (module == QLatin1String("configures")) {
            // As the initial calibration leaves it: settings written, the module configuring.
            QVERIFY(a.apply_module());
        }
        const bool has_serial = a.muc->id().hw_code == 0x19;
        const int actions_before = a.st.server->store().actions(1000002).size();
        a.enter();
        if (ends_in == 0) {
            STATION_TRY_COMPARE(a.st.calib->current_step(), 0, 30000);
            QCOMPARE(a.view_since().last(), kStop);
        } else {
            STATION_TRY_COMPARE(a.st.calib->current_step(), ends_in, 30000);
            pass_ms(300);
            QCOMPARE(a.st.calib->current_step(), ends_in);
            QVERIFY(!a.view_since().contains(kStop));
        }
        QCOMPARE(a.muc_server_since(), lines);
        QCOMPARE(count_of(a.sent_since(), "ED4060030A031102"), off_commands);
        QCOMPARE(serial_asked, has_serial && lines.contains(QStringLiteral("Завершающие установки")) ? 1 : 0);
        // The calibration is recorded only when it is complete.
        QCOMPARE(a.st.server->store().actions(1000002).size() - actions_before,
                 lines.contains(kDone) ? 1 : 0);
        // The view showed the same lines (the module polls besides, for the operator only), and the reason
        // of a stop the server has no line for.
        QStringList shown = lines;
        if (!shown_only.isEmpty()) {
            shown << shown_only;
        }
        QCOMPARE(without_module_lines(a.muc_view_since()), without_module_lines(shown));
        if (module == QLatin1String("configures")) {
            QVERIFY(a.muc_view_since().contains(
                QStringLiteral("Состояние модуля: в процессе конфигурации attach")));
        }
    }

    // The whole road from the relay test to the record, command by command.
    void completion_commands_and_record() {
        metrology_done a;
        QVERIFY(a.start(R"("hardware": "0x13", "revision": "0x40", "software": "6.07")"));
        const QByteArray record = a.st.seq->calib_record(a.muc);
        QVERIFY(record.startsWith("EF09"));
        const int downlinks_before = a.st.server->store().downlinks(1000002).size();
        a.enter();
        STATION_TRY_COMPARE(a.st.calib->current_step(), 0, 30000);
        const QByteArray year =
            QByteArray("EDE0140212") +
            QByteArray::number(QDate::currentDate().year(), 16).rightJustified(4, '0').toUpper();
        QCOMPARE(a.muc_commands_since(),
                 (QByteArrayList{// open, then the currents
                                 "ED4060030A03", "ED4060030A031102", "ED4060030A03", "EF0A07",
                                 // closed, confirmed, the current back
                                 "ED4060030A03", "ED4060030A031101", "ED4060030A03", "ED4060030A03", "EF0A07",
                                 // the radio status, then the final settings
                                 "EF4A", "EF170100C012C012", year, "ED4060030A041107", "EF4900"}));
        // One downlink through the server, to this station.
        const auto downlinks = a.st.server->store().downlinks(1000002);
        QCOMPARE(downlinks.size() - downlinks_before, 1);
        QCOMPARE(downlinks.last().payload, QStringLiteral("EF413C007900"));
        QCOMPARE(downlinks.last().station_id, 7u);
        const QJsonArray actions = a.st.server->store().actions(1000002);
        QVERIFY(!actions.isEmpty());
        const QJsonObject last = actions.last().toObject();
        QCOMPARE(last.value(QStringLiteral("status_id")).toInt(), 4);
        QCOMPARE(last.value(QStringLiteral("comment")).toString(), QString::fromLatin1(record));
        QVERIFY(a.view_since().contains(QStringLiteral("1000002 ") + kDone));
    }

    // A module that never finishes configuring is polled only up to its bound, on the virtual clock: the
    // run then ends as a lost meter with the reason on screen, in the server's log and in its end; one
    // that configures in time goes on to the final settings.
    void module_poll_is_bounded_data() {
        QTest::addColumn<QByteArray>("module");
        QTest::addColumn<bool>("bounded");
        QTest::newRow("module stuck configuring")
            << QByteArray(R"("module": {"type": "2G"}, "faults": ["module_stuck"])") << true;
        QTest::newRow("module configures in time")
            << QByteArray(R"("module": {"type": "2G", "configure_ms": 2500})") << false;
    }
    void module_poll_is_bounded() {
        QFETCH(QByteArray, module);
        QFETCH(bool, bounded);
        calib_params params = short_test_params();
        params.module_limit_ms = 20000;
        metrology_done a;
        QVERIFY(a.start(R"("hardware": "0x13", "revision": "0x40", "software": "6.07", )" + module,
                        QVariantMap{{"module_apn", "internet"}}, params));
        a.module_on();
        QVERIFY(a.apply_module());
        qint64 first_poll = -1;
        int polls = 0;
        QObject::connect(a.st.seq, &calib_sequence::signal_log, a.st.seq, [&](const station_log_line& l) {
            if (l.text().startsWith(QStringLiteral("Состояние модуля")) && polls++ == 0) {
                first_poll = a.st.clock.now_ms();
            }
        });
        qRegisterMetaType<run_end>();
        QList<run_end> ends;
        QObject::connect(a.st.seq->runner(), &step_runner::signal_run_end, a.st.seq,
                         [&](int, const run_end& e) { ends << e; });
        a.enter();
        const QString why = QStringLiteral("Модуль не сконфигурирован за 20 с");
        if (bounded) {
            STATION_TRY_COMPARE(a.st.calib->current_step(), 0, 60000);
            QVERIFY(a.st.clock.now_ms() - first_poll >= params.module_limit_ms);
            // A poll each pause and reply, no more than the bound allows.
            QVERIFY2(polls >= 2 && polls <= params.module_limit_ms / params.module_poll_pause_ms + 1,
                     qPrintable(QString::number(polls)));
            QVERIFY(a.view_since().contains(QStringLiteral("1000002 ") + why));
            QVERIFY(a.muc_server_since().contains(why));
            QCOMPARE(ends.size(), 1);
            QCOMPARE(ends.first().what, run_end::lost);
            QCOMPARE(ends.first().meter, 1000002u);
            QCOMPARE(ends.first().reason, why);
        } else {
            STATION_TRY_VERIFY(a.view_since().contains(QStringLiteral("1000002 ") + kDone), 60000);
            QVERIFY(!a.view_since().contains(QStringLiteral("1000002 ") + why));
            QCOMPARE(ends.size(), 1);
            QCOMPARE(ends.first().what, run_end::passed);
        }
    }

    // The operator stops while the module is polled, or the sequence is sent elsewhere: the module test
    // ends at its next wait; nothing more is sent, logged or requested by it.
    void module_test_left_while_polling_data() {
        QTest::addColumn<bool>("stop");  // the operator disconnects; else step 1 is requested
        QTest::newRow("stop during the module test") << true;
        QTest::newRow("another step requested") << false;
    }
    void module_test_left_while_polling() {
        QFETCH(bool, stop);
        metrology_done a;
        QVERIFY(a.start(R"("hardware": "0x13", "revision": "0x40", "software": "6.07",
                           "module": {"type": "2G"}, "faults": ["module_stuck"])",
                        QVariantMap{{"module_apn", "internet"}}));
        a.module_on();
        QVERIFY(a.apply_module());
        // The operator acts from the event loop while the module is polled.
        int polls = 0;
        int sent_at_action = -1;
        QObject::connect(a.st.seq, &calib_sequence::signal_log, a.st.seq, [&](const station_log_line& l) {
            // The connect button stays locked for a while after the connection.
            if (!l.text().startsWith(QStringLiteral("Состояние модуля")) || !a.st.button->isEnabled() ||
                ++polls != 3) {
                return;
            }
            QTimer::singleShot(0, a.st.seq, [&] {
                sent_at_action = a.muc_commands_since().size();
                if (stop) {
                    a.st.link->click_pushButton();
                } else {
                    a.st.seq->go_to(1);
                }
            });
        });
        a.enter();
        // The connect button is locked for a while after the connection; let it go at once.
        if (auto* lock = a.st.link->findChild<QTimer*>(QStringLiteral("button_lock"))) {
            lock->start(0);
        }
        STATION_TRY_VERIFY(sent_at_action >= 0, 30000);
        STATION_TRY_COMPARE(a.st.calib->current_step(), stop ? 0 : 1, 5000);
        // Long enough for many more polls had it gone on; at most the poll under way when it was left.
        pass_ms(1000);
        const QByteArrayList after = a.muc_commands_since().mid(sent_at_action);
        QVERIFY2(after.size() <= 1, after.join(' ').constData());
        QCOMPARE(polls, 3);
        QCOMPARE(a.st.calib->current_step(), stop ? 0 : 1);
        const QStringList server = a.muc_server_since();
        QVERIFY(!server.contains(QStringLiteral("Завершающие установки")));
        QVERIFY(!server.contains(QStringLiteral("Связь со счетчиком потеряна")));
        QCOMPARE(a.view_since().last(), stop ? kStop : QStringLiteral("0 Поиск устройств начат"));
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_calib_completion t;
    // The functions without a table, and the short tables, run in the first binary of the split only.
    QStringList args = app.arguments();
    if (!table_share::first() && args.size() == 1) {
        args << QStringLiteral("after_metrology");
    }
    return QTest::qExec(&t, args);
}

#include "tst_calib_completion.moc"
