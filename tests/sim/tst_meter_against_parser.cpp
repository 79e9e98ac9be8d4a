/*
 * Hands commands directly to virtual_meter::handle and gives the raw replies to the station's
 * decoders, so no port, thread or event loop is involved. The time is an argument of each call,
 * which makes the replies repeatable. device_calib keeps what it has parsed, such as the identity,
 * the measurements and the list of frames, while the typed replies each decode one reply into a
 * value of their own. Some tests compare the decoded values with the options given to the meter,
 * others compare the two ways of decoding with each other.
 */
#include <QTest>

#include "meter/calib_reply.h"
#include "meter/device_calib.h"
#include "meter/identity_reply.h"
#include "meter/measure_reply.h"
#include "meter/meter_family.h"
#include "meter/module_report.h"
#include "meter/relay_reply.h"
#include "sim/meter/bench_family.h"
#include "sim/meter/virtual_meter.h"

// The station's own reply parser reads what the virtual meters say: the reply layouts agree.
class tst_meter_against_parser : public QObject {
    Q_OBJECT

private:
    // In milliseconds. The radio status reports whole seconds, so it is compared with kT0 / 1000 =
    // 1700000000.
    static constexpr qint64 kT0 = 1700000000000;
    // Every meter here gets a pointer to this one load, so it is a member and outlives them all.
    // No test sets anything in it: the expected 230 and 5 rest on its defaults.
    bench_load load_;

    static QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

private slots:
    void identity() {
        meter_options o;
        o.hardware = 0x19;
        o.revision = 0x31;
        o.software_lo = 0x5B;
        // The largest modem number a bench accepts, so all the lower 31 bits must survive the trip
        // through the reply.
        o.modem = 2147483647;
        virtual_meter m(o, &load_);
        device_calib dev;
        const QVariantMap r = dev.parse(m.handle(hex("EF06"), kT0));
        QCOMPARE(r.value("setting").toString(), QString("version"));
        QCOMPARE(dev.id().modem, 2147483647u);
        QCOMPARE(dev.id().hw_version, QString("1.9.3.1"));
        QCOMPARE(dev.id().sw_version, QString("0.0.5.11"));
        QCOMPARE(dev.id().hw_code, 0x19);
        QCOMPARE(dev.id().hw_rev, 0x31);
        QCOMPARE(dev.getSoftwareVersionFloat(), 5.11f);
    }

    void calibration_table() {
        meter_options o;
        o.hardware = 0x13;
        virtual_meter m(o, &load_);
        const std::optional<calib_reply> c = calib_reply::decode(m.handle(hex("EF09"), kT0));
        // The decoder returns an empty optional for a reply it can't read, so this check must come
        // before the first use of c.
        QVERIFY(c);
        QCOMPARE(c->hex, m.calibration_record().toHex().toUpper());
        QCOMPARE(c->table.keys(), (QStringList{"0", "1"}));  // channels 16 and 17 are skipped
        QCOMPARE(c->table.value("0").toMap().value("i").toUInt(), 0x0050EA4Au);
    }

