#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <cstring>

#include "../meter/task_driver.h"
#include "meter/DLMS_obis_pack.h"
#include "sim/meter/bench_family.h"
#include "station_rig.h"

// Meter object -> station core -> pty -> virtual meter and back, as the calibration station
// speaks to its two meters.
namespace {

// Port 1: a single-phase reference meter with a second current; port 2: a single-phase meter
// under calibration with the default sensor errors and firmware that locks corrections.
QByteArray pair_json(const QByteArray& load_keys = {}, const QByteArray& muc_keys = {}) {
    return R"({"load": {"voltage": 230.0, "current": 5.0, "phi": -60.0, "frequency": 50.0)" +
           (load_keys.isEmpty() ? QByteArray() : ", " + load_keys) + R"(},
        "meters": [
          {"name": "etalon", "reference": true, "hardware": "0x11", "modem": 1000001},
          {"name": "muc", "hardware": "0x13", "revision": "0x40", "software": "0.0.6.7", "modem": 1234567)" +
           (muc_keys.isEmpty() ? QByteArray() : ", " + muc_keys) + "}]}";
}

// The correction command: EF 1F, the packed code 1.0.C.7.0.255, the ratio as a little-endian float.
QByteArray correction(int c, float ratio) {
    OBIS_obj code;
    code.A = 1;
    code.B = 0;
    code.C = quint8(c);
    code.D = 7;
    code.E = 0;
    code.F = 255;
    uint8_t packed[6];
    const int n = ElectroAdd_OBIS(packed, &code);
    quint32 bits = 0;
    static_assert(sizeof bits == sizeof ratio, "float is 32 bits");
    std::memcpy(&bits, &ratio, sizeof bits);
    QByteArray out = QByteArray::fromHex("EF1F") + QByteArray(reinterpret_cast<const char*>(packed), n);
    for (int i = 0; i < 4; ++i) {
        out.append(char((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

// The channel table a calibration record should decode to, read independently of the meter object.
QVariantMap channels_of(const QByteArray& record) {
    QVariantMap table;
    for (int at = 2; at + 17 <= record.size(); at += 17) {
        const quint8 channel = quint8(record[at]);
        if (channel & 0x10) {
            continue;
        }
        QVariantMap c;
        const char* const names[] = {"i", "v", "w", "var"};
        for (int k = 0; k < 4; ++k) {
            quint32 v = 0;
            for (int b = 3; b >= 0; --b) {
                v = (v << 8) | quint8(record[at + 1 + 4 * k + b]);
            }
            c.insert(names[k], v);
        }
        table.insert(QString::number(channel), c);
    }
    return table;
}

// Marks, in a table of expected readings, a quantity the meter does not report.
constexpr float kMissing = -1000000.0f;

// The reply keys of the measurement set, in its order.
const char* const kMeasureKeys[measure_set::count] = {
    "0100200700FF", "0100340700FF", "0100480700FF", "01001F0701FF", "0100330701FF", "0100470701FF",
    "01005B0700FF", "01000E0700FF", "010051070AFF", "0100510715FF", "0100150700FF", "0100290700FF",
    "01003D0700FF", "0100170700FF", "01002B0700FF", "01003F0700FF",
};

// The true load as a reference meter measures it; a single-phase meter sees phase A on its second
// current channel and reports no other phase, no neutral and no angles.
measure_set true_readings(const bench_load& load, bool three) {
    measure_set m;
    for (int q = 0; q < measure_set::count; ++q) {
        m[q] = kMissing;
    }
    const int phases = three ? 3 : 1;
    for (int p = 0; p < phases; ++p) {
        m[0 + p] = float(load.phases[p].voltage);
        m[3 + p] = float(load.phases[p].current);
        m[10 + p] = float(load.active_power(p));
        m[13 + p] = float(load.reactive_power(p));
    }
    m.F = float(load.frequency);
    if (three) {
        m.IN = float(load.neutral_current());
        m.A21 = float(load.angle21);
        m.A32 = float(load.angle32);
    } else {
        m.IB = m.IA;
        m.PB = m.PA;
        m.QB = m.QA;
    }
    return m;
}

// One measurement cycle of a meter object: clear, n commands, averages.
bool measure(device_calib* m, int n) {
    m->clear_d();
    for (int i = 0; i < n; ++i) {
        if (run_to_end(m->request("EF0A07", 3000)).isEmpty()) {
            return false;
        }
    }
    m->use_count_d();
    return true;
}

// What the reply units allow: whole watts and vars, thousandths of the rest, and the rounding of
// the stored calibration coefficient.
bool near(float got, double want, int index) {
    const double quantum = index >= 10 ? 1.0 : 0.002;
    return std::fabs(double(got) - want) <= quantum + 1e-5 * std::fabs(want);
}

}  // namespace

class tst_meter_e2e : public QObject {
    Q_OBJECT

private slots:
    void identity_data() {
        QTest::addColumn<QByteArray>("meter");  // the bench file's keys of the meter on port 2
        QTest::addColumn<uint>("modem");
        QTest::addColumn<QString>("hw");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("revision");
        QTest::addColumn<QString>("sw");
        QTest::addColumn<float>("sw_number");
        QTest::newRow("single-phase 0x10, family revision")
            << QByteArray(R"("hardware": "0x10", "modem": 1)") << 1u << "1.0.2.0" << 0x10 << 0x20 << "0.0.6.7"
            << 6.07f;
        QTest::newRow("single-phase by version text")
            << QByteArray(R"("hardware": "1.3.4.0", "software": "5.11", "modem": 1234567)") << 1234567u
            << "1.3.4.0" << 0x13 << 0x40 << "0.0.5.11" << 5.11f;
        QTest::newRow("single-phase 0x19 revision 0x31")
            << QByteArray(R"("hardware": "0x19", "revision": "0x31", "software": "0.0.6.2", "modem": 77)")
            << 77u << "1.9.3.1" << 0x19 << 0x31 << "0.0.6.2" << 6.02f;
        QTest::newRow("three-phase 0x31") << QByteArray(R"("hardware": "0x31", "modem": 2147483647)")
                                          << 2147483647u << "3.1.4.0" << 0x31 << 0x40 << "0.0.6.7" << 6.07f;
        QTest::newRow("self-calibrated 60 V, widest software")
            << QByteArray(
                   R"("hardware": "0x33", "revision": "0x30", "software": "1.2.15.15", "modem": 305419896)")
            << 305419896u << "3.3.3.0" << 0x33 << 0x30 << "1.2.15.15" << 15.15f;
    }
    void identity() {
        QFETCH(QByteArray, meter);
        QFETCH(uint, modem);
        QFETCH(QString, hw);
        QFETCH(int, code);
        QFETCH(int, revision);
        QFETCH(QString, sw);
        QFETCH(float, sw_number);
        station_rig rig;
        QString error;
        const QByteArray bench = R"({"meters": [
            {"name": "etalon", "reference": true, "hardware": "0x11", "modem": 1000001},
            {"name": "muc", )" + meter +
                                 "}]}";
        QVERIFY2(rig.start(bench, &error), qPrintable(error));

        // Both meters asked at once: each reply reaches the meter object of its own port.
        rig.meter_1->tx_hex("EF06");
        const QByteArray reply = run_to_end(rig.meter_2->request("ef06", 3000));
        QVERIFY(!reply.isEmpty());
        QCOMPARE(reply, reply.toUpper());
        QCOMPARE(rig.meter_2->id().modem, modem);
        QCOMPARE(rig.meter_2->id().hw_version, hw);
        QCOMPARE(rig.meter_2->id().hw_code, code);
        QCOMPARE(rig.meter_2->id().hw_rev, revision);
        QCOMPARE(rig.meter_2->id().sw_version, sw);
        QCOMPARE(rig.meter_2->getSoftwareVersionFloat(), sw_number);
        QCOMPARE(rig.meter_2->last_decoded().value("setting").toString(), QString("version"));
        QCOMPARE(rig.meter_2->last_decoded().value("data").toMap().value("modem").toUInt(), modem);

        QTRY_COMPARE(rig.meter_1->id().modem, 1000001u);
        QCOMPARE(rig.meter_1->id().hw_code, 0x11);
        QCOMPARE(rig.meter_1->id().hw_rev, 0x20);
        QCOMPARE(rig.meter_1->id().hw_version, QString("1.1.2.0"));
        QCOMPARE(rig.meter_1->rx_buf.toHex().toUpper(), QByteArray("EE0011200067000F4241"));
    }

    void averaged_measurement_of_the_reference_meter_data() {
        QTest::addColumn<QByteArray>("hardware");
        QTest::addColumn<bool>("three");
        QTest::newRow("single-phase with a second current") << QByteArray("0x11") << false;
        QTest::newRow("three-phase, unequal phases") << QByteArray("0x31") << true;
    }
    void averaged_measurement_of_the_reference_meter() {
        QFETCH(QByteArray, hardware);
        QFETCH(bool, three);
        station_rig rig;
        QString error;
        const QByteArray bench = QByteArray(R"({
            "load": {"voltage": 230.0, "current": 5.0, "phi": -60.0, "frequency": 50.0,
                     "noise": 0.002, "angles": [119.5, 120.75],
                     "phases": [{"voltage": 230.0, "current": 5.0, "phi": -60.0},
                                {"voltage": 228.5, "current": 4.0, "phi": -45.0},
                                {"voltage": 231.5, "current": 3.0, "phi": -70.0}]},
            "meters": [{"name": "etalon", "reference": true, "hardware": "HW", "modem": 1000001},
                       {"name": "muc", "hardware": "0x13", "modem": 1234567}]})")
                                     .replace("\"HW\"", "\"" + hardware + "\"");
        QVERIFY2(rig.start(bench, &error), qPrintable(error));
        device_calib* ref = rig.meter_1;
        constexpr int frames = 6;

        ref->clear_d();
        QList<QVariantMap> values;
        for (int i = 0; i < frames; ++i) {
            QVERIFY(!run_to_end(ref->request("EF0A07", 3000)).isEmpty());
            QVERIFY(!ref->last_decoded().contains("error"));
            values << ref->last_decoded().value("data").toMap();
            QCOMPARE(ref->counted_frames().size(), i + 1);
        }
        QCOMPARE(QSet<int>(ref->counted_frames().begin(), ref->counted_frames().end()).size(), frames);
        ref->use_count_d();
        QVERIFY(ref->counted_frames().isEmpty());
        const measure_set avg = ref->measurements();

        // The averages are the means of exactly the frames received, each taken once, and lie near
        // the true load (six samples of 0.2 % noise; angles carry none).
        const measure_set truth = true_readings(rig.bench.load(), three);
        for (int q = 0; q < measure_set::count; ++q) {
            const QString key = QString::fromLatin1(kMeasureKeys[q]);
            const bool reported = values.first().contains(key);
            QCOMPARE(reported, truth[q] != kMissing);
            if (!reported) {
                QCOMPARE(avg[q], q < 10 ? -1.0f : 0.0f);
                continue;
            }
            double sum = 0;
            for (const QVariantMap& v : values) {
                sum += v.value(key).toDouble();
            }
            const double mean = sum / frames / (q == 8 || q == 9 ? 1000.0 : 1.0);
            QVERIFY2(std::fabs(double(avg[q]) - mean) <= 1e-5 * std::fabs(mean) + 1e-6,
                     qPrintable(QString("%1: %2, mean %3").arg(key).arg(avg[q]).arg(mean)));
            const double tolerance = q >= 10 ? 0.01 : 0.005;
            QVERIFY2(std::fabs(double(avg[q]) / double(truth[q]) - 1) < tolerance,
                     qPrintable(QString("%1: %2, true %3").arg(key).arg(avg[q]).arg(truth[q])));
        }
        QVERIFY(avg.QA < -100);  // the sign the station's checks expect

        // Nothing new counted: a second use_count_d changes nothing.
        ref->use_count_d();
        for (int q = 0; q < measure_set::count; ++q) {
            QCOMPARE(ref->measurements()[q], avg[q]);
        }
    }

    void frames_repeated_after_a_reboot_are_not_counted_again() {
        station_rig rig;
        QString error;
        QVERIFY2(rig.start(pair_json({}, R"("restart_ms": 500)"), &error), qPrintable(error));
        device_calib* m = rig.meter_2;
        m->clear_d();
        QVERIFY(!run_to_end(m->request("EF0A07", 3000)).isEmpty());
        QVERIFY(!run_to_end(m->request("EF0A07", 3000)).isEmpty());
        QCOMPARE(m->counted_frames(), (QList<int>{1, 2}));
        const float ua_two = m->measurements().UA;
        m->tx_hex("EF825AA5");  // the meter restarts and numbers its frames from 1 again
        QVERIFY(!run_to_end(m->request("EF0A07", 300)).isEmpty());  // answered once it is up again
        QVERIFY(!run_to_end(m->request("EF0A07", 3000)).isEmpty());
        QCOMPARE(m->measurements().UA, ua_two);
        QVERIFY(!run_to_end(m->request("EF0A07", 3000)).isEmpty());
        QCOMPARE(m->counted_frames(), (QList<int>{1, 2, 3}));
        m->use_count_d();
        QVERIFY(std::fabs(m->measurements().UA / (230.0 * 1.012) - 1) < 1e-5);
    }

    void calibration_record_round_trip_data() {
        QTest::addColumn<QByteArray>("record");  // written with "EF09"; empty: the one read, changed
        QTest::addColumn<bool>("stored");
        QTest::newRow("single-phase record with flagged channels")
            << bench_family::default_record("single_phase_1") << true;
        QTest::newRow("two channels") << bench_family::default_record("single_phase_2") << true;
        QTest::newRow("four channels") << bench_family::default_record("three_phase_reference") << true;
        QTest::newRow("the stored record, one coefficient changed") << QByteArray() << true;
        // Sent and received without byte stuffing: the receivers count, they do not look for flags.
        QTest::newRow("flag and frame-format bytes inside")
            << QByteArray::fromHex("EF09007E7E7E7E7E0A0000C07E01007E7EC0C0127EC07E7E000000007E7E7E7EC0C0C0C0")
            << true;
        QTest::newRow("half an entry is refused") << QByteArray::fromHex("EF0900112233445566778899") << false;
    }
    void calibration_record_round_trip() {
        QFETCH(QByteArray, record);
        QFETCH(bool, stored);
        station_rig rig;
        QString error;
        QVERIFY2(rig.start(pair_json(), &error), qPrintable(error));
        device_calib* m = rig.meter_2;

        const QByteArray before = run_to_end(m->request("EF09", 3000));
        QCOMPARE(before, rig.bench.meter(1)->calibration_record().toHex().toUpper());
        QVERIFY(!calib_reply::decode(QByteArray::fromHex(before))->table.isEmpty());
        if (record.isEmpty()) {
            record = QByteArray::fromHex(before);
            QVERIFY(record.size() >= 2 + 17);
            record[2 + 5] = char(quint8(record[2 + 5]) ^ 0x5A);  // a byte of channel 0's "v"
        }
        const QByteArray expected = stored ? record.toHex().toUpper() : before;

        const QByteArray written = run_to_end(m->request(record.toHex(), 3000));
        QCOMPARE(written, expected);
        QCOMPARE(calib_reply::decode(QByteArray::fromHex(written))->table,
                 channels_of(QByteArray::fromHex(expected)));
        QCOMPARE(m->last_decoded().value("calib").toByteArray(), expected);

        m->clear();
        const QByteArray read = run_to_end(m->request("EF09", 3000));
        QCOMPARE(read, expected);
        const QVariantMap table = calib_reply::decode(QByteArray::fromHex(read))->table;
        QCOMPARE(table, channels_of(QByteArray::fromHex(expected)));
        QCOMPARE(rig.bench.meter(1)->calibration_record().toHex().toUpper(), expected);
        if (record == bench_family::default_record("single_phase_1")) {
            QCOMPARE(table.keys(), (QStringList{"0", "1"}));
        }
    }

    void correction_moves_the_next_measurement_data() {
        QTest::addColumn<int>("c");           // OBIS value group C of the corrected quantity
        QTest::addColumn<int>("index");       // its place in the measurement set
        QTest::addColumn<double>("ratio");    // 0: the reference meter's value over the meter's
        QTest::addColumn<bool>("unlock");     // send the unlock command first
        QTest::addColumn<QByteArray>("ack");  // the meter's reply to the correction
        QTest::newRow("voltage to the reference") << 32 << 0 << 0.0 << true << QByteArray("EF1F00");
        QTest::newRow("current to the reference") << 31 << 3 << 0.0 << true << QByteArray("EF1F00");
        QTest::newRow("second current to the reference") << 51 << 4 << 0.0 << true << QByteArray("EF1F00");
        QTest::newRow("reactive power to the reference") << 22 << 13 << 0.0 << true << QByteArray("EF1F00");
        QTest::newRow("voltage by a given ratio") << 32 << 0 << 1.0042 << true << QByteArray("EF1F00");
        QTest::newRow("locked meter keeps its calibration")
            << 32 << 0 << 0.0 << false << QByteArray("EF1F01");
        QTest::newRow("frequency has no calibration") << 14 << 7 << 0.98 << true << QByteArray("EF1F02");
    }
    void correction_moves_the_next_measurement() {
        QFETCH(int, c);
        QFETCH(int, index);
        QFETCH(double, ratio);
        QFETCH(bool, unlock);
        QFETCH(QByteArray, ack);
        station_rig rig;
        QString error;
        QVERIFY2(rig.start(pair_json(), &error), qPrintable(error));
        device_calib* ref = rig.meter_1;
        device_calib* muc = rig.meter_2;
        QSignalSpy exchanges(&rig.bench, &meter_bench::signal_exchange);

        QVERIFY(measure(ref, 1));
        QVERIFY(measure(muc, 1));
        const measure_set prior = muc->measurements();
        const float before = prior[index];
        const float truth = ref->measurements()[index];
        if (ratio == 0.0) {
            QVERIFY2(std::fabs(before / truth - 1) > 0.005, "the meter under calibration should be off");
        }
        const float r = ratio == 0.0 ? truth / before : float(ratio);
        if (unlock) {
            QCOMPARE(run_to_end(muc->request("EF85A5C3", 3000)), QByteArray("EF8501"));
        }

        // Sent as the station sends it: not awaited, then the settling samples, which are dropped.
        const QByteArray command = correction(c, r);
        QCOMPARE(command.size(), 8);
        muc->tx_hex(command.toHex().toUpper());
        muc->clear_d();
        QElapsedTimer settling;
        settling.start();
        while (settling.elapsed() <= 10000 && muc->counted_frames().size() < 3) {
            run_to_end(muc->request("EF0A07", 5000));
        }
        QCOMPARE(muc->counted_frames().size(), 3);
        QVERIFY(measure(muc, 1));

        bool answered = false;
        for (const QList<QVariant>& e : exchanges) {
            if (e.at(1).toByteArray() == command) {
                QCOMPARE(e.at(0).toString(), QString("muc"));
                QCOMPARE(e.at(2).toByteArray().toHex().toUpper(), ack);
                answered = true;
            }
        }
        QVERIFY(answered);
        const double want = ack == "EF1F00" ? double(before) * double(r) : double(before);
        QVERIFY2(
            near(muc->measurements()[index], want, index),
            qPrintable(QString("%1 -> %2, wanted %3").arg(before).arg(muc->measurements()[index]).arg(want)));
        if (ratio == 0.0 && ack == "EF1F00") {
            QVERIFY(std::fabs(muc->measurements()[index] / truth - 1) <= 0.001);
        }
        // Only the corrected quantity moved.
        for (int i = 0; i < measure_set::count; ++i) {
            if (i != index) {
                QVERIFY2(near(muc->measurements()[i], double(prior[i]), i), qPrintable(QString::number(i)));
            }
        }
    }

    void exchange_faults_data() {
        QTest::addColumn<QByteArray>("keys");   // bench file keys of the meter on port 2
        QTest::addColumn<QByteArray>("first");  // sent before, not awaited
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("sends");  // "EF06" commands that reached the meter
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("decoded");  // the meter object knows the meter afterwards
        QTest::addColumn<int>("min_ms");    // the wait lasts at least this long
        QTest::newRow("no answer") << QByteArray(R"("faults": ["no_answer"])") << QByteArray() << 300 << 3
                                   << false << false << 3 * 300 + 2 * 1000 - 20;
        QTest::newRow("first reply frame damaged")
            << QByteArray(R"("faults": ["corrupted_frames"], "corrupt_every": 2)") << QByteArray() << 300 << 2
            << true << true << 300 + 1000 - 20;
        QTest::newRow("noise around the frames")
            << QByteArray(R"("faults": ["line_noise"])") << QByteArray() << 300 << 1 << true << true << 0;
        QTest::newRow("restarting after a reboot")
            << QByteArray(R"("restart_ms": 1900)") << QByteArray("EF825AA5") << 300 << 3 << true << true
            << 1900;
        // Replies are not matched to commands: each late reply only cuts a pause short, though it
        // is still decoded.
        QTest::newRow("replies slower than the time-out")
            << QByteArray(R"("reply_delay_ms": 700)") << QByteArray() << 300 << 3 << false << true << 3 * 300;
    }
    void exchange_faults() {
        QFETCH(QByteArray, keys);
        QFETCH(QByteArray, first);
        QFETCH(int, timeout);
        QFETCH(int, sends);
        QFETCH(bool, answered);
        QFETCH(bool, decoded);
        QFETCH(int, min_ms);
        station_rig rig;
        QString error;
        QVERIFY2(rig.start(pair_json({}, keys), &error), qPrintable(error));
        device_calib* m = rig.meter_2;
        QSignalSpy exchanges(&rig.bench, &meter_bench::signal_exchange);
        QSignalSpy out(m, &device_calib::signal_vudodiv5_to_device);
        if (!first.isEmpty()) {
            m->tx_hex(first);
        }
        QElapsedTimer t;
        t.start();
        const QByteArray reply = run_to_end(m->request("EF06", unsigned(timeout)));
        const qint64 took = t.elapsed();
        QCOMPARE(reply.isEmpty(), !answered);
        if (answered) {
            QCOMPARE(reply, QByteArray("EE00134000670012D687"));
        }
        QCOMPARE(m->id().modem, decoded ? 1234567u : 0u);
        QVERIFY2(took >= min_ms, qPrintable(QString::number(took)));
        QCOMPARE(out.count(), sends + (first.isEmpty() ? 0 : 1));
        QTRY_COMPARE(exchanges.count(), sends + (first.isEmpty() ? 0 : 1));
        for (const QList<QVariant>& e : exchanges) {
            QCOMPARE(e.at(0).toString(), QString("muc"));
        }
    }

    // Two requests pending at once on the two meter objects: each ends with its own reply, the other
    // meter's reply ending none of this meter's waits.
    void the_other_meter_is_served_during_a_wait() {
        station_rig rig;
        QString error;
        QVERIFY2(rig.start(pair_json({}, R"("faults": ["no_answer"])"), &error), qPrintable(error));
        QSignalSpy out(rig.meter_2, &device_calib::signal_vudodiv5_to_device);
        task_driver<QByteArray> outer(rig.meter_2->request("EF06", 800));
        QTest::qWait(100);
        task_driver<QByteArray> inner(rig.meter_1->request("EF06", 3000));
        QVERIFY(inner.wait(10000));
        QVERIFY(!outer.is_done());
        QCOMPARE(inner.result(), QByteArray("EE0011200067000F4241"));
        QVERIFY(outer.wait(20000));
        QVERIFY(outer.result().isEmpty());
        QCOMPARE(out.count(), 3);  // the other meter's reply did not end this meter's waits
        QCOMPARE(rig.meter_1->id().modem, 1000001u);
        QCOMPARE(rig.meter_2->id().modem, 0u);
    }
};

QTEST_MAIN(tst_meter_e2e)
#include "tst_meter_e2e.moc"
