/*
 * Checks how a bench description in JSON becomes a configuration of simulated meters, and how the
 * simulated line turns bytes into messages and spoils replies on purpose. Text goes through
 * bench_file::parse, or through bench_file::read when it sits in a file, and the tests compare the
 * resulting bench_config or the error text. The refusal tables pair a broken input with the place
 * its error must name, and also check that a failed parse leaves the caller's configuration alone.
 * The line tests use the real frame codec at both ends, so framing and faults are judged by what a
 * station would receive.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "sim/meter/bench_family.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/meter_line.h"

// Qt Test runs the private slots as tests; a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row. The helper stays outside the slots so that it is
// not run as a test. There are no data members, so no test depends on another.
class tst_bench_file : public QObject {
    Q_OBJECT

private:
    static bench_config parsed(const QByteArray& json) {
        bench_config c;
        QString error;
        const bool ok = bench_file::parse(json, &c, &error);
        // QVERIFY2 leaves the enclosing function with a plain return, which would not compile in a
        // function that returns a value, hence the lambda. A failure is recorded with the parser's
        // message, but only the lambda is left: the configuration is still returned to the test.
        [&] { QVERIFY2(ok, qPrintable(error)); }();
        return c;
    }

private slots:
    void minimal_file_takes_the_defaults() {
        const bench_config c =
            parsed(R"({"meters": [{"hardware": "0x11", "reference": true}, {"hardware": "1.3.4.0"}]})");
        QCOMPARE(c.meters.size(), 2);
        const meter_options& ref = c.meters[0];
        const meter_options& m = c.meters[1];
        QCOMPARE(ref.name, QString("meter1"));
        // Meters without a name or modem number get different ones, 9000001 and then 9000002, so a
        // minimal file does not trip over the refusal of duplicates.
        QCOMPARE(ref.modem, 9000001u);
        QCOMPARE(m.modem, 9000002u);
        QCOMPARE(ref.revision_code(), 0x20);  // family default
        QCOMPARE(m.hardware, 0x13);
        QCOMPARE(m.revision_code(), 0x40);
        QCOMPARE(ref.unlock_key.toHex().toUpper(), QByteArray("A5C3"));
        QCOMPARE(ref.reboot_key.toHex().toUpper(), QByteArray("5AA5"));
        // A reference meter defaults to exactly zero error, since the others are measured against
        // it.
        QCOMPARE(ref.errors[int(meter_quantity::UA)], 0.0);
        // A meter under calibration has something to correct unless the file says otherwise.
        QVERIFY(m.errors[int(meter_quantity::UA)] != 0.0);
        QVERIFY(m.errors[int(meter_quantity::IA)] != 0.0);
        // The number is the major part times 100 plus the two digits after the point, as "5.11"
        // gives 511 in the full example.
        QCOMPARE(m.software_number(), 607);
        QVERIFY(ref.link.isEmpty());
        // Index 2 is the last of the three phases, so the default load reaches all the way to it.
        QCOMPARE(c.load.phases[2].voltage, 230.0);
        QVERIFY(!c.series_current);
    }

    void full_meter() {
        // Almost every value here differs from its default, so a key that was read but not stored
        // would show up. Some keys stand at the top level and others inside the meter, and both
        // must end up in the meter's options.
        const bench_config c = parsed(R"({
            "seed": 10, "restart_ms": 900, "unlock_hex": "1122", "station_id": 7, "series_current": true,
            "load": {"voltage": 60, "current": 5, "phi": 0, "frequency": 49.9, "angles": [119, 121],
                     "phases": [{"voltage": 61}], "noise": 0.001},
            "meters": [{
                "name": "muc", "link": "/tmp/x/muc", "hardware": 51, "revision": "30", "software": "5.11",
                "modem": 42, "errors": {"u": 0.01, "UB": -0.02, "f": 0.001}, "gains": {"IA": 0.4},
                "calib_hex": "EF09 00 11111111 22222222 33333333 44444444",
                "settings": {"EF17": "018150C3E803", "ED4060030A04": "1107", "EDE01402": "1207E8"},
                "relay": "open", "telesignal": [1, 65536],
                "module": {"type": "NB-IOT", "text": "BC95", "configure_ms": 10, "configured": true},
                "stations": [{"bs_id": 5, "f_offset": 2500, "aver_rssi": -90, "age_s": 4000}],
                "faults": ["relay_stuck", "line_noise"], "corrupt_every": 3, "reboot_hex": "0102",
                "events_on_poll": [{"poll": 2, "event": 3}], "reply_delay_ms": 0
            }]})");
        const meter_options& m = c.meters[0];
        QCOMPARE(m.name, QString("muc"));
        QCOMPARE(m.link, QString("/tmp/x/muc"));
        // A JSON number is taken as decimal: 51 is 3 * 16 + 3, or 0x33.
        QCOMPARE(m.hardware, 0x33);
        // The revision is a string and is read as hexadecimal without a prefix, so "30" is 0x30
        // and not thirty.
        QCOMPARE(m.revision_code(), 0x30);
        QCOMPARE(m.software_number(), 511);
        QCOMPARE(m.modem, 42u);
        QCOMPARE(m.errors[int(meter_quantity::UA)], 0.01);
        // The key "u" sets all three voltages and "UB" overrides it for one phase. In character
        // order "UB" comes before "u", so applying the keys simply in sorted order would leave
        // 0.01 here.
        QCOMPARE(m.errors[int(meter_quantity::UB)], -0.02);
        QCOMPARE(m.errors[int(meter_quantity::UC)], 0.01);
        // Giving an errors object replaces the built-in errors as a whole: the current is not
        // listed and so is zero, unlike in the minimal file.
        QCOMPARE(m.errors[int(meter_quantity::IA)], 0.0);
        QCOMPARE(m.errors[int(meter_quantity::F)], 0.001);
        QCOMPARE(m.gains[int(meter_quantity::IA)], 0.4);
        // Blanks in the hexadecimal text don't count. The record is the two bytes EF09, one byte
        // 00 and four groups of four bytes: 2 + 1 + 16 = 19.
        QCOMPARE(m.calib_record.size(), 2 + 17);
        QCOMPARE(m.registers.value(QByteArray::fromHex("EF17")).toHex().toUpper(),
                 QByteArray("018150C3E803"));
        QCOMPARE(m.registers.size(), 3);
        QVERIFY(!m.relay_closed);
        // 65536 is the first value that does not fit in 16 bits, so a narrower field would turn it
        // into 0.
        QCOMPARE(m.telesignal[1], 65536u);
        QCOMPARE(m.module.type, 7);
        QCOMPARE(m.module.text, QString("BC95"));
        QVERIFY(m.module.configured);
        QCOMPARE(m.stations.size(), 1);
        QCOMPARE(m.stations[0].bs_id, 5u);
        QCOMPARE(m.stations[0].age_s, 4000);
        QVERIFY(m.faults.has(meter_fault::relay_stuck));
        QVERIFY(m.faults.has(meter_fault::line_noise));
        QVERIFY(!m.faults.has(meter_fault::no_answer));
        QCOMPARE(m.corrupt_every, 3);
        // restart_ms, like station_id, unlock_hex and seed below, was given once for the bench and
        // is handed down to the meter.
        QCOMPARE(m.restart_ms, 900);
        QCOMPARE(m.reply_delay_ms, 0);
        QCOMPARE(m.station_id, 7u);
        QCOMPARE(m.unlock_key.toHex(), QByteArray("1122"));
        // The reboot key was given in the meter itself, while the unlock key came from the bench
        // level; both places are accepted.
        QCOMPARE(m.reboot_key.toHex(), QByteArray("0102"));
        QCOMPARE(m.events_on_poll.size(), 1);
        QCOMPARE(m.seed, 10u);
        QVERIFY(c.series_current);
        QCOMPARE(c.load.phases[0].voltage, 61.0);
        // The phases list may be shorter than three. Phase 0 takes its own 61 V, and the phases
        // not listed keep the shared 60 V.
        QCOMPARE(c.load.phases[1].voltage, 60.0);
        QCOMPARE(c.load.frequency, 49.9);
        // The second of the two angles goes to angle32.
        QCOMPARE(c.load.angle32, 121.0);
    }

    void dialect_read() {
        bench_config c;
        QString error;
        QVERIFY2(bench_file::parse(
                     R"({"meters": [{"hardware": 16}, {"hardware": 16, "dialect": {"write_ack": "status",
                                      "status": 9, "answers_unawaited": false, "unsolicited": "EE01",
                                      "unsolicited_every": 7}}, {"hardware": 16, "dialect": {"unsolicited": "identity"}}]})",
                     &c, &error),
                 qPrintable(error));
        // The first meter has no dialect object, so these three checks pin the defaults.
        QCOMPARE(c.meters[0].dialect.write_ack, meter_dialect::ack::echo);
        QVERIFY(c.meters[0].dialect.answers_unawaited);
        QVERIFY(c.meters[0].dialect.unsolicited.isEmpty());
        QCOMPARE(c.meters[1].dialect.write_ack, meter_dialect::ack::status);
        QCOMPARE(c.meters[1].dialect.status, quint8(9));
        QVERIFY(!c.meters[1].dialect.answers_unawaited);
        QCOMPARE(c.meters[1].dialect.unsolicited, QByteArray::fromHex("EE01"));
        QCOMPARE(c.meters[1].dialect.unsolicited_every, 7);
        // The word "identity" in place of hexadecimal bytes sets a flag instead of filling the
        // frame.
        QVERIFY(c.meters[2].dialect.unsolicited_identity);
    }

    // The error column holds a part of the message, usually the path of the offending value; list
    // positions in a path count from zero.
    void errors_name_the_place_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("not JSON") << QByteArray("{") << "not JSON";
        QTest::newRow("not an object") << QByteArray("[]") << "a JSON object is needed";
        // The colon matters: it ties the error to the list itself, since a message about meters[0]
        // would not contain this text.
        QTest::newRow("no meters") << QByteArray(R"({"meters": []})") << "meters:";
        QTest::newRow("no hardware") << QByteArray(R"({"meters": [{}]})") << "meters[0].hardware";
        QTest::newRow("hardware too big")
            << QByteArray(R"({"meters": [{"hardware": "0x123"}]})") << "meters[0].hardware";
        // 16 does not fit in one hexadecimal digit, so the third part of the version is refused.
        QTest::newRow("bad version text")
            << QByteArray(R"({"meters": [{"hardware": "1.3.16.0"}]})") << "meters[0].hardware";
        QTest::newRow("bad software")
            << QByteArray(R"({"meters": [{"hardware": 16, "software": "6.7"}]})") << "meters[0].software";
        QTest::newRow("modem zero") << QByteArray(R"({"meters": [{"hardware": 16, "modem": 0}]})")
                                    << "meters[0].modem";
        // 2147483648 is 2 to the power 31, the first value that needs a 32nd bit.
        QTest::newRow("modem above 31 bits")
            << QByteArray(R"({"meters": [{"hardware": 16, "modem": 2147483648}]})") << "meters[0].modem";
        // A duplicate is reported at the later meter, the one that repeats the number.
        QTest::newRow("modem twice")
            << QByteArray(R"({"meters": [{"hardware": 16, "modem": 5}, {"hardware": 16, "modem": 5}]})")
            << "meters[1].modem";
        QTest::newRow("name twice")
            << QByteArray(R"({"meters": [{"hardware": 16, "name": "a"}, {"hardware": 16, "name": "a"}]})")
            << "meters[1].name";
        QTest::newRow("name with a blank")
            << QByteArray(R"({"meters": [{"hardware": 16, "name": "a b"}]})") << "meters[0].name";
        QTest::newRow("unknown fault")
            << QByteArray(R"({"meters": [{"hardware": 16, "faults": ["boom"]}]})") << "unknown fault boom";
        QTest::newRow("unknown quantity")
            << QByteArray(R"({"meters": [{"hardware": 16, "errors": {"UX": 1}}]})") << "meters[0].errors.UX";
        QTest::newRow("error out of range")
            << QByteArray(R"({"meters": [{"hardware": 16, "errors": {"u": -1}}]})") << "meters[0].errors.u";
        QTest::newRow("broken record")
            << QByteArray(R"({"meters": [{"hardware": 16, "calib_hex": "EF0900"}]})")
            << "meters[0].calib_hex";
        QTest::newRow("bad setting prefix")
            << QByteArray(R"({"meters": [{"hardware": 16, "settings": {"EE01": "00"}}]})")
            << "meters[0].settings.EE01";
        QTest::newRow("bad setting value")
            << QByteArray(R"({"meters": [{"hardware": 16, "settings": {"EF17": "0"}}]})")
            << "meters[0].settings.EF17";
        QTest::newRow("bad key") << QByteArray(R"({"meters": [{"hardware": 16, "unlock_hex": "12345"}]})")
                                 << "meters[0].unlock_hex";
        // A key given for the whole bench is reported without a meters prefix. The text has an
        // even number of characters, so it is refused for its letters and not for its length.
        QTest::newRow("bad bench key")
            << QByteArray(R"({"reboot_hex": "xyz0", "meters": [{"hardware": 16}]})") << "reboot_hex";
        QTest::newRow("bad relay") << QByteArray(R"({"meters": [{"hardware": 16, "relay": "half"}]})")
                                   << "meters[0].relay";
        QTest::newRow("bad module") << QByteArray(
                                           R"({"meters": [{"hardware": 16, "module": {"type": "5G"}}]})")
                                    << "meters[0].module.type";
        QTest::newRow("bad station")
            << QByteArray(R"({"meters": [{"hardware": 16, "stations": [{"aver_rssi": "x"}]}]})")
            << "meters[0].stations[0].aver_rssi";
        QTest::newRow("bad load") << QByteArray(R"({"load": {"voltage": -5}, "meters": [{"hardware": 16}]})")
                                  << "load.voltage";
        QTest::newRow("bad angles") << QByteArray(
                                           R"({"load": {"angles": [120]}, "meters": [{"hardware": 16}]})")
                                    << "load.angles";
        QTest::newRow("four phases")
            << QByteArray(R"({"load": {"phases": [{}, {}, {}, {}]}, "meters": [{"hardware": 16}]})")
            << "load.phases";
        // JSON has a single number type, so a whole number must be checked for; 1.5 is refused
        // rather than cut to 1.
        QTest::newRow("fractional number")
            << QByteArray(R"({"meters": [{"hardware": 16, "restart_ms": 1.5}]})") << "meters[0].restart_ms";
        // Poll 0 is refused, so a script entry has to name a later poll.
        QTest::newRow("event script")
            << QByteArray(R"({"meters": [{"hardware": 16, "events_on_poll": [{"poll": 0, "event": 3}]}]})")
            << "meters[0].events_on_poll[0].poll";
        QTest::newRow("dialect not an object")
            << QByteArray(R"({"meters": [{"hardware": 16, "dialect": "short"}]})")
            << "meters[0].dialect: an object";
        QTest::newRow("unknown write acknowledgement")
            << QByteArray(R"({"meters": [{"hardware": 16, "dialect": {"write_ack": "brief"}}]})")
            << "meters[0].dialect.write_ack";
        QTest::newRow("status byte zero")
            << QByteArray(
                   R"({"meters": [{"hardware": 16, "dialect": {"write_ack": "status", "status": 0}}]})")
            << "meters[0].dialect.status";
        // Flags must be true or false; the number 1 does not stand in for true.
        QTest::newRow("unawaited answers not a flag")
            << QByteArray(R"({"meters": [{"hardware": 16, "dialect": {"answers_unawaited": 1}}]})")
            << "meters[0].dialect.answers_unawaited";
        QTest::newRow("unasked frame not hexadecimal")
            << QByteArray(R"({"meters": [{"hardware": 16, "dialect": {"unsolicited": "EE0"}}]})")
            << "meters[0].dialect.unsolicited";
        QTest::newRow("unasked frame never")
            << QByteArray(R"({"meters": [{"hardware": 16, "dialect": {"unsolicited_every": 0}}]})")
            << "meters[0].dialect.unsolicited_every";
        QTest::newRow("misspelt dialect key")
            << QByteArray(R"({"meters": [{"hardware": 16, "dialect": {"write_acks": "short"}}]})")
            << "meters[0].dialect.write_acks: unknown key";
    }
    void errors_name_the_place() {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        bench_config c;
        // One meter is put in beforehand so that a parse which cleared or replaced the list before
        // failing would be noticed at the end.
        c.meters.append(meter_options());
        QString got;
        QVERIFY(!bench_file::parse(json, &c, &got));
        QVERIFY2(got.contains(error), qPrintable(got));
        QCOMPARE(c.meters.size(), 1);  // untouched
    }

    // A misspelt key would leave its default in place without a word: every level refuses it, named
    // with its whole place.
    void misspelt_keys_are_refused_data() {
        // These texts are compared whole with the parser's message, unlike the partial ones in the
        // table above.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("top level") << QByteArray(R"({"sed": 2, "meters": [{"hardware": 16}]})")
                                   << "sed: unknown key";
        QTest::newRow("meter") << QByteArray(R"({"meters": [{"hardware": 16, "modme": 1234567}]})")
                               << "meters[0].modme: unknown key";
        QTest::newRow("second meter")
            << QByteArray(R"({"meters": [{"hardware": 16}, {"hardware": 16, "colour": "red"}]})")
            << "meters[1].colour: unknown key";
        // series_current is a valid key at the top level, so this row shows that each level has
        // its own set of known keys.
        QTest::newRow("key of another level")
            << QByteArray(R"({"meters": [{"hardware": 16, "series_current": true}]})")
            << "meters[0].series_current: unknown key";
        // Keys are case-sensitive. This meter also lacks the required "hardware", yet the unknown
        // key is what must be reported, so that check has to come before the one for missing
        // values.
        QTest::newRow("letter case") << QByteArray(R"({"meters": [{"Hardware": 16}]})")
                                     << "meters[0].Hardware: unknown key";
        QTest::newRow("load") << QByteArray(R"({"load": {"voltge": 220}, "meters": [{"hardware": 16}]})")
                              << "load.voltge: unknown key";
        QTest::newRow("load phase")
            << QByteArray(
                   R"({"load": {"phases": [{"voltage": 220}, {"curent": 1}]}, "meters": [{"hardware": 16}]})")
            << "load.phases[1].curent: unknown key";
        QTest::newRow("module") << QByteArray(R"({"meters": [{"hardware": 16, "module": {"typ": "4G"}}]})")
                                << "meters[0].module.typ: unknown key";
        QTest::newRow("station")
            << QByteArray(R"({"meters": [{"hardware": 16, "stations": [{"bs_id": 1, "rssi": -60}]}]})")
            << "meters[0].stations[0].rssi: unknown key";
        QTest::newRow("event script")
            << QByteArray(
                   R"({"meters": [{"hardware": 16, "events_on_poll": [{"poll": 2, "event": 3, "when": 1}]}]})")
            << "meters[0].events_on_poll[0].when: unknown key";
    }
    void misspelt_keys_are_refused() {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        bench_config c;
        QString got;
        QVERIFY(!bench_file::parse(json, &c, &got));
        QCOMPARE(got, error);
        // The same text is now read from disk, to show that read gives the parser's message with
        // the file name in front. The temporary directory removes itself when the test ends.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath("bench.json"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(json) == json.size());
        // Closing writes out the buffered bytes; without it, read could open a file that is still
        // empty.
        file.close();
        QVERIFY(!bench_file::read(file.fileName(), &c, &got));
        QCOMPARE(got, file.fileName() + ": " + error);
        QVERIFY(c.meters.isEmpty());
    }

    void missing_file() {
        bench_config c;
        QString error;
        QVERIFY(!bench_file::read("/nonexistent/bench.json", &c, &error));
        QVERIFY(error.startsWith("/nonexistent/bench.json"));
    }

    void example_benches_are_valid() {
        // The variable must hold the root of the source tree when the tests run.
        const QDir benches(qEnvironmentVariable("TARVEL_SOURCE_DIR") + "/sim/benches");
        const QStringList files = benches.entryList({"*.json"}, QDir::Files);
        // With a wrong directory the list would be empty and the loop below would pass without
        // checking anything; this line makes that a failure.
        QVERIFY(files.contains("demo.json"));
        for (const QString& name : files) {
            // Each file gets a fresh configuration, so meters from one bench cannot satisfy the
            // checks for the next.
            bench_config c;
            QString error;
            QVERIFY2(bench_file::read(benches.filePath(name), &c, &error), qPrintable(error));
            QVERIFY(!c.meters.isEmpty());
            if (name == "demo.json") {
                // A reference meter and a single-phase meter under calibration.
                QCOMPARE(c.meters.size(), 2);
                QVERIFY(c.meters[0].reference);
                QVERIFY(!c.meters[1].reference);
                QVERIFY(bench_family::find(c.meters[1].hardware)->phases == 1);
            }
        }
    }

    // The line: frames in, messages out, faults on the way back.
    void line_takes_every_frame_of_a_read() {
        meter_line line;
        // Two frames arriving in a single read must give two messages, in the order sent.
        const QByteArray two =
            VUDODIV5_to_HDLC(QByteArray::fromHex("EF06")) + VUDODIV5_to_HDLC(QByteArray::fromHex("EF09"));
        QCOMPARE(line.feed(two),
                 (QList<QByteArray>{QByteArray::fromHex("EF06"), QByteArray::fromHex("EF09")}));
        const QByteArray f = VUDODIV5_to_HDLC(QByteArray::fromHex("EF0A07"));
        // The first four bytes give no message but are kept in the line, so the rest of the frame
        // completes it on the next call.
        QVERIFY(line.feed(f.left(4)).isEmpty());
        QCOMPARE(line.feed(f.mid(4)), QList<QByteArray>{QByteArray::fromHex("EF0A07")});
        // Stray bytes and a pair of 7E flags must produce neither a message nor an empty one, and
        // must not spoil the good frame that follows.
        QVERIFY(line.feed(QByteArray::fromHex("0102037E7E")).isEmpty());
        QCOMPARE(line.feed(f), QList<QByteArray>{QByteArray::fromHex("EF0A07")});
    }

    void line_faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("every");
        // The length of this string also sets how many replies are sent.
        QTest::addColumn<QString>("intact");  // per reply, 1 = the station receives it
        // The interval is set to 2 here as well, to show that it has no effect while the
        // corruption fault is off.
        QTest::newRow("no fault") << "" << 2 << "1111";
        QTest::newRow("noise keeps frames intact") << "line_noise" << 2 << "1111";
        QTest::newRow("every second frame corrupted") << "corrupted_frames" << 2 << "0101";
        QTest::newRow("every frame corrupted") << "corrupted_frames" << 1 << "0000";
        // Corruption starts with the first reply and then strikes at the given interval: with 3,
        // replies 1 and 4 are broken while 2 and 3 arrive, hence 0110.
        QTest::newRow("every third frame corrupted") << "corrupted_frames" << 3 << "0110";
    }
    void line_faults() {
        QFETCH(QString, fault);
        QFETCH(int, every);
        QFETCH(QString, intact);
        meter_faults faults;
        meter_fault f;
        // The empty name stands for no fault and is not looked up; f is set and used only inside
        // this branch.
        if (!fault.isEmpty()) {
            QVERIFY(meter_faults::from_name(fault, &f));
            faults.set(f, true);
        }
        meter_line line(7);
        // One receive buffer serves all the replies, as at a real station, so the remains of a
        // broken or noisy frame must not cost the next one.
        type_slip_buf station;
        const QByteArray reply = QByteArray::fromHex("EE0013400067000F4241");
        for (int i = 0; i < intact.size(); ++i) {
            const QByteArray bytes = line.frame(reply, faults, every);
            // Framing adds at least six bytes: this 10-byte reply takes 16 or more on the line.
            // Noise has to go beyond that, which proves that extra bytes were really sent.
            QVERIFY(bytes.size() >= reply.size() + 6);
            if (fault == "line_noise") {
                QVERIFY(bytes.size() > reply.size() + 6);
            }
            // A corrupted frame may yield nothing or something else; what counts is whether the
            // exact reply came through.
            QCOMPARE(HDLC_to_VUDODIV5(&station, bytes) == reply, intact[i] == '1');
        }
    }
};

// The guiless main needs no display. The include after it brings in the moc output, which is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_bench_file)
#include "tst_bench_file.moc"