    // Both single-phase rows have -1 in the places of the phases they lack. Without a second
    // current, index 4 is -1 as well, but the power places 11 and 14 are 0. The 575 is half of 230
    // x 5 = 1150, and -996 fits 1150 x 0.866 = 995.9 in whole units.
    void measurement_set_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<float>>("values");  // the 16 values of the set
        QTest::newRow("single-phase, second current")
            << 0x13 << QList<float>{230, -1, -1, 5, 5, -1, -1, 50, -1, -1, 575, 575, 0, -996, -996, 0};
        QTest::newRow("single-phase")
            << 0x10 << QList<float>{230, -1, -1, 5, -1, -1, -1, 50, -1, -1, 575, 0, 0, -996, 0, 0};
        QTest::newRow("three-phase") << 0x31 << QList<float>{230, 230, 230, 5,   5,   5,    0,    50,
                                                             120, 120, 575, 575, 575, -996, -996, -996};
    }
    void measurement_set() {
        QFETCH(int, code);
        QFETCH(QList<float>, values);
        meter_options o;
        o.hardware = code;
        virtual_meter m(o, &load_);
        device_calib dev;
        // Cleared first, so that the comparison doesn't rest on what a new device_calib holds in
        // its measurements.
        dev.clear_d();
        const QVariantMap r = dev.parse(m.handle(hex("EF0A07"), kT0));
        // A reply that can't be parsed is reported through an error key in the map, so its text is
        // shown here before any value is compared.
        QVERIFY2(!r.contains("error"), qPrintable(r.value("error").toString()));
        QCOMPARE(dev.counted_frames().size(), 1);
        for (int i = 0; i < measure_set::count; ++i) {
            // Angles arrive in thousandths of a degree and the set holds degrees.
            QVERIFY2(qAbs(dev.measurements()[i] - values[i]) < 1e-3f,
                     qPrintable(QString("value %1: %2 != %3")
                                    .arg(i)
                                    .arg(double(dev.measurements()[i]))
                                    .arg(double(values[i]))));
        }
        // A second reply is a new frame.
        dev.parse(m.handle(hex("EF0A07"), kT0 + 1000));
        QCOMPARE(dev.counted_frames().size(), 2);
    }

    // Both events land in archive 4, so the head index is 2 and the newest record has index 1. The
    // second command brings back just that record, event 131, and not event 3.
    void archive_pointer_and_records() {
        meter_options o;
        o.hardware = 0x39;
        virtual_meter m(o, &load_);
        m.trigger_event(3, kT0);
        m.trigger_event(131, kT0 + 1000);
        device_calib dev;
        QVariantMap r = dev.parse(m.handle(hex("EF0F04"), kT0));
        QCOMPARE(r.value("setting").toString(), QString("arch_info_4"));
        QCOMPARE(r.value("data").toMap().value("index_head").toUInt(), 2u);
        r = dev.parse(m.handle(hex("EF10040010"), kT0));
        QVERIFY(!r.contains("error"));
        const QVariantList events = r.value("event").toList();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().toMap().value("event").toInt(), 131);
        QCOMPARE(events.first().toMap().value("index_send").toInt(), 1);
        QCOMPARE(events.first().toMap().value("type").toInt(), 4);
    }

    void radio_status() {
        virtual_meter m(meter_options(), &load_);
        QVERIFY(m.deliver_downlink(hex("EF413C007900"), 7, kT0));
        // Read five seconds after the downlink: the record must hold the time of delivery, not the
        // time of the query. The same reply is then read with the typed decoder, which has to
        // agree.
        const radio_status_record rec = fromByteArray(m.handle(hex("EF4A"), kT0 + 5000));
        QCOMPARE(rec.last_downlink_time(), quint32(kT0 / 1000));
        const std::optional<radio_status_record> typed =
            radio_status_record::decode(m.handle(hex("EF4A"), kT0));
        QVERIFY(typed);
        QCOMPARE(typed->last_downlink_time(), quint32(kT0 / 1000));
    }

    // The typed replies read what the virtual meters say as the meter object does.
    void typed_identity_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("rev");
        QTest::newRow("19 rev 31") << 0x19 << 0x31;
        QTest::newRow("13 rev 40") << 0x13 << 0x40;
        QTest::newRow("36 rev 40") << 0x36 << 0x40;
    }
    void typed_identity() {
        QFETCH(int, code);
        QFETCH(int, rev);
        meter_options o;
        o.hardware = code;
        o.revision = rev;
        o.modem = 1234567;
        virtual_meter m(o, &load_);
        // One reply goes to both decoders, so a difference between them can't come from the meter.
        const QByteArray reply = m.handle(hex("EF06"), kT0);
        device_calib dev;
        dev.parse(reply);
        const std::optional<identity_reply> id = identity_reply::decode(reply);
        QVERIFY(id);
        QVERIFY(id->has_modem);
        QCOMPARE(id->modem, dev.id().modem);
        QCOMPARE(id->hw_version, dev.id().hw_version);
        QCOMPARE(id->sw_version, dev.id().sw_version);
        QCOMPARE(id->hw_code, code);
        QCOMPARE(id->hw_rev, rev);
        // The bench and the product agree on what the family is.
        const meter_family f = meter_family::of(id->hw_code);
        // The two sides describe the phases differently, an enum in the product and a number on
        // the bench, so the enum is turned into 3 or 1 for the comparison.
        QCOMPARE(f.phase == meter_family::phases::three ? 3 : 1, m.family().phases);
        QCOMPARE(f.self_calibrated(), m.family().self_calibrated);
        QCOMPARE(double(f.nominal_volts), m.family().nominal_volts);
    }

    void typed_measurement_and_record() {
        meter_options o;
        o.hardware = 0x31;
        virtual_meter m(o, &load_);
        const QByteArray values = m.handle(hex("EF0A07"), kT0);
        device_calib dev;
        dev.clear_d();
        dev.parse(values);
        const std::optional<measure_reply> frame = measure_reply::decode(values);
        QVERIFY(frame);
        // The device has parsed one frame since it was made, so its list must hold exactly the
        // index that the typed reply found in the same bytes.
        QCOMPARE(dev.counted_frames(), QList<int>{frame->frame_index});
        for (int i = 0; i < measure_set::count; ++i) {
            // Compared without the tolerance used above, since both values are decoded from the
            // same bytes.
            QCOMPARE(frame->values[i], dev.measurements()[i]);
        }
        const QByteArray record = m.handle(hex("EF09"), kT0);
        const QVariantMap decoded = dev.parse(record);
        const std::optional<calib_reply> c = calib_reply::decode(record);
        QVERIFY(c);
        // The map and the typed reply must both give the record as upper case hex, and the next
        // line ties that to the bytes the meter sent.
        QCOMPARE(c->hex, decoded.value("calib").toByteArray());
        QCOMPARE(c->hex, record.toHex().toUpper());
        QCOMPARE(c->channels.size(), 4);
    }

    // The four commands act on one meter, so their order matters. It starts closed; the query
    // after the opening command shows that the state was stored and not just echoed, and the last
    // command closes the relay again.
    void typed_relay_state() {
        virtual_meter m(meter_options(), &load_);
        QCOMPARE(relay_reply::decode(m.handle(hex("ED4060030A03"), kT0)), relay_reply::state::closed);
        QCOMPARE(relay_reply::decode(m.handle(hex("ED4060030A031102"), kT0)), relay_reply::state::open);
        QCOMPARE(relay_reply::decode(m.handle(hex("ED4060030A03"), kT0)), relay_reply::state::open);
        QCOMPARE(relay_reply::decode(m.handle(hex("ED4060030A031101"), kT0)), relay_reply::state::closed);
    }

    // The type and text set in the options must come back unchanged in the report. No settings
    // command is sent, so the second query finds the module unconfigured.
    void typed_module_reports() {
        meter_options o;
        o.module.type = 5;
        o.module.text = QStringLiteral("EC21");
        o.module.configure_ms = 1000;
        virtual_meter m(o, &load_);
        const std::optional<module_report> type = module_report::decode(m.handle(hex("EF46"), kT0));
        QVERIFY(type);
        QCOMPARE(type->index, 5);
        QCOMPARE(type->text, QString("EC21"));
        // Without settings the module is in its error state.
        const std::optional<module_report> state = module_report::decode(m.handle(hex("EF47"), kT0));
        QVERIFY(state);
        QCOMPARE(state->index, 4);
        QCOMPARE(state->text, QString("no settings"));
    }
};

QTEST_GUILESS_MAIN(tst_meter_against_parser)
#include "tst_meter_against_parser.moc"
