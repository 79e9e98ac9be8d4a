/*
 * Drives virtual_meter directly, without ptys or frames: a command goes into handle as bytes
 * together with a time, and the reply comes back as the return value. Since time is an argument,
 * restarts, module set-up and timestamps are tested without waiting. Most cases build
 * meter_options, change errors, gains, dialect or faults, create a meter over a bench_load and
 * compare hex replies or decoded measurements. Two longer cases repeat a calibration loop of
 * measuring and correcting until no correction is needed. The shared load stays unchanged, so its
 * 230 V and 5 A serve as the truth.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <cmath>

#include "sim/meter/bench_family.h"
#include "sim/meter/virtual_meter.h"
#include "sim_test_util.h"

namespace {

// A whole number of seconds, so dividing by 1000 for the timestamps in replies loses nothing.
constexpr qint64 kT0 = 1700000000000;  // ms since 1970

// The base set-up of many cases. Its identity reply is EE 00 13 40 0067 0012D687: hardware,
// revision, software and then the modem number, where 0x12D687 is 1234567. At software 6.07 the
// meter refuses corrections until it is unlocked, so correction tests either unlock it or lower
// software_lo.
meter_options single_phase() {
    meter_options o;
    o.name = "m";
    o.hardware = 0x13;
    o.revision = 0x40;
    o.software_hi = 0x00;
    o.software_lo = 0x67;  // 6.07
    o.modem = 1234567;
    // The module read returns this number, and settings sent for another module type are not
    // taken.
    o.module.type = 5;
    return o;
}

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// A complete frame with its EF09 header, so the same text serves as a write command and as the
// expected reply.
const char kSp1[] =
    "EF09004AEA5000811731D6EA73110001AEC8DC01FF4A672E74073300EA7311008100F9FD10000000000000000000000000000000"
    "001100"
    "000000000000000000000000000000";
const char kSp3[] = "EF09004AEA500074073300EA731100EA73110001164D210074073300EA731100EA731100";

}  // namespace

class tst_virtual_meter : public QObject {
    Q_OBJECT

private:
    // One test object serves all cases, so this load is shared between them and must not be
    // changed. With default values it gives 230 V, 5 A, 50 Hz and an angle of -60 degrees.
    bench_load load_;

    // Sends the measurement command and decodes the reply into values by key. A reply that does
    // not decode fails the test from inside the lambda, yet the map is still returned and the
    // caller goes on.
    QMap<QString, double> measure(virtual_meter& m, qint64 t = kT0) {
        bool ok = false;
        const auto values = sim_test::measurement(m.handle(hex("EF0A07"), t), &ok);
        [&] { QVERIFY(ok); }();
        return values;
    }

private slots:
    // Each row runs on a new meter: the commands in before are sent first with their replies
    // ignored, then command is sent and its reply compared. An empty reply means that the meter
    // stays silent.
    void replies_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reply");
        const QStringList none;
        QTest::newRow("identity") << none << "EF06"
                                  << "EE00134000670012D687";
        QTest::newRow("calibration record is the factory record") << none << "EF09" << QString(kSp1);
        QTest::newRow("record write answers the new record") << none << QString(kSp3) << QString(kSp3);
        QTest::newRow("written record reads back") << QStringList{kSp3} << "EF09" << QString(kSp3);
        // Three bytes are no whole entry, so the write is refused. The answer is the record in
        // force, here still the factory one, and not an error code.
        QTest::newRow("record with a broken entry is refused") << none << "EF0900112233" << QString(kSp1);
        QTest::newRow("relay reads closed") << none << "ED4060030A03"
                                            << "ED4060030A031101";
        QTest::newRow("relay open") << none << "ED4060030A031102"
                                    << "ED4060030A031102";
        QTest::newRow("relay stays open") << QStringList{"ED4060030A031102"} << "ED4060030A03"
                                          << "ED4060030A031102";
        QTest::newRow("relay closes again") << QStringList{"ED4060030A031102"} << "ED4060030A031101"
                                            << "ED4060030A031101";
        // Register 0A04 reads 00 from the factory. Writing it echoes the command, as the next row
        // relies on.
        QTest::newRow("relay mode factory value") << none << "ED4060030A04"
                                                  << "ED4060030A041100";
        QTest::newRow("relay mode written") << QStringList{"ED4060030A041107"} << "ED4060030A04"
                                            << "ED4060030A041107";
        QTest::newRow("pulse outputs factory") << none << "EF17"
                                               << "EF17000000000000";
        QTest::newRow("pulse outputs written") << QStringList{"EF17018150C3E803"} << "EF17"
                                               << "EF17018150C3E803";
        QTest::newRow("pulse outputs write answers") << none << "EF170100C012C012"
                                                     << "EF170100C012C012";
        QTest::newRow("display setting factory") << none << "EF12"
                                                 << "EF120000";
        QTest::newRow("display setting new") << QStringList{"EF12FD04"} << "EF12"
                                             << "EF12FD04";
        QTest::newRow("display setting old") << QStringList{"EF121400"} << "EF12"
                                             << "EF121400";
        QTest::newRow("year") << none << "EDE014021207E8"
                              << "EDE014021207E8";
        QTest::newRow("telesignal 1") << none << "EDE03802"
                                      << "EDE038020600000000";
        QTest::newRow("telesignal 2") << none << "EDE03902"
                                      << "EDE039020600000000";
        // A register without a value is answered by its address followed by 00, unlike a malformed
        // register command, which gets no reply.
        QTest::newRow("register never written") << none << "ED4060030A09"
                                                << "ED4060030A0900";
        QTest::newRow("zero gain") << none << "EF4901"
                                   << "EF4901";
        QTest::newRow("normal gain") << QStringList{"EF4901"} << "EF4900"
                                     << "EF4900";
        QTest::newRow("gain mode reads") << QStringList{"EF4901"} << "EF49"
                                         << "EF4901";
        QTest::newRow("blinking events") << none << "EF4D"
                                         << "EF4D";
        QTest::newRow("display frequency is set and echoed") << none << "EF44D1CF5E000000"
                                                             << "EF44D1CF5E000000";
        QTest::newRow("display frequency reads") << QStringList{"EF44D10000000000"} << "EF44"
                                                 << "EF44D10000000000";
        QTest::newRow("module mode") << none << "EF4800000005"
                                     << "EF4800000005";
        // Without a payload the read returns the bare command, and this is how a lost downlink is
        // recognised elsewhere in these tests.
        QTest::newRow("radio payload before any downlink") << none << "EF41"
                                                           << "EF41";
        QTest::newRow("radio payload by wire") << QStringList{"EF413C007900"} << "EF41"
                                               << "EF413C007900";
        QTest::newRow("archive 4 pointer, empty") << none << "EF0F04"
                                                  << "EF0F04000000000000000000000000";
        // An empty archive still answers with the 8-byte head: 4F, 00, the head position in the
        // low half of byte 2, the archive number and a zero time.
        QTest::newRow("archive 4 records, empty") << none << "EF10040000"
                                                  << "4F000004"
                                                     "00000000";
        // The type number from the options is followed by the module name as plain ASCII.
        QTest::newRow("module type") << none << "EF46"
                                     << "EF4605" + QString(QByteArray("SIM7600E").toHex().toUpper());
        // State 4 means that the module has no settings; a readable text follows the state byte.
        QTest::newRow("module without settings")
            << none << "EF47"
            << "EF4704" + QString(QByteArray("no settings").toHex().toUpper());
        // The last byte of the answer is the result, 01 for unlocked and 00 for a wrong key.
        QTest::newRow("unlock with a wrong key") << none << "EF850000"
                                                 << "EF8500";
        QTest::newRow("unlock") << none << "EF85A5C3"
                                << "EF8501";
        QTest::newRow("reboot with a wrong key is refused") << none << "EF820000"
                                                            << "EF8200";
        // A reboot that is carried out gives no reply, whereas a wrong key is answered with 00.
        // Silence is therefore the sign of success here.
        QTest::newRow("reboot has no reply") << none << "EF825AA5"
                                             << "";
        QTest::newRow("unknown header") << none << "AA01"
                                        << "";
        QTest::newRow("unknown register space") << none << "ED12"
                                                << "";
        QTest::newRow("short register") << none << "ED4060"
                                        << "";
        // The identity command takes no data, and with a surplus byte it is ignored, not answered
        // as if the byte were absent.
        QTest::newRow("identity with data") << none << "EF0601"
                                            << "";
    }
    void replies() {
        QFETCH(QStringList, before);
        QFETCH(QString, command);
        QFETCH(QString, reply);
        virtual_meter m(single_phase(), &load_);
        for (const QString& c : before) {
            m.handle(QByteArray::fromHex(c.toLatin1()), kT0);
        }
        QCOMPARE(QString(m.handle(QByteArray::fromHex(command.toLatin1()), kT0).toHex().toUpper()), reply);
    }

    // A meter of another dialect acknowledges its writes in its own way and may leave the commands sent
    // without a wait unanswered; what it reads back and what it stores are the same in every dialect.
    void dialect_replies_data() {
        // Dialect is the JSON text of the dialect options, and faults are switched on top of it.
        // Where read is given, it is sent after the command to show what was really stored,
        // whatever the acknowledgement looked like.
        QTest::addColumn<QString>("dialect");
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("read");  // read after it, and its reply; empty: none
        QTest::addColumn<QString>("read_reply");
        const QStringList none;
        // A short acknowledgement is made of the first two bytes of the command and 00, so
        // ED4060030A041107 is answered with ED4000.
        const QString shrt = R"({"write_ack": "short"})";
        // Takes the same form as the short one, with the configured status as the last byte:
        // EF12FD04 is answered with EF1207.
        const QString status = R"({"write_ack": "status", "status": 7})";
        const QString quiet = R"({"answers_unawaited": false})";
        QTest::newRow("echo: mode write") << "{}" << none << "ED4060030A041107"
                                          << "ED4060030A041107"
                                          << "ED4060030A04"
                                          << "ED4060030A041107";
        QTest::newRow("short: mode write") << shrt << none << "ED4060030A041107"
                                           << "ED4000"
                                           << "ED4060030A04"
                                           << "ED4060030A041107";
        // The year is a 16-bit number, 07EA for 2026. The read gives the full register form, which
        // shows that the short form applies to writes alone.
        QTest::newRow("short: year write") << shrt << none << "EDE014021207EA"
                                           << "EDE000"
                                           << "EDE01402"
                                           << "EDE014021207EA";
        QTest::newRow("short: pulse write") << shrt << none << "EF17018150C3E803"
                                            << "EF1700"
                                            << "EF17"
                                            << "EF17018150C3E803";
        QTest::newRow("short: record write") << shrt << none << QString(kSp3) << "EF0900"
                                             << "EF09" << QString(kSp3);
        QTest::newRow("short: relay switch") << shrt << none << "ED4060030A031102"
                                             << "ED4000"
                                             << "ED4060030A03"
                                             << "ED4060030A031102";
        QTest::newRow("status: display write") << status << none << "EF12FD04"
                                               << "EF1207"
                                               << "EF12"
                                               << "EF12FD04";
        QTest::newRow("status: zero gain") << status << none << "EF4901"
                                           << "EF4907"
                                           << "EF49"
                                           << "EF4901";
        QTest::newRow("short: reads as ever") << shrt << none << "EF06"
                                              << "EE00134000670012D687"
                                              << ""
                                              << "";
        // A correction carries its own result byte, and the dialect must not replace it. This
        // command is one byte longer than a valid one and gets 02 although the meter is still
        // locked, so its form is checked before the lock.
        QTest::newRow("short: the correction keeps its reply") << shrt << none << "EF1F1020070000803F"
                                                               << "EF1F02"
                                                               << ""
                                                               << "";
        QTest::newRow("short: unlock keeps its reply") << shrt << none << "EF85A5C3"
                                                       << "EF8501"
                                                       << ""
                                                       << "";
        // The relay switches even though nothing is answered, and the read after it shows it open.
        QTest::newRow("unawaited unanswered: relay switch") << quiet << none << "ED4060030A031102"
                                                            << ""
                                                            << "ED4060030A03"
                                                            << "ED4060030A031102";
        QTest::newRow("unawaited unanswered: correction") << quiet << none << "EF1F1020070000803F"
                                                          << ""
                                                          << ""
                                                          << "";
        // Reading the same register is still answered, so it is the data in the command that makes
        // the difference.
        QTest::newRow("unawaited unanswered: relay read answered") << quiet << none << "ED4060030A03"
                                                                   << "ED4060030A031101"
                                                                   << ""
                                                                   << "";
        // Switched during a run by the faults of the same names.
        QTest::newRow("echo switched to short") << "{}" << QStringList{"ack_short"} << "EF4901"
                                                << "EF4900"
                                                << ""
                                                << "";
        // The fault overrides the dialect from the JSON. That dialect sets no status, so the 01 in
        // the reply is the default status.
        QTest::newRow("short switched to status") << shrt << QStringList{"ack_status"} << "EF12FD04"
                                                  << "EF1201"
                                                  << ""
                                                  << "";
        QTest::newRow("echo switched to leave the relay switch unanswered")
            << "{}" << QStringList{"unawaited_silent"} << "ED4060030A031102"
            << ""
            << ""
            << "";
    }
    void dialect_replies() {
        QFETCH(QString, dialect);
        QFETCH(QStringList, faults);
        QFETCH(QString, command);
        QFETCH(QString, reply);
        QFETCH(QString, read);
        QFETCH(QString, read_reply);
        meter_options o = single_phase();
        QString error;
        // Starts from the options of single_phase and changes what the JSON names. On failure the
        // error text is shown as the message.
        QVERIFY2(meter_dialect::read(QJsonDocument::fromJson(dialect.toUtf8()).object(), &o.dialect,
                                     QStringLiteral("dialect"), &error),
                 qPrintable(error));
        // Set after the dialect was read and before the meter is built, so both are in force from
        // the first command.
        for (const QString& f : faults) {
            meter_fault fault;
            QVERIFY(meter_faults::from_name(f, &fault));
            o.faults.set(fault, true);
        }
        virtual_meter m(o, &load_);
        QCOMPARE(QString(m.handle(QByteArray::fromHex(command.toLatin1()), kT0).toHex().toUpper()), reply);
        if (!read.isEmpty()) {
            QCOMPARE(QString(m.handle(QByteArray::fromHex(read.toLatin1()), kT0).toHex().toUpper()),
                     read_reply);
        }
    }

    // The unasked frame follows every n-th reply, and only a reply.
    void unasked_frame_every_nth_reply() {
        // The setting asks for an identity frame after every second reply. The frame is fetched
        // separately from the reply, by a call after each command.
        meter_options o = single_phase();
        QString error;
        QVERIFY(meter_dialect::read(
            QJsonDocument::fromJson(R"({"unsolicited": "identity", "unsolicited_every": 2})").object(),
            &o.dialect, QStringLiteral("dialect"), &error));
        virtual_meter m(o, &load_);
        QStringList seen;
        // EF06 is the first reply. EF17 would have been the second, but the reboot in between
        // silences the meter, and the clock does not move on during the loop.
        for (const char* c : {"EF06", "EF825AA5", "EF17", "EF12", "EF49"}) {
            m.handle(QByteArray::fromHex(c), kT0 - 100000);
            seen << QString(m.unsolicited_frame().toHex().toUpper());
        }
        // The reboot has no reply and silences the meter: the later commands get none either.
        QCOMPARE(seen, (QStringList{"", "", "", "", ""}));
        // A new meter starts its count of replies from zero.
        virtual_meter n(o, &load_);
        seen.clear();
        // The replies to EF06, EF17, EF12 and EF49 are numbers 1 to 4, so the frame follows EF17
        // and EF49. AA01 is unknown and gets no reply; if it were counted, the last frame would be
        // missing.
        for (const char* c : {"EF06", "EF17", "EF12", "AA01", "EF49"}) {
            n.handle(QByteArray::fromHex(c), kT0);
            seen << QString(n.unsolicited_frame().toHex().toUpper());
        }
        QCOMPARE(seen, (QStringList{"", "EE00134000670012D687", "", "", "EE00134000670012D687"}));
    }

    // Hardware and revision differ from row to row, while software 0067 comes from the defaults
    // and 0000000B is modem 11.
    void identity_of_every_family_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("revision");
        QTest::addColumn<QString>("reply");
        QTest::newRow("0x10") << 0x10 << 0x20 << "EE00102000670000000B";
        QTest::newRow("0x11") << 0x11 << 0x20 << "EE00112000670000000B";
        QTest::newRow("0x13") << 0x13 << 0x40 << "EE00134000670000000B";
        QTest::newRow("0x19 rev 0x31") << 0x19 << 0x31 << "EE00193100670000000B";
        QTest::newRow("0x31") << 0x31 << 0x30 << "EE00313000670000000B";
        QTest::newRow("0x34") << 0x34 << 0x40 << "EE00344000670000000B";
        QTest::newRow("0x39") << 0x39 << 0x40 << "EE00394000670000000B";
        QTest::newRow("0x32") << 0x32 << 0x40 << "EE00324000670000000B";
        QTest::newRow("0x33") << 0x33 << 0x20 << "EE00332000670000000B";
        QTest::newRow("0x36") << 0x36 << 0x40 << "EE00364000670000000B";
    }
    void identity_of_every_family() {
        QFETCH(int, code);
        QFETCH(int, revision);
        QFETCH(QString, reply);
        meter_options o;
        o.hardware = code;
        o.revision = revision;
        o.modem = 11;
        // A code without a family would make the comparison below meaningless, so this is checked
        // first.
        QVERIFY(bench_family::find(code));
        virtual_meter m(o, &load_);
        QCOMPARE(QString(m.handle(hex("EF06"), kT0).toHex().toUpper()), reply);
    }

    // The hardware code alone does not decide the record: 0x19 and 0x31 have different ones by
    // revision. Yet 0x34 at revision 0x30 gets the same record as 0x31 at 0x40, so the revision
    // rule of one code cannot be carried over to another.
    void factory_record_by_family_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("revision");
        QTest::addColumn<QString>("record");
        QTest::newRow("0x10") << 0x10 << 0x20 << "single_phase_3";
        QTest::newRow("0x11") << 0x11 << 0x20 << "single_phase_3";
        QTest::newRow("0x13") << 0x13 << 0x20 << "single_phase_1";
        QTest::newRow("0x19 rev 0x31") << 0x19 << 0x31 << "single_phase_1";
        QTest::newRow("0x19 rev 0x32") << 0x19 << 0x32 << "single_phase_2";
        QTest::newRow("0x31 rev 0x40") << 0x31 << 0x40 << "three_phase_rev40";
        QTest::newRow("0x31 rev 0x30") << 0x31 << 0x30 << "three_phase_reference";
        QTest::newRow("0x34 rev 0x30") << 0x34 << 0x30 << "three_phase_rev40";
        QTest::newRow("0x32") << 0x32 << 0x40 << "three_phase_230";
        QTest::newRow("0x33") << 0x33 << 0x40 << "three_phase_60";
    }
    void factory_record_by_family() {
        QFETCH(int, code);
        QFETCH(int, revision);
        QFETCH(QString, record);
        meter_options o;
        o.hardware = code;
        o.revision = revision;
        virtual_meter m(o, &load_);
        const QByteArray expected = bench_family::default_record(record);
        // Without this, two empty arrays would compare as equal and the row would pass for a name
        // that has no record.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(m.handle(hex("EF09"), kT0), expected);
    }

    // Lists the exact set of keys, so a surplus value fails as much as a missing one. The sets
    // have 5, 8 and 16 values.
    void measurement_layout_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("single-phase, one current")
            << 0x10 << QStringList{"14.0", "21.0", "23.0", "31.1", "32.0"};
        QTest::newRow("single-phase, second current")
            << 0x19 << QStringList{"14.0", "21.0", "23.0", "31.1", "32.0", "41.0", "43.0", "51.1"};
        QTest::newRow("three-phase") << 0x31 << QStringList{"14.0", "21.0",  "23.0",  "31.1", "32.0", "41.0",
                                                            "43.0", "51.1",  "52.0",  "61.0", "63.0", "71.1",
                                                            "72.0", "81.10", "81.21", "91.0"};
    }
    void measurement_layout() {
        QFETCH(int, code);
        QFETCH(QStringList, keys);
        meter_options o;
        o.hardware = code;
        virtual_meter m(o, &load_);
        const QByteArray first = m.handle(hex("EF0A07"), kT0);
        const QByteArray second = m.handle(hex("EF0A07"), kT0 + 1000);
        QCOMPARE(quint8(first[0]), quint8(0x40));
        // The sum is cast back to a byte, so the check also holds where the index wraps from 255
        // to 0.
        QCOMPARE(quint8(second[1]), quint8(quint8(first[1]) + 1));  // the frame index advances
        // The time of measurement starts at byte 3 as big-endian seconds, taken from the time
        // passed to handle.
        QCOMPARE(sim_test::be32(first, 3), quint32(kT0 / 1000));
        bool ok = false;
        const auto values = sim_test::measurement(first, &ok);
        QVERIFY(ok);
        QStringList got = values.keys();
        // Both lists are sorted, so the rows may name their keys in any order.
        got.sort();
        keys.sort();
        QCOMPARE(got, keys);
        // A reference meter with the factory record reads the load exactly.
        QCOMPARE(values.value("32.0"), 230.0);
        QCOMPARE(values.value("31.1"), 5.0);
        QCOMPARE(values.value("14.0"), 50.0);
        // 230 × 5 × sin(-60°) is -995.93, which the meter reports as a whole number, -996. The
        // negative sign comes from the angle of the default load.
        QCOMPARE(values.value("23.0"), std::round(230.0 * 5.0 * std::sin(-60.0 * M_PI / 180.0)));
        if (code == 0x31) {
            QCOMPARE(values.value("81.10"), 120.0);
            QCOMPARE(values.value("91.0"), 0.0);  // balanced load
        }
    }

    void sensor_errors_show_in_the_readings() {
        meter_options o = single_phase();
        // Errors are relative parts of the true value: 230 V with +2 % reads 234.6, and 5 A with
        // -3 % reads 4.85 on the second current. The first current has no error set and stays at
        // 5.0.
        o.errors[int(meter_quantity::UA)] = 0.02;
        o.errors[int(meter_quantity::IB)] = -0.03;
        virtual_meter m(o, &load_);
        const auto v = measure(m);
        QCOMPARE(v.value("32.0"), 234.6);
        QCOMPARE(v.value("31.1"), 5.0);
        QCOMPARE(v.value("51.1"), 4.85);
    }

    // The code sent is not always the key that changes. Code 22 scales the reactive power 23.0 on
    // hardware 0x13 but the active power 21.0 on 0x32, and code 42 likewise acts on 43.0 on 0x13.
    void correction_scales_the_quantity_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("obis_c");
        QTest::addColumn<QString>("key");
        QTest::addColumn<float>("ratio");
        QTest::newRow("voltage A") << 0x13 << 32 << "32.0" << 0.98f;
        QTest::newRow("current A") << 0x13 << 31 << "31.1" << 1.02f;
        QTest::newRow("second current") << 0x13 << 51 << "51.1" << 1.015f;
        QTest::newRow("power code is reactive against a reference") << 0x13 << 22 << "23.0" << 1.01f;
        QTest::newRow("reactive B of the second channel") << 0x13 << 42 << "43.0" << 0.99f;
        QTest::newRow("three-phase voltage C") << 0x31 << 72 << "72.0" << 1.004f;
        QTest::newRow("three-phase current B") << 0x34 << 51 << "51.1" << 0.996f;
        QTest::newRow("power code is active in the self-calibration") << 0x32 << 22 << "21.0" << 1.02f;
        QTest::newRow("self-calibration power C") << 0x33 << 62 << "61.0" << 0.97f;
    }
    void correction_scales_the_quantity() {
        QFETCH(int, code);
        QFETCH(int, obis_c);
        QFETCH(QString, key);
        QFETCH(float, ratio);
        meter_options o = single_phase();
        o.hardware = code;
        o.software_lo = 0x57;  // 5.07: no unlock needed
        // Gives the active power a factor of its own before the correction, so a row for that
        // power fails if the correction replaced the factor and did not multiply it.
        o.errors[int(meter_quantity::PA)] = 0.01;
        virtual_meter m(o, &load_);
        const double before = measure(m).value(key);
        QCOMPARE(QString(m.handle(sim_test::correction(obis_c, ratio), kT0).toHex().toUpper()),
                 QString("EF1F00"));
        const auto after = measure(m);
        // Powers come in whole watts and vars, the rest in thousandths.
        const bool power =
            key.endsWith(".0") && QStringList{"21", "23", "41", "43", "61", "63"}.contains(key.left(2));
        // Two rounded readings are compared. Each can be off by half a watt, and the first is
        // multiplied by the ratio, so the error can be a little over 1; 1.5 leaves room for that.
        const double tolerance = power ? 1.5 : 0.002;
        QVERIFY2(
            std::fabs(after.value(key) - before * double(ratio)) <= tolerance,
            qPrintable(QString("%1 -> %2, ratio %3").arg(before).arg(after.value(key)).arg(double(ratio))));
        // Nothing else moved.
        const auto untouched = measure(m);
        for (const QString& k : untouched.keys()) {
            if (k != key) {
                QCOMPARE(untouched.value(k), after.value(k));
            }
        }
    }

    // The result byte is 00 for a correction taken, 01 for a locked meter and 02 for a command
    // that is malformed or names no known quantity.
    void correction_replies_data() {
        QTest::addColumn<int>("software_lo");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reply");
        const QByteArray ok = sim_test::correction(32, 1.01f).toHex().toUpper();
        QTest::newRow("below 5.11 no unlock needed") << 0x57 << QStringList() << QString(ok) << "EF1F00";
        // 0x5B is 5.11, the first version here that needs the key; 0x57 is 5.07 and takes
        // corrections without it.
        QTest::newRow("5.11 is locked") << 0x5B << QStringList() << QString(ok) << "EF1F01";
        QTest::newRow("unlocked") << 0x67 << QStringList{"EF85A5C3"} << QString(ok) << "EF1F00";
        QTest::newRow("wrong key keeps the lock")
            << 0x67 << QStringList{"EF851234"} << QString(ok) << "EF1F01";
        // The unlock lasts only until the next reboot, so a station that restarts the meter has to
        // send the key again.
        QTest::newRow("reboot locks again")
            << 0x67 << QStringList{"EF85A5C3", "EF825AA5"} << QString(ok) << "EF1F01";
        QTest::newRow("unknown quantity")
            << 0x57 << QStringList() << QString(sim_test::correction(99, 1.0f).toHex()) << "EF1F02";
        QTest::newRow("ratio not positive")
            << 0x57 << QStringList() << QString(sim_test::correction(32, -1.0f).toHex()) << "EF1F02";
        // The ratio is a four-byte float, and here just three of its bytes follow the two-byte
        // code.
        QTest::newRow("ratio missing a byte") << 0x57 << QStringList() << "EF1FA07800008F"
                                              << "EF1F02";
        QTest::newRow("OBIS code not of the form") << 0x57 << QStringList() << "EF1FA0710000803F"
                                                   << "EF1F02";
    }
    void correction_replies() {
        QFETCH(int, software_lo);
        QFETCH(QStringList, before);
        QFETCH(QString, command);
        QFETCH(QString, reply);
        meter_options o = single_phase();
        o.software_lo = quint8(software_lo);
        // Without a restart time the meter answers again at once, which the row with a reboot
        // needs, as its correction follows 1 ms later.
        o.restart_ms = 0;
        virtual_meter m(o, &load_);
        for (const QString& c : before) {
            m.handle(QByteArray::fromHex(c.toLatin1()), kT0);
        }
        // Read after the preparing commands and just before the correction, so a refused
        // correction can be shown to leave the voltage alone.
        const double before_value = measure(m, kT0 + 1).value("32.0");
        QCOMPARE(QString(m.handle(QByteArray::fromHex(command.toLatin1()), kT0 + 1).toHex().toUpper()),
                 reply);
        if (reply != QLatin1String("EF1F00")) {
            QCOMPARE(measure(m, kT0 + 1).value("32.0"), before_value);
        }
    }

    void single_phase_correction_loop_converges() {
        // The station's loop against a reference meter: ratios true / measured, with the
        // reference current offset and the reactive reference of the single-phase analysis.
        meter_options ref_o;
        // The reference meter has no error, so its readings are the truth from which the ratios
        // are formed.
        ref_o.hardware = 0x11;
        ref_o.reference = true;
        virtual_meter ref(ref_o, &load_);
        meter_options o = single_phase();
        o.errors[int(meter_quantity::UA)] = 0.012;
        o.errors[int(meter_quantity::IA)] = -0.018;
        o.errors[int(meter_quantity::IB)] = 0.02;
        o.errors[int(meter_quantity::QA)] = 0.011;
        o.errors[int(meter_quantity::QB)] = -0.007;
        virtual_meter m(o, &load_);
        // Software 6.07 is locked. Without the key the corrections would be refused, and the loop
        // would run through its passes without getting closer.
        QCOMPARE(QString(m.handle(hex("EF85A5C3"), kT0).toHex().toUpper()), QString("EF8501"));
        m.handle(QByteArray::fromHex(kSp1), kT0);  // the station's initial record
        int passes = 0;
        // The meters are read once in a pass, and the corrections of that pass are all formed from
        // this reading. The next pass measures their joint effect, which may need a small second
        // step, as powers are read in whole units.
        for (; passes < 6; ++passes) {
            const auto r = measure(ref);
            const auto v = measure(m);
            // Shifts the reactive reference in proportion to the voltage, 230 × 0.045 = 10.35 var,
            // so that the truth is about -996 - 10.35 = -1006.35.
            const double k = r.value("32.0") * 0.045;
            struct step {
                int c;
                double truth;
                double measured;
                double tolerance;
            };
            // The reference current gets a fixed offset: 5 A becomes 5.039 A, the value both
            // current channels are tuned to.
            const double iref = r.value("31.1") + 0.039;
            // Rows hold the code sent, the truth, the reading and the tolerance. Powers must come
            // within 0.1 %, voltage and currents within 0.25 %.
            const step steps[] = {{22, r.value("23.0") - k, v.value("23.0"), 0.001},
                                  {42, r.value("43.0") - k, v.value("43.0"), 0.001},
                                  {32, r.value("32.0"), v.value("32.0"), 0.0025},
                                  {31, iref, v.value("31.1"), 0.0025},
                                  {51, iref, v.value("51.1"), 0.0025}};
            int sent = 0;
            for (const step& s : steps) {
                // The relative error. For the voltage at first 232.76 / 230 - 1 = 0.012, above
                // 0.0025, so the ratio 230 / 232.76 = 0.988 is sent. Measured and true reactive
                // power are both negative, so their ratio is positive, as the meter demands.
                const double d = s.measured / s.truth - 1.0;
                if (d > s.tolerance || d < -s.tolerance) {
                    m.handle(sim_test::correction(s.c, float(s.truth / s.measured)), kT0);
                    ++sent;
                }
            }
            // A pass that sent nothing found the readings within tolerance, and it is not counted
            // in passes.
            if (sent == 0) {
                break;
            }
        }
        // At least one pass proves that there was something to correct. A loop that never settled
        // would leave passes at 6 and fail.
        QVERIFY2(passes >= 1 && passes <= 3, qPrintable(QString::number(passes)));
    }

    // Here no reference meter takes part: the truth is computed from a known load. With the angle
    // at zero, active power is simply 230 × 5 = 1150 W in each phase.
    void self_calibration_loop_converges() {
        bench_load nominal;
        for (bench_load::phase& p : nominal.phases) {
            p.phi = 0.0;
        }
        meter_options o;
        o.hardware = 0x32;
        o.revision = 0x40;
        o.software_lo = 0x57;
        // Every third quantity reads 1.3 % high and the others 0.9 % low, all of them outside the
        // 0.1 % tolerance, so the loop has work in both directions.
        for (int i = 0; i < kQuantityCount; ++i) {
            o.errors[i] = (i % 3 == 0) ? 0.013 : -0.009;
        }
        // No frequency correction is sent in this loop, so an error there would only disturb the
        // set-up.
        o.errors[int(meter_quantity::F)] = 0.0;
        virtual_meter m(o, &nominal);
        // The keys, codes and true values are parallel arrays of nine, joined by index. An entry
        // moved in one of them must move in the other two as well.
        const char* keys[] = {"21.0", "41.0", "61.0", "32.0", "52.0", "72.0", "31.1", "51.1", "71.1"};
        const int codes[] = {22, 42, 62, 32, 52, 72, 31, 51, 71};
        const double truth[] = {1150, 1150, 1150, 230, 230, 230, 5, 5, 5};
        int passes = 0;
        for (; passes < 6; ++passes) {
            const auto v = measure(m);
            int sent = 0;
            for (int i = 0; i < 9; ++i) {
                const double d = v.value(keys[i]) / truth[i] - 1.0;
                // The reading comes straight from the meter, so a value of zero would give an
                // infinite ratio below; the load keeps current flowing in all three phases.
                if (d > 0.001 || d < -0.001) {
                    m.handle(sim_test::correction(codes[i], float(truth[i] / v.value(keys[i]))), kT0);
                    ++sent;
                }
            }
            if (sent == 0) {
                break;
            }
        }
        QVERIFY2(passes >= 1 && passes <= 3, qPrintable(QString::number(passes)));
    }

    void default_record_undoes_a_gross_calibration() {
        meter_options o;
        o.hardware = 0x31;
        o.revision = 0x30;
        // A gain of 0.43 makes 230 V read 98.9. Writing the default record brings the exact value
        // back, so the record replaces the gain the meter started with.
        o.gains[int(meter_quantity::UA)] = 0.43;
        virtual_meter m(o, &load_);
        QCOMPARE(measure(m).value("32.0"), 98.9);
        m.handle(bench_family::default_record("three_phase_reference"), kT0);
        QCOMPARE(measure(m).value("32.0"), 230.0);
    }

    void record_rewrite_keeps_current_and_voltage() {
        // The station's rewrite: i and v as read, w and var set to a constant.
        meter_options o;
        o.hardware = 0x31;
        o.revision = 0x30;
        // The current starts 1 % high, so 5.05 A after the rewrite shows that the kept part of the
        // record still works.
        o.gains[int(meter_quantity::IA)] = 1.01;
        virtual_meter m(o, &load_);
        const QByteArray record = m.handle(hex("EF09"), kT0);
        // Keeps the two header bytes and builds a full write frame after them.
        QByteArray rewrite = record.left(2);
        // An entry has 17 bytes: the first 9 are copied, and the two four-byte fields after them
        // are set to the constant. The bound leaves out an incomplete entry at the end.
        for (int at = 2; at + 17 <= record.size(); at += 17) {
            rewrite += record.mid(at, 9) + hex("6CE71B00") + hex("6CE71B00");
        }
        QCOMPARE(m.handle(rewrite, kT0), rewrite);
        QCOMPARE(measure(m).value("31.1"), 5.05);
        // The reactive power reads -996 as for an exact meter, although the current is still 1 %
        // high. It therefore follows its own field in the record and not the current reading.
        QCOMPARE(measure(m).value("23.0"), std::round(230.0 * 5.0 * std::sin(-60.0 * M_PI / 180.0)));
    }

    // The faults separate what the relay reports from what it does. A stuck relay reports closed
    // after an open command and passes current, current_relay_open reports open and still passes
    // it, and no_current gives zero in either position.
    void relay_cuts_the_current_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("state_after_open");
        QTest::addColumn<double>("current_after_open");
        QTest::addColumn<double>("current_after_close");
        QTest::newRow("healthy") << ""
                                 << "ED4060030A031102" << 0.0 << 5.0;
        QTest::newRow("relay stuck") << "relay_stuck"
                                     << "ED4060030A031101" << 5.0 << 5.0;
        QTest::newRow("current with the relay open") << "current_relay_open"
                                                     << "ED4060030A031102" << 5.0 << 5.0;
        QTest::newRow("no current with the relay closed") << "no_current"
                                                          << "ED4060030A031102" << 0.0 << 0.0;
    }
    void relay_cuts_the_current() {
        QFETCH(QString, fault);
        QFETCH(QString, state_after_open);
        QFETCH(double, current_after_open);
        QFETCH(double, current_after_close);
        meter_options o;
        o.hardware = 0x31;
        meter_fault f;
        // The healthy row has an empty name, which from_name refuses, so it must not be looked up.
        if (!fault.isEmpty()) {
            QVERIFY(meter_faults::from_name(fault, &f));
            o.faults.set(f, true);
        }
        virtual_meter m(o, &load_);
        m.handle(hex("ED4060030A031102"), kT0);
        QCOMPARE(QString(m.handle(hex("ED4060030A03"), kT0).toHex().toUpper()), state_after_open);
        const auto v = measure(m);
        for (const char* k : {"31.1", "51.1", "71.1"}) {
            QCOMPARE(v.value(k), current_after_open);
        }
        QCOMPARE(v.value("32.0"), 230.0);  // the voltage stays
        // Without current both powers must be zero as well, while the voltage is measured ahead of
        // the relay.
        if (current_after_open == 0.0) {
            QCOMPARE(v.value("21.0"), 0.0);
            QCOMPARE(v.value("23.0"), 0.0);
        }
        m.handle(hex("ED4060030A031101"), kT0);
        QCOMPARE(measure(m).value("31.1"), current_after_close);
    }

    // The circuit can be cut from outside, as a series bench does for the relay of another meter.
    // The relay of this meter gets no command, and the current returns as soon as the circuit is
    // closed.
    void series_circuit_is_open_when_one_relay_is() {
        meter_options o;
        o.hardware = 0x10;
        virtual_meter m(o, &load_);
        m.set_circuit_closed(false);
        QCOMPARE(measure(m).value("31.1"), 0.0);
        m.set_circuit_closed(true);
        QCOMPARE(measure(m).value("31.1"), 5.0);
    }

    void reboot_silence_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("answers_after");
        QTest::newRow("restart") << "" << true;
        QTest::newRow("silent after reboot") << "silent_after_reboot" << false;
    }
    void reboot_silence() {
        QFETCH(QString, fault);
        QFETCH(bool, answers_after);
        meter_options o = single_phase();
        // The restart lasts from the reboot up to, but not including, 4000 ms: at 3999 the meter
        // is silent and at 4000 it answers. With the fault set it is still silent after ten
        // minutes.
        o.restart_ms = 4000;
        if (!fault.isEmpty()) {
            meter_fault f;
            QVERIFY(meter_faults::from_name(fault, &f));
            o.faults.set(f, true);
        }
        virtual_meter m(o, &load_);
        QVERIFY(!m.handle(hex("EF06"), kT0).isEmpty());
        QVERIFY(m.handle(hex("EF825AA5"), kT0).isEmpty());
        QVERIFY(m.handle(hex("EF06"), kT0 + 1).isEmpty());
        QVERIFY(m.handle(hex("ED4060030A04"), kT0 + 3999).isEmpty());
        QCOMPARE(!m.handle(hex("EF06"), kT0 + 4000).isEmpty(), answers_after);
        QCOMPARE(!m.handle(hex("EF06"), kT0 + 600000).isEmpty(), answers_after);
    }

    void reboot_key_is_an_option() {
        meter_options o = single_phase();
        o.reboot_key = hex("1234");
        virtual_meter m(o, &load_);
        // With another key in the options the usual one is refused with 00, and a refused reboot
        // does not silence the meter.
        QCOMPARE(QString(m.handle(hex("EF825AA5"), kT0).toHex().toUpper()), QString("EF8200"));
        QVERIFY(m.handle(hex("EF821234"), kT0).isEmpty());
        QVERIFY(m.silent(kT0 + 1));
    }

    void module_state_advances_data() {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("state_soon");
        QTest::addColumn<int>("state_later");
        // EF46 05 "apn" \n "pass" , "login" \n 00
        const QString four_g = "EF4605226170 6E220A2270222C2275220A00";
        // The states seen are 4 without settings, 6 while the module configures itself and 7 once
        // it is ready.
        QTest::newRow("configures") << four_g << "" << 6 << 7;
        QTest::newRow("module stuck") << four_g << "module_stuck" << 6 << 6;
        // The byte after EF46 is module type 2 while the meter has type 5, so the settings are
        // dropped and the state stays at 4.
        QTest::newRow("settings of another module type") << "EF460222617022 2C22752C22702200"
                                                         << "" << 4 << 4;
        // The first quoted field is empty here, and without an access point name the settings are
        // not taken.
        QTest::newRow("empty APN") << "EF460522220A2270222C2275220A00"
                                   << "" << 4 << 4;
    }
    // A meter that stops answering the module reads; the rest of it still answers.
    void module_silent_meter() {
        // Only the two module commands fall silent, so a station cannot take this for a dead
        // meter. The faults can be changed on a running meter, and the module answers again at
        // once.
        meter_options o = single_phase();
        o.faults.set(meter_fault::module_silent, true);
        virtual_meter m(o, &load_);
        QVERIFY(m.handle(hex("EF46"), kT0).isEmpty());
        QVERIFY(m.handle(hex("EF47"), kT0).isEmpty());
        QVERIFY(!m.handle(hex("EF06"), kT0).isEmpty());
        m.faults().set(meter_fault::module_silent, false);
        QCOMPARE(m.handle(hex("EF47"), kT0).left(2), hex("EF47"));
    }

    void module_state_advances() {
        QFETCH(QString, settings);
        QFETCH(QString, fault);
        QFETCH(int, state_soon);
        QFETCH(int, state_later);
        meter_options o = single_phase();
        // Set-up takes 3 seconds from the moment the settings arrive; the state is 6 at 1 ms and 7
        // at exactly 3000 ms.
        o.module.configure_ms = 3000;
        if (!fault.isEmpty()) {
            meter_fault f;
            QVERIFY(meter_faults::from_name(fault, &f));
            o.faults.set(f, true);
        }
        virtual_meter m(o, &load_);
        QCOMPARE(quint8(m.handle(hex("EF47"), kT0)[2]), quint8(4));
        // fromHex skips the space inside the settings text.
        const QByteArray reply = m.handle(QByteArray::fromHex(settings.toLatin1()), kT0);
        QCOMPARE(reply, m.handle(hex("EF46"), kT0));  // never the settings themselves
        QVERIFY(!reply.contains("apn"));
        QCOMPARE(int(quint8(m.handle(hex("EF47"), kT0 + 1)[2])), state_soon);
        QCOMPARE(int(quint8(m.handle(hex("EF47"), kT0 + 3000)[2])), state_later);
        QVERIFY(m.handle(hex("EF47"), kT0 + 3000).size() > 3);
    }

    void module_configures_again_after_a_reboot() {
        meter_options o = single_phase();
        // The module starts out ready, and the reboot makes it set itself up again. The two times
        // add up, 500 ms of restart and 1000 ms of set-up, so at 1400 ms it is still in state 6
        // and at 1500 ms in state 7.
        o.module.configured = true;
        o.module.configure_ms = 1000;
        o.restart_ms = 500;
        virtual_meter m(o, &load_);
        QCOMPARE(m.module_state(kT0), 7);
        m.handle(hex("EF825AA5"), kT0);
        QCOMPARE(m.module_state(kT0 + 1400), 6);
        QCOMPARE(m.module_state(kT0 + 1500), 7);
    }

    void fault_names_round_trip() {
        const QStringList names = meter_faults::names();
        QVERIFY(names.contains("no_answer"));
        QVERIFY(names.contains("line_noise"));
        QVERIFY(names.contains("corrupted_frames"));
        // Checks that each listed name maps to a fault and back to the same text, so a new fault
        // must be known to both directions.
        for (const QString& n : names) {
            meter_fault f;
            QVERIFY(meter_faults::from_name(n, &f));
            QCOMPARE(meter_faults::name(f), n);
        }
        meter_fault f;
        // Names are case-sensitive, and an empty name is not accepted as "no fault".
        QVERIFY(!meter_faults::from_name("No_Answer", &f));
        QVERIFY(!meter_faults::from_name("", &f));
    }

    void no_answer_and_wrong_setting_reply() {
        meter_options o = single_phase();
        // With this fault a write is answered with the factory value in place of the written one,
        // so a station that compares the reply with its command sees the difference.
        o.faults.set(meter_fault::wrong_setting_reply, true);
        virtual_meter m(o, &load_);
        QCOMPARE(QString(m.handle(hex("EF17018150C3E803"), kT0).toHex().toUpper()),
                 QString("EF17000000000000"));
        QCOMPARE(QString(m.handle(hex("ED4060030A041107"), kT0).toHex().toUpper()),
                 QString("ED4060030A041100"));
        // The relay is not a setting.
        QCOMPARE(QString(m.handle(hex("ED4060030A031102"), kT0).toHex().toUpper()),
                 QString("ED4060030A031102"));
        m.faults().set(meter_fault::no_answer, true);
        QVERIFY(m.handle(hex("EF06"), kT0).isEmpty());
        m.faults().set(meter_fault::no_answer, false);
        QVERIFY(!m.handle(hex("EF06"), kT0).isEmpty());
    }

    // Events 3 and 131 are a pair: 131 is 3 with the high bit set, 0x83, and undoes what 3
    // signalled. After both, the archive holds two records while telesignal 0 is back to zero.
    void seal_events_in_archive_4() {
        meter_options o = single_phase();
        o.hardware = 0x39;
        virtual_meter m(o, &load_);
        m.trigger_event(3, kT0);
        m.trigger_event(131, kT0 + 5000);
        QCOMPARE(QString(m.handle(hex("EF0F04"), kT0).toHex().toUpper()),
                 QString("EF0F04020000000200000000000000"));
        QCOMPARE(m.telesignal(0), 0u);
        const quint32 t = quint32(kT0 / 1000);
        // Record 0 and the one after it; the head (2) in the low nibble of byte 2.
        QByteArray expected = hex("4F000204");
        QByteArray times;
        // Builds three big-endian times: one for the head of the reply and one for each of the two
        // records, the second of them 5 seconds later.
        for (quint32 v : {t, t, t + 5}) {
            for (int i = 3; i >= 0; --i) {
                times.append(char((v >> (8 * i)) & 0xFF));
            }
        }
        // The head ends with a time. Each record then takes 5 bytes, four of time and one with the
        // event code.
        expected += times.mid(0, 4) + times.mid(4, 4) + char(3) + times.mid(8, 4) + char(0x83);
        QCOMPARE(m.handle(hex("EF10040000"), kT0).toHex().toUpper(), expected.toHex().toUpper());
        // The station's read at head 1: offset 1 × 16.
        const QByteArray second = m.handle(hex("EF10040010"), kT0);
        // Reading from offset 1 leaves one record: 8 bytes of head and 5 of record, with the event
        // code in the last byte, number 12.
        QCOMPARE(second.size(), 8 + 5);
        QCOMPARE(quint8(second[1]), quint8(0));
        // The high half of the byte is the offset asked for, 1, and the low half is the archive
        // head, 2.
        QCOMPARE(quint8(second[2]), quint8(0x12));
        QCOMPARE(quint8(second[12]), quint8(0x83));
        // At the head there is nothing yet.
        QCOMPARE(m.handle(hex("EF10040020"), kT0).size(), 8);
    }

    void events_on_poll_script() {
        meter_options o = single_phase();
        // Pairs of poll number and event: event 3 is raised at the second read of the archive 4
        // pointer and event 131 at the fourth. The event is counted in the reply to that same
        // poll, so the counts read are 0, 1, 1 and 2.
        o.events_on_poll = {{2, 3}, {4, 131}};
        virtual_meter m(o, &load_);
        QCOMPARE(quint8(m.handle(hex("EF0F04"), kT0)[3]), quint8(0));
        QCOMPARE(quint8(m.handle(hex("EF0F04"), kT0)[3]), quint8(1));
        QCOMPARE(m.telesignal(0) & 1u, 1u);  // cover open
        QCOMPARE(quint8(m.handle(hex("EF0F04"), kT0)[3]), quint8(1));
        QCOMPARE(quint8(m.handle(hex("EF0F04"), kT0)[3]), quint8(2));
        QCOMPARE(m.telesignal(0) & 1u, 0u);
        // Offset 1 selects the second record, and its code shows that the events were stored in
        // the order they were raised.
        QCOMPARE(quint8(m.handle(hex("EF10040010"), kT0)[12]), quint8(131));
        // Other archives are empty and do not count as polls.
        QCOMPARE(QString(m.handle(hex("EF0F03"), kT0).toHex().toUpper()),
                 QString("EF0F03000000000000000000000000"));
    }

    void magnet_shows_in_the_telesignal() {
        virtual_meter m(single_phase(), &load_);
        // Event 1 sets bit 2, seen as 04 in the last byte of the telesignal register, and event 2
        // clears it again.
        m.trigger_event(1, kT0);
        QCOMPARE(QString(m.handle(hex("EDE03802"), kT0).toHex().toUpper()), QString("EDE038020600000004"));
        m.trigger_event(2, kT0);
        QCOMPARE(QString(m.handle(hex("EDE03802"), kT0).toHex().toUpper()), QString("EDE038020600000000"));
    }

    void downlink_reaches_the_meter() {
        meter_options o = single_phase();
        // Before any downlink the record names the station from the options; after one it names
        // the station that sent it, here 7.
        o.station_id = 3;
        virtual_meter m(o, &load_);
        QCOMPARE(m.base_station_records(kT0).first().toMap().value("bs_id").toLongLong(), 3LL);
        QVERIFY(m.deliver_downlink(hex("EF413C007900"), 7, kT0));
        QCOMPARE(QString(m.handle(hex("EF41"), kT0).toHex().toUpper()), QString("EF413C007900"));
        // Read 2 seconds after the delivery. The status has 52 bytes behind a three-byte head, and
        // the little-endian time at its offset 40 is that of the downlink, not of the read.
        const QByteArray status = m.handle(hex("EF4A"), kT0 + 2000);
        QCOMPARE(status.size(), 3 + 52);
        QCOMPARE(quint8(status[2]), quint8(52));
        QCOMPARE(sim_test::le32(status, 3 + 40), quint32(kT0 / 1000));
        const QVariantList records = m.base_station_records(kT0 + 10000);
        QCOMPARE(records.size(), 1);
        const QVariantMap r = records.first().toMap();
        QCOMPARE(r.value("bs_id").toLongLong(), 7LL);
        // The heartbeat is dated 30 seconds before the time asked for: asked 10 seconds after kT0,
        // it lies 20 seconds before kT0.
        QCOMPARE(r.value("last_hb_ts").toLongLong(), kT0 / 1000 + 10 - 30);
        QCOMPARE(r.value("f_offset").toInt(), 120);
        QCOMPARE(r.value("aver_rssi").toDouble(), -60.0);
        QCOMPARE(r.value("aver_dl_rssi").toDouble(), -70.0);
        QVERIFY(r.contains("aver_snr") && r.contains("aver_dl_nsnr"));
    }

    // Here the meter itself reports the lost downlink with false, whereas the bench returns true
    // for a modem it knows even when the radio loses the payload.
    void radio_faults() {
        meter_options o = single_phase();
        o.faults.set(meter_fault::no_downlink, true);
        o.faults.set(meter_fault::no_uplink, true);
        virtual_meter m(o, &load_);
        QVERIFY(!m.deliver_downlink(hex("EF413C007900"), 7, kT0));
        QCOMPARE(QString(m.handle(hex("EF41"), kT0).toHex().toUpper()), QString("EF41"));
        // The downlink time stays zero, so a lost downlink leaves no trace in the radio status
        // either.
        QCOMPARE(sim_test::le32(m.handle(hex("EF4A"), kT0), 3 + 40), 0u);
        QVERIFY(m.base_station_records(kT0).isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_virtual_meter)
#include "tst_virtual_meter.moc"
