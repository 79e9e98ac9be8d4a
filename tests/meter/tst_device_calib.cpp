/*
 * Runs device_calib against a scripted meter and checks what it sends, which replies it takes, how
 * long it waits and what it traces. A command leaves the object through signal_vudodiv5_to_device;
 * script_meter records it and schedules an answer, which comes back through
 * slot_vudodiv5_from_device. Tests built on rig share one virtual clock between device, run and
 * meter, and it moves only when a run helper advances it, so times can be compared to the
 * millisecond. Tests that read the trace share the captured list: they clear it, install capture,
 * and must put the old handler back before their first check.
 */
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

#include "async/real_clock.h"
#include "async/run_scope.h"
#include "async/virtual_clock.h"
#include "async/wait_for_event.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "reply_bytes.h"
#include "task_driver.h"

namespace {

// A scripted meter on the far side of the object's signal: it records every command with the time of
// its clock and answers through the object's slot after a delay on that clock, as the queued port
// connection would.
struct script_meter {
    // A default-made answer has an empty reply and so means silence; with a reply given, the delay
    // counts from the moment of the send.
    struct answer {
        QByteArray reply;  // empty: no answer
        int delay_ms = 10;
    };
    // The connection has replies as its context object, so it ends with this struct. The lambda
    // keeps this, so the struct must stay where it was built while the device can still send.
    script_meter(device_calib* d, station_clock* c) : dev(d), clock(c) {
        QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, &replies, [this](QByteArray arr) {
            // Recorded before the script is asked, so the script sees n = 1 for the first command,
            // 2 for the second and so on.
            sent.append(arr);
            sent_at.append(clock->now_ms());
            // With no script set the meter is silent. Calling an empty std::function would throw,
            // hence the test first.
            const answer a = script ? script(sent.size(), arr) : answer{};
            if (!a.reply.isEmpty()) {
                answer_after(a.delay_ms, a.reply);
            }
        });
    }
    // Each answer gets a timer of its own, so several can be on their way at once. The device
    // pointer and the reply are captured by value and do not depend on the caller's variables.
    void answer_after(int ms, const QByteArray& reply) {
        clock_timer* t = clock->make_timer(&replies);
        device_calib* d = dev;
        QObject::connect(t, &clock_timer::signal_due, &replies, [t, d, reply] {
            // The timer is inside its own signal here, so it cannot be deleted directly. It is
            // marked for deletion before the slot runs, since the slot may finish a request and
            // lead to further sends and new answers.
            t->deleteLater();
            d->slot_vudodiv5_from_device(reply);
        });
        t->start(ms);
    }
    device_calib* dev;
    station_clock* clock;
    std::function<answer(int n, const QByteArray& cmd)> script;
    QList<QByteArray> sent;
    QList<qint64> sent_at;
    // Declared last and so destroyed first: the connection goes before the script and the lists
    // that its lambda uses.
    QObject replies;  // owns the answers on their way
};

// One meter object in a run on a virtual clock that moves only when the test moves it.
struct rig {
    // The order of these members matters. The run takes the clock's address, and the meter takes
    // the device's and the clock's. Destruction goes the other way, so the meter's connection is
    // gone before the device, and the clock outlives them all.
    virtual_clock clock;
    run_scope scope{&clock};
    device_calib dev;
    script_meter meter{&dev, &clock};

    rig() {
        clock.set_manual(true);
        dev.set_scope(&scope);
    }

    // The limit is virtual time, so a request that never ends costs little real time: once nothing
    // is armed, run_clock_until jumps straight to the limit and gives false.
    bool run_until(const std::function<bool()>& until, qint64 ms = 100000) {
        return run_clock_until(clock, until, ms);
    }
    // Stops at the very millisecond the task finishes, so now_ms() read afterwards is the time of
    // its end. The condition is checked before the clock first moves, so a task already done
    // leaves the time unchanged.
    template <typename T>
    bool run(task_driver<T>& task, qint64 ms = 100000) {
        return run_until([&task] { return task.is_done(); }, ms);
    }
    // The condition never holds, so the clock moves by exactly ms. The false that comes back is
    // expected and ignored.
    void run_for(qint64 ms) {
        run_until([] { return false; }, ms);
    }
};

QStringList captured;
// Keeps the bare text and drops type and context, so checks on the end of a line are not disturbed
// by an output pattern.
void capture(QtMsgType, const QMessageLogContext&, const QString& msg) {
    captured.append(msg);
}

}  // namespace

// Tests build their own device, so no meter state passes from one to the next. What they do share
// is captured, debug_level and Qt's message handler.
class tst_device_calib : public QObject {
    Q_OBJECT

private slots:
    // The command is given in lower case and the result comes as upper-case hex, while rx_buf
    // holds the raw bytes. Identity and decoded map are already filled when the task is done, so a
    // caller may read them right after the wait.
    void reply_as_upper_hex_and_decoded_before_return() {
        rig r;
        r.meter.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EE338639F931582F699F"), 20};
        };
        task_driver<QByteArray> t(r.dev.request("ef06", 2000));
        QVERIFY(r.run(t));
        // The request ends with the answer, 20 ms after the send, and not with its 2000 ms
        // time-out.
        QCOMPARE(r.clock.now_ms(), qint64(20));
        QCOMPARE(t.result(), QByteArray("EE338639F931582F699F"));
        QCOMPARE(r.meter.sent, QList<QByteArray>{QByteArray::fromHex("EF06")});
        // The last four bytes of the reply, 0012D687, are the modem number: 0x12D687 is 1234567.
        QCOMPARE(r.dev.id().modem, 1234567u);
        QCOMPARE(r.dev.last_decoded().value("setting").toString(), QString("version"));
        QCOMPARE(r.dev.rx_buf, QByteArray::fromHex("EE338639F931582F699F"));
        // The time-out went with the wait.
        QCOMPARE(r.clock.armed_count(), 0);
    }

    // Blanks, '-' and ':' are skipped when the text is turned into the eight bytes sent, while
    // tx_last keeps the text as it was given. No timer is armed, since nobody waits for an answer.
    void tx_hex_skips_non_hex_and_does_not_wait() {
        rig r;
        // Left-over content, to show below that a send empties the buffer.
        r.dev.rx_buf = "old";
        r.dev.tx_hex("ED4060 03 0A-03:11 01");
        QCOMPARE(r.clock.armed_count(), 0);
        QCOMPARE(r.meter.sent, QList<QByteArray>{QByteArray::fromHex("ED4060030A031101")});
        QVERIFY(r.dev.rx_buf.isEmpty());
        QCOMPARE(r.dev.tx_last, QByteArray("ED4060 03 0A-03:11 01"));
    }

    void no_answer_three_sends_data() {
        QTest::addColumn<int>("timeout");
        QTest::newRow("200 ms") << 200;
        QTest::newRow("3 s") << 3000;
    }
    // Three time-outs and two one-second pauses, to the millisecond.
    void no_answer_three_sends() {
        QFETCH(int, timeout);
        const qint64 T = timeout;
        rig r;
        // With a 200 ms time-out the sends go out at 0, 1200 and 2400 and the request ends at
        // 2600. There is no pause after the third attempt, since nothing follows it.
        task_driver<QByteArray> t(r.dev.request("EF0A07", unsigned(timeout)));
        QVERIFY(r.run(t));
        QVERIFY(t.result().isEmpty());
        QCOMPARE(r.clock.now_ms(), 3 * T + 2000);
        QCOMPARE(r.meter.sent_at, (QList<qint64>{0, T + 1000, 2 * T + 2000}));
        QCOMPARE(r.clock.armed_count(), 0);
    }

    // request_once makes one attempt whatever the attempts setting, which is still at its default
    // of three here, and gives an empty result on the time-out.
    void single_attempt_sends_once() {
        rig r;
        task_driver<QByteArray> t(r.dev.request_once("EF0A07", 100));
        QVERIFY(r.run(t));
        QVERIFY(t.result().isEmpty());
        QCOMPARE(r.clock.now_ms(), qint64(100));
        QCOMPARE(r.meter.sent.size(), 1);
        // Long enough for a default pause of 1000 ms and a further attempt, so a second send would
        // show up.
        r.run_for(5000);
        QCOMPARE(r.meter.sent.size(), 1);
    }

    // A command the meter must answer: the reply, or lost once every attempt went unanswered; a reply
    // that answers another command does not count as an answer.
    void require_tells_lost_data() {
        QTest::addColumn<QByteArray>("reply");  // to every send; empty: none
        QTest::addColumn<bool>("lost");
        QTest::addColumn<int>("sends");
        QTest::newRow("answered") << QByteArray("ED4060030A041107") << false << 1;
        QTest::newRow("silent") << QByteArray() << true << 3;
        // The reply comes in time on each attempt, but EF09 does not answer an ED command. Each
        // wait therefore runs to its time-out and all three attempts are used.
        QTest::newRow("only replies of another command") << QByteArray("EF0900") << true << 3;
    }
    void require_tells_lost() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, lost);
        QFETCH(int, sends);
        rig r;
        r.meter.script = [&](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex(reply), 10};
        };
        task_driver<meter_reply> t(r.dev.require("ED4060030A04", 200));
        QVERIFY(r.run(t));
        QCOMPARE(t.result().lost, lost);
        // When the exchange is lost the hex is empty even if wrong replies did arrive; they are
        // not passed on to the caller.
        QCOMPARE(t.result().hex, lost ? QByteArray() : reply);
        QCOMPARE(r.meter.sent.size(), sends);
        QCOMPARE(device_calib::lost_text(), QStringLiteral("Связь со счетчиком потеряна"));
    }

    // The first attempt times out at 150 and the pause lasts until 1150. The second send is
    // answered 10 ms later, so the request ends at 1160 and the third attempt is not made.
    void answer_only_on_retry() {
        rig r;
        r.meter.script = [](int n, const QByteArray&) {
            return n == 2 ? script_meter::answer{QByteArray::fromHex("EF4101"), 10} : script_meter::answer{};
        };
        task_driver<QByteArray> t(r.dev.request("EF41", 150));
        QVERIFY(r.run(t));
        QCOMPARE(t.result(), QByteArray("EF4101"));
        QCOMPARE(r.meter.sent_at, (QList<qint64>{0, 1150}));
        QCOMPARE(r.clock.now_ms(), qint64(1160));
    }

    void late_reply_ends_the_pause() {
        // Every reply comes 100 ms after the time-out: each pause ends with it, the reply is dropped.
        const int T = 150;
        rig r;
        // The replies start with the command's own bytes, so they are dropped for coming late and
        // not for their form. The last byte numbers them.
        r.meter.script = [](int n, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EF09") + QByteArray(1, static_cast<char>(n)),
                                        T + 100};
        };
        task_driver<QByteArray> t(r.dev.request("EF09", T));
        QVERIFY(r.run(t));
        QVERIFY(t.result().isEmpty());
        // The first wait ends at 150 and its pause would last until 1150, but the reply at 250
        // cuts it short and the second send goes out at once. The third follows in the same way at
        // 500.
        QCOMPARE(r.meter.sent_at, (QList<qint64>{0, T + 100, 2 * T + 200}));
        // The third attempt times out at 650 and no pause follows, so the request is over before
        // the reply due at 750.
        QCOMPARE(r.clock.now_ms(), qint64(3 * T + 200));
    }

    // The one reply that comes to an awaited command: taken, or dropped (with its trace line) only when
    // its form shows it answers another command. A write has no reply form of its own: an echo of the
    // register and value, the command's two bytes and a status byte, or anything unknown is its reply.
    void reply_taken_or_dropped_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("taken");
        // A bare literal streamed into a row is stored as QString, while these columns are
        // QByteArray, so the conversion is made here once for all rows.
        const auto row = [](const char* name, const char* command, const char* reply, bool taken) {
            QTest::newRow(name) << QByteArray(command) << QByteArray(reply) << taken;
        };
        // Writes, acknowledged in each way a meter may: echo, short, status.
        row("mode write, echo", "ED4060030A041107", "ED4060030A041107", true);
        row("mode write, short", "ED4060030A041107", "ED4000", true);
        row("mode write, status", "ED4060030A041107", "ED4005", true);
        row("year write, echo", "EDE014021207EA", "EDE014021207EA", true);
        row("year write, short", "EDE014021207EA", "EDE000", true);
        row("year write, status", "EDE014021207EA", "EDE0FF", true);
        row("pulse write, echo", "EF17018150C3E803", "EF17018150C3E803", true);
        row("pulse write, short", "EF17018150C3E803", "EF1700", true);
        row("pulse write, status", "EF17018150C3E803", "EF1701", true);
        row("zero gain, status", "EF4901", "EF4902", true);
        row("calibration record write, short", "EF0900B073290088AB3300", "EF0900", true);
        row("module settings, short", "EF460222616222", "EF4600", true);
        row("relay switch, short", "ED4060030A031102", "ED4000", true);
        // Replies of no form the station knows are the reply.
        row("a status byte alone", "ED4060030A041107", "00", true);
        row("an unknown header", "EF17018150C3E803", "A501", true);
        row("ED of an unknown space", "ED4060030A041107", "ED4111", true);
        // With only three bytes this reply carries no register address, so it does not count as
        // naming another command. The full echo EDE014021207EA, further down, does carry one and
        // is dropped for the same write.
        row("an acknowledgement of the other ED space", "ED4060030A041107", "EDE000", true);
        // The short form is not kept for writes: a bare read may get it too, and it then ends the
        // wait.
        row("a short acknowledgement to a read", "EF17", "EF1700", true);
        // Reads and their own forms.
        row("identity", "EF06", "EE338639F931582F699F", true);
        row("serial number", "EF06", "EE0100112233", true);
        row("values", "EF0A07", "40037C713CC32D4444CDD5A368", true);
        // The group byte does not matter: a reply that starts with 40 answers EF0A01 as well as
        // EF0A07.
        row("values of another group", "EF0A01", "4001006B257139", true);
        row("archive records", "EF10040010", "4F0014040000", true);
        row("archive info", "EF0F04", "EF0F04010000000000000000000000", true);
        row("relay read", "ED4060030A03", "ED4060030A031101", true);
        row("telesignal read", "EDE03802", "EDE038020600000001", true);
        // Forms that name another command.
        row("identity to a mode write", "ED4060030A041107", "EE338639F931582F699F", false);
        row("identity to a calibration read", "EF09", "EE338639F931582F699F", false);
        row("serial number to a values read", "EF0A07", "EE0100112233", false);
        row("values to an identity read", "EF06", "40037C713CC32D4444CDD5A368", false);
        row("values to a write", "EF17018150C3E803", "40037C713CC32D4444CDD5A368", false);
        row("archive records to an archive info read", "EF0F04", "4F0014040000", false);
        row("archive records to a relay read", "ED4060030A03", "4F0014040000", false);
        // The second byte decides among EF replies: 12 is not the 17 that was sent. The next row
        // shows the same for a three-byte acknowledgement.
        row("EF reply naming another EF command", "EF17018150C3E803", "EF121400", false);
        row("EF acknowledgement naming another EF command", "EF17018150C3E803", "EF1200", false);
        row("EF reply to an ED command", "ED4060030A041107", "EF1700", false);
        // The two addresses differ in their last byte alone, 03 against 04, so the whole address
        // has to be compared and not just its start.
        row("ED reply with another address of its space", "ED4060030A03", "ED4060030A041107", false);
        row("ED reply with an address of the other space", "ED4060030A041107", "EDE014021207EA", false);
        row("ED reply with an address to an EF command", "EF4A", "ED4060030A031101", false);
    }
    void reply_taken_or_dropped() {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, reply);
        QFETCH(bool, taken);
        rig r;
        // One attempt keeps the outcome plain: a dropped reply leads to a single time-out and a
        // single trace line instead of three.
        r.dev.set_attempts(1);
        r.meter.script = [&](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex(reply), 10};
        };
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        task_driver<QByteArray> t(r.dev.request(command, 500));
        // The outcome is kept and checked only after handler and level are restored, because a
        // failing QVERIFY leaves the function at once.
        const bool done = r.run(t);
        qInstallMessageHandler(old);
        debug_level = level;
        QVERIFY(done);
        QCOMPARE(t.result(), taken ? reply : QByteArray());
        // A taken reply ends the wait at 10 ms. A dropped one does not shorten it: the request
        // still runs to its full 500 ms.
        QCOMPARE(r.clock.now_ms(), qint64(taken ? 10 : 500));
        QCOMPARE(captured.filter("RX dropped, no answer to").size(), taken ? 0 : 1);
    }

    // A slow meter's late acknowledgements: a write's reply that comes after its wait has ended is a
    // late one, even of a form that names no register, and never the reply of the command after it.
    void late_acknowledgement_not_taken_data() {
        QTest::addColumn<QByteArray>("first");  // not answered in time
        QTest::addColumn<QByteArray>("late");   // its reply, during the next command's wait
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QByteArray>("fresh");
        // Form alone cannot tell these apart: ED4000 is a proper acknowledgement of the relay
        // switch too, as the table above has it. The device has to take into account that the
        // earlier write is still unanswered.
        QTest::newRow("short acknowledgement of the mode write during the relay switch")
            << QByteArray("ED4060030A041107") << QByteArray("ED4000") << QByteArray("ED4060030A031102")
            << QByteArray("ED4000");
        QTest::newRow("status of the year write during the mode write")
            << QByteArray("EDE014021207EA") << QByteArray("EDE003") << QByteArray("ED4060030A041107")
            << QByteArray("ED4000");
        QTest::newRow("short acknowledgement of the pulse write during the display write")
            << QByteArray("EF17018150C3E803") << QByteArray("EF1700") << QByteArray("EF12FD04")
            << QByteArray("EF1200");
        QTest::newRow("relay echo during a short-acknowledged write")
            << QByteArray("ED4060030A03") << QByteArray("ED4060030A031101") << QByteArray("ED4060030A041107")
            << QByteArray("ED4000");
        // Here the form would be enough, since EF09 names another command than EF17. The row shows
        // that a long record coming late is treated like a short acknowledgement.
        QTest::newRow("calibration record during the pulse write")
            << QByteArray("EF09") << QByteArray("EF0900B073290088AB3300") << QByteArray("EF17018150C3E803")
            << QByteArray("EF1700");
    }
    void late_acknowledgement_not_taken() {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, late);
        QFETCH(QByteArray, second);
        QFETCH(QByteArray, fresh);
        rig r;
        r.dev.set_attempts(1);
        // The first command goes out at 0 and is given up at 100, when the second is sent. The
        // late answer arrives at 250, within the second wait, and the fresh one at 100 + 800 =
        // 900.
        r.meter.script = [&](int n, const QByteArray&) {
            return n == 1 ? script_meter::answer{QByteArray::fromHex(late), 250}
                          : script_meter::answer{QByteArray::fromHex(fresh), 800};
        };
        task_driver<QByteArray> earlier(r.dev.request(first, 100));
        QVERIFY(r.run(earlier));
        QVERIFY(earlier.result().isEmpty());
        task_driver<QByteArray> later(r.dev.request(second, 2000));
        QVERIFY(r.run(later));
        QCOMPARE(later.result(), fresh);
        // In the first row the late and the fresh reply are the same bytes, so only the time shows
        // which one was taken: 900 means the fresh one, 250 would mean the late one.
        QCOMPARE(r.clock.now_ms(), qint64(900));
    }

    // A reply that comes late, during the wait of the next command, is taken only when it fits that
    // command; one that does not is dropped with a trace line and the wait goes on for the fresh reply.
    void stale_reply_not_taken_data() {
        QTest::addColumn<QByteArray>("first");  // its reply comes after its time-out
        QTest::addColumn<QByteArray>("stale");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QByteArray>("fresh");  // empty: the meter does not answer the second command
        QTest::addColumn<QByteArray>("taken");  // empty: the second command got no reply
        QTest::newRow("display reply during the pulse read")
            << QByteArray("EF12") << QByteArray("EF121400") << QByteArray("EF17")
            << QByteArray("EF17018150C3E803") << QByteArray("EF17018150C3E803");
        QTest::newRow("calibration record during the relay read")
            << QByteArray("EF09") << QByteArray("EF0900B073290088AB3300") << QByteArray("ED4060030A03")
            << QByteArray("ED4060030A031101") << QByteArray("ED4060030A031101");
        // Both commands address registers of the same space and differ in the last address byte
        // only, so the late mode reply must not be read as a relay state.
        QTest::newRow("mode register during the relay read")
            << QByteArray("ED4060030A04") << QByteArray("ED4060030A041107") << QByteArray("ED4060030A03")
            << QByteArray("ED4060030A031102") << QByteArray("ED4060030A031102");
        QTest::newRow("relay reply during the radio read")
            << QByteArray("ED4060030A03") << QByteArray("ED4060030A031101") << QByteArray("EF4A")
            << QByteArray("EF4A0102") << QByteArray("EF4A0102");
        QTest::newRow("identity during the mode read")
            << QByteArray("EF06") << QByteArray("EE338639F931582F699F") << QByteArray("ED4060030A04")
            << QByteArray("ED4060030A041107") << QByteArray("ED4060030A041107");
        QTest::newRow("values during the calibration read")
            << QByteArray("EF0A07") << QByteArray("40037C713CC32D4444CDD5A368") << QByteArray("EF09")
            << QByteArray("EF0900") << QByteArray("EF0900");
        QTest::newRow("year setting during the mode write")
            << QByteArray("EDE014021207EA") << QByteArray("EDE0140212") << QByteArray("ED4060030A041107")
            << QByteArray("ED4060030A041107") << QByteArray("ED4060030A041107");
        QTest::newRow("stale reply and no fresh one: nothing taken")
            << QByteArray("EF12") << QByteArray("EF121400") << QByteArray("EF17") << QByteArray()
            << QByteArray();
        // The same read is asked twice, so the late reply to the first fits the second and is
        // taken at 250, although the meter stays silent to the second command itself.
        QTest::newRow("values answer a values read")
            << QByteArray("EF0A07") << QByteArray("40037C713CC32D4444CDD5A368") << QByteArray("EF0A07")
            << QByteArray() << QByteArray("40037C713CC32D4444CDD5A368");
        QTest::newRow("identity answers an identity read")
            << QByteArray("EF06") << QByteArray("EE338639F931582F699F") << QByteArray("EF06") << QByteArray()
            << QByteArray("EE338639F931582F699F");
    }
    void stale_reply_not_taken() {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, stale);
        QFETCH(QByteArray, second);
        QFETCH(QByteArray, fresh);
        QFETCH(QByteArray, taken);
        rig r;
        r.dev.set_attempts(1);
        // Same timing as in the test above: the stale reply comes at 250, the fresh one at 900. An
        // empty fresh reply means that the meter keeps silent from the second command on.
        r.meter.script = [&](int n, const QByteArray&) {
            return n == 1 ? script_meter::answer{QByteArray::fromHex(stale), 250}
                          : script_meter::answer{QByteArray::fromHex(fresh), 800};
        };
        task_driver<QByteArray> earlier(r.dev.request_once(first, 100));
        QVERIFY(r.run(earlier));
        QVERIFY(earlier.result().isEmpty());
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        task_driver<QByteArray> later(r.dev.request(second, 2000));
        const bool done = r.run(later);
        qInstallMessageHandler(old);
        debug_level = level;
        QVERIFY(done);
        QCOMPARE(later.result(), taken);
        // In the row without a fresh reply taken is empty while stale is not, so this is false
        // there too, as it should be.
        const bool stale_fits = taken == stale;
        // A fitting stale reply ends the request at 250. Otherwise it ends with the fresh reply at
        // 100 + 800 = 900 or, with none, on the time-out at 100 + 2000 = 2100.
        QCOMPARE(r.clock.now_ms(), qint64(stale_fits ? 250 : (fresh.isEmpty() ? 2100 : 900)));
        QCOMPARE(captured.filter("RX dropped, no answer to").size(), stale_fits ? 0 : 1);
        // The stale reply was still decoded when it came.
        QCOMPARE(r.dev.rx_buf, QByteArray::fromHex(fresh.isEmpty() || stale_fits ? stale : fresh));
    }

    // A command sent without a wait is answered all the same; that answer, before or during the next
    // wait, is never taken as the reply of the waited command.
    void answer_to_unawaited_command_data() {
        QTest::addColumn<QByteArray>("unawaited");   // sent with tx_hex
        QTest::addColumn<QByteArray>("its_answer");  // empty: the meter does not answer it
        QTest::addColumn<int>("answer_after_ms");
        QTest::addColumn<int>("pause_ms");  // between the two commands
        QTest::addColumn<QByteArray>("waited");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("sends_of_waited");
        const QByteArray values = "40037C713CC32D4444CDD5A368";
        // The correction goes out at 0 and is answered at 5; the read follows at 60, and its reply
        // comes at 120. The answer is already in when the wait starts and must not end it.
        QTest::newRow("correction answered before the read")
            << QByteArray("EF1FA078E5F67C3F") << QByteArray("EF1F00") << 5 << 60 << QByteArray("EF0A07")
            << values << 1;
        // Without a pause the read is sent at 0 as well, so the correction's answer at 30 falls
        // into its wait, ahead of the read's own reply at 60.
        QTest::newRow("correction answered during the read")
            << QByteArray("EF1FA078E5F67C3F") << QByteArray("EF1F00") << 30 << 0 << QByteArray("EF0A07")
            << values << 1;
        QTest::newRow("relay switched, its answer before the read")
            << QByteArray("ED4060030A031102") << QByteArray("ED4060030A031101") << 5 << 60
            << QByteArray("ED4060030A03") << QByteArray("ED4060030A031102") << 1;
        // The hard case: the answer to the switch has the very form of a relay reading. Taken as
        // the read's reply it would report 01, while the read's own reply says 02.
        QTest::newRow("relay switched, its answer during the read")
            << QByteArray("ED4060030A031102") << QByteArray("ED4060030A031101") << 30 << 0
            << QByteArray("ED4060030A03") << QByteArray("ED4060030A031102") << 1;
        QTest::newRow("identity probe answered during another read")
            << QByteArray("EF06") << QByteArray("EE338639F931582F699F") << 30 << 0 << QByteArray("EF09")
            << QByteArray("EF0900") << 1;
        // Nothing answers the reboot, but EF0900 does not look like an answer to it, so the read's
        // reply is taken at the first attempt.
        QTest::newRow("reboot not answered") << QByteArray("EF825AA5") << QByteArray() << 0 << 0
                                             << QByteArray("EF09") << QByteArray("EF0900") << 1;
        // The read's own reply passes for the missing answer: the read is sent again, never misread.
        QTest::newRow("relay switch not answered, read at once")
            << QByteArray("ED4060030A031102") << QByteArray() << 0 << 0 << QByteArray("ED4060030A03")
            << QByteArray("ED4060030A031102") << 2;
        // Its answer is expected for 5 s: the read's reply at 4999 ms still passes for it, at 5000 ms no
        // more.
        QTest::newRow("relay switch not answered, read replied just before its answer is no longer expected")
            << QByteArray("ED4060030A031102") << QByteArray() << 0 << 4939 << QByteArray("ED4060030A03")
            << QByteArray("ED4060030A031102") << 2;
        // The read is sent at 4940 and its reply comes at 5000, just when the switch's answer
        // stops being expected, so one send is enough. The row above is one millisecond earlier
        // and needs two.
        QTest::newRow("relay switch not answered, read replied as its answer is no longer expected")
            << QByteArray("ED4060030A031102") << QByteArray() << 0 << 4940 << QByteArray("ED4060030A03")
            << QByteArray("ED4060030A031102") << 1;
        QTest::newRow("relay switch not answered, read once its answer is no longer expected")
            << QByteArray("ED4060030A031102") << QByteArray() << 0 << 5200 << QByteArray("ED4060030A03")
            << QByteArray("ED4060030A031102") << 1;
    }
    void answer_to_unawaited_command() {
        QFETCH(QByteArray, unawaited);
        QFETCH(QByteArray, its_answer);
        QFETCH(int, answer_after_ms);
        QFETCH(int, pause_ms);
        QFETCH(QByteArray, waited);
        QFETCH(QByteArray, reply);
        QFETCH(int, sends_of_waited);
        rig r;
        // Matters in the rows with two sends, where the read is repeated after its 300 ms
        // time-out. It also keeps the repeat close to the first try.
        r.dev.set_retry_pause_ms(50);
        const QByteArray unawaited_bytes = QByteArray::fromHex(unawaited);
        // Tells the commands apart by their bytes and not by their number, since a repeated read
        // has to get the same reply as the first one.
        r.meter.script = [&](int, const QByteArray& cmd) {
            if (cmd == unawaited_bytes) {
                return script_meter::answer{QByteArray::fromHex(its_answer), answer_after_ms};
            }
            return script_meter::answer{QByteArray::fromHex(reply), 60};
        };
        QSignalSpy received(&r.dev, &device_calib::signal_vudodiv5_from_device);
        r.dev.tx_hex(unawaited);
        r.run_for(pause_ms);
        task_driver<QByteArray> t(r.dev.request(waited, 300));
        QVERIFY(r.run(t));
        QCOMPARE(t.result(), reply);
        QCOMPARE(r.meter.sent.count(QByteArray::fromHex(waited)), sends_of_waited);
        // Every answer is still decoded and announced.
        const int answers = sends_of_waited + (its_answer.isEmpty() ? 0 : 1);
        // Counts replies as the device announces them, including those not taken by the request.
        // The loop stops as soon as enough have come; the equality after it then catches a
        // surplus.
        QVERIFY(r.run_until([&] { return received.count() >= answers; }, 1000));
        QCOMPARE(received.count(), answers);
        if (unawaited == "EF06") {
            QCOMPARE(r.dev.id().modem, 1234567u);
        }
    }

    void late_reply_dropped_by_next_command() {
        rig r;
        // AA01 has no known form, so it would pass as a reply if it came during a wait. It comes
        // at 150, when the first request has been over since 50 and the second has not yet been
        // sent.
        r.meter.script = [](int n, const QByteArray&) {
            return n == 1 ? script_meter::answer{QByteArray::fromHex("AA01"), 150} : script_meter::answer{};
        };
        task_driver<QByteArray> first(r.dev.request_once("01", 50));
        QVERIFY(r.run(first));
        QVERIFY(first.result().isEmpty());
        QVERIFY(r.run_until([&] { return r.dev.rx_buf == QByteArray::fromHex("AA01"); }));
        QCOMPARE(r.clock.now_ms(), qint64(150));
        // Sending empties the buffer: the old reply is not the answer to this command.
        task_driver<QByteArray> second(r.dev.request_once("02", 200));
        QVERIFY(r.run(second));
        QVERIFY(second.result().isEmpty());
        QCOMPARE(r.clock.now_ms(), qint64(350));
        // The late reply was still decoded when it came.
        QCOMPARE(r.dev.last_decoded().value("payload").toByteArray(), QByteArray("AA01"));
    }

    // The answer arrives inside the emission of the send signal, before the request has begun to
    // wait. A request that started waiting without looking for a reply first would miss it and
    // time out.
    void direct_answer_needs_no_wait() {
        rig r;
        // Added beside the connection of the rig's own meter, which has no script and stays
        // silent.
        connect(&r.dev, &device_calib::signal_vudodiv5_to_device, &r.dev,
                [&r](QByteArray) { r.dev.slot_vudodiv5_from_device(QByteArray::fromHex("EF0600")); });
        task_driver<QByteArray> t(r.dev.request("EF06", 3000));
        // Done before the clock has moved, with nothing armed.
        QVERIFY(t.is_done());
        QCOMPARE(t.result(), QByteArray("EF0600"));
        QCOMPARE(r.clock.now_ms(), qint64(0));
        QCOMPARE(r.clock.armed_count(), 0);
    }

    void other_meter_does_not_end_the_wait() {
        rig r;
        device_calib& a = r.dev;
        device_calib b;
        // Both meters share one run and one clock, so the only thing that keeps their replies
        // apart is the object they arrive on.
        b.set_scope(&r.scope);
        script_meter meter_b(&b, &r.clock);
        r.meter.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EE001340005B00000001"), 300};
        };
        meter_b.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EE003621006700000002"), 30};
        };
        // Sent without a wait; its answer at 30 ms falls into the wait of the first object, which
        // must go on until its own reply at 300.
        b.tx_hex("EF06");
        task_driver<QByteArray> t(a.request_once("EF06", 3000));
        QVERIFY(r.run(t));
        QCOMPARE(t.result(), QByteArray("EE001340005B00000001"));
        QCOMPARE(r.clock.now_ms(), qint64(300));
        // The other meter's reply was handled during the wait, on its own object.
        QCOMPARE(b.id().modem, 2u);
        QCOMPARE(a.id().modem, 1u);
        // The third byte of the identity reply, 36, is the hardware code.
        QCOMPARE(b.id().hw_code, 0x36);
    }

    // Two requests pending at once on two meter objects: each ends with its own reply, when it comes.
    void two_requests_pending_at_once() {
        rig r;
        device_calib& a = r.dev;
        device_calib b;
        b.set_scope(&r.scope);
        script_meter meter_b(&b, &r.clock);
        r.meter.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EF06A1"), 400};
        };
        meter_b.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EF06B1"), 50};
        };
        task_driver<QByteArray> outer(a.request("EF06", 2000));
        // Puts the second request at 20 ms, so its reply after 50 ms comes at 70. The first one,
        // asked earlier, is answered at 400 and must still be pending then.
        r.run_for(20);
        task_driver<QByteArray> inner(b.request("EF06", 1000));
        QVERIFY(r.run(inner));
        QCOMPARE(inner.result(), QByteArray("EF06B1"));
        QCOMPARE(r.clock.now_ms(), qint64(70));
        QVERIFY(!outer.is_done());
        QVERIFY(r.run(outer));
        QCOMPARE(outer.result(), QByteArray("EF06A1"));
        QCOMPARE(r.clock.now_ms(), qint64(400));
        // One send on each side shows that neither request timed out or was repeated because of
        // the other.
        QCOMPARE(r.meter.sent.size(), 1);
        QCOMPARE(meter_b.sent.size(), 1);
    }

    // Without a run, the waits are on the station's real clock; none ends early.
    void without_a_scope_the_waits_take_real_time() {
        device_calib dev;
        dev.set_attempts(2);
        dev.set_retry_pause_ms(50);
        // Has no script and so stays silent. It is here to record the time of each send on the
        // clock that the device's waits use.
        script_meter meter(&dev, real_clock::instance());
        QElapsedTimer t;
        t.start();
        // Two time-outs of 100 ms with one pause of 50 between them make 250 ms.
        QVERIFY(run_to_end(dev.request("EF0A07", 100)).isEmpty());
        const qint64 took = t.elapsed();
        QVERIFY2(took >= 2 * 100 + 50, qPrintable(QString::number(took)));
        // The upper bound leaves 2000 ms of slack for a busy machine; the lower bound above has
        // none, since a wait must not end early.
        QVERIFY2(took < 2 * 100 + 50 + 2000, qPrintable(QString::number(took)));
        QCOMPARE(meter.sent.size(), 2);
        QVERIFY2(meter.sent_at[1] - meter.sent_at[0] >= 100 + 50,
                 qPrintable(QString::number(meter.sent_at[1])));
    }

    void module_settings_traced_short_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("traced");
        QTest::addColumn<QString>("hidden");
        // The blank between the digits is not sent, and the trace stops after the third byte. The
        // last column is a piece of the command that must not show up anywhere in the trace line.
        QTest::newRow("2G settings") << QByteArray("EF46022261622 22C2275222C227365637265742200")
                                     << "\"EF4602\""
                                     << "736563726574";
        QTest::newRow("lower case") << QByteArray("ef4605226162220a22706173730a00") << "\"EF4605\""
                                    << "70617373";
        QTest::newRow("type read") << QByteArray("EF46") << "\"EF46\""
                                   << "";
        QTest::newRow("three bytes") << QByteArray("EF4602") << "\"EF4602\""
                                     << "";
        QTest::newRow("other command") << QByteArray("ef0a07") << "\"EF0A07\""
                                       << "";
        // For this command and the next one only two bytes are kept, one fewer than for the module
        // settings.
        QTest::newRow("reboot with its key") << QByteArray("EF825AA5") << "\"EF82\""
                                             << "5AA5";
        QTest::newRow("unlock with its key") << QByteArray("ef85a5c3") << "\"EF85\""
                                             << "A5C3";
    }
    void module_settings_traced_short() {
        QFETCH(QByteArray, command);
        QFETCH(QString, traced);
        QFETCH(QString, hidden);
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        rig r;
        r.dev.tx_hex(command);
        qInstallMessageHandler(old);
        debug_level = level;
        // Only the trace is shortened: the meter gets the complete command.
        QCOMPARE(r.meter.sent, QList<QByteArray>{QByteArray::fromHex(command)});
        // Other trace lines may have been captured too, as the handler is in place while the rig
        // is built, so the transmit line is picked out by its mark.
        const QStringList tx = captured.filter(" TX ");
        QCOMPARE(tx.size(), 1);
        // The expected text includes the closing quote, so nothing may follow the bytes that are
        // kept.
        QVERIFY2(tx[0].endsWith(traced), qPrintable(tx[0]));
        // contains() is true for an empty string, so rows with nothing to hide must skip this.
        // Case is ignored because a leak in lower case would be one as well.
        if (!hidden.isEmpty()) {
            QVERIFY(!tx[0].contains(hidden, Qt::CaseInsensitive));
        }
    }

    void rx_traced() {
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        // A device without a run and without a request still traces what it receives; the slot is
        // called directly.
        device_calib dev;
        dev.slot_vudodiv5_from_device(QByteArray::fromHex("ef0a"));
        qInstallMessageHandler(old);
        debug_level = level;
        QCOMPARE(captured.filter(" RX ").size(), 1);
        QVERIFY(captured.filter(" RX ")[0].endsWith("\"EF0A\""));
    }

    void rx_echo_of_module_settings_traced_short_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("traced");
        QTest::addColumn<QString>("hidden");
        QTest::newRow("echoed settings")
            << QByteArray("EF460222616222 2C2275222C227365637265742200")
            << QByteArray::fromHex("EF460222616222 2C2275222C227365637265742200") << "\"EF4602\""
            << "736563726574";
        // The shortening goes by the reply itself and not just by the command before it: EF06 was
        // sent last, yet the settings bytes are hidden.
        QTest::newRow("late echo after another command")
            << QByteArray("EF06") << QByteArray::fromHex("EF460222616222 2C2275222C227365637265742200")
            << "\"EF4602\""
            << "736563726574";
        // Starts with the same EF46, but it follows the bare type read and is therefore shown
        // whole.
        QTest::newRow("type read reply kept")
            << QByteArray("EF46") << QByteArray::fromHex("EF4607424336") << "\"EF4607424336\""
            << "";
        QTest::newRow("other reply after settings")
            << QByteArray("EF4605226162220A22700A00") << QByteArray::fromHex("EF4707414243")
            << "\"EF4707414243\""
            << "";
    }
    void rx_echo_of_module_settings_traced_short() {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, reply);
        QFETCH(QString, traced);
        QFETCH(QString, hidden);
        const int level = debug_level;
        debug_level = 1;
        captured.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        device_calib dev;
        // Has to come before the reply, since the last command sent decides whether a reply
        // starting with EF46 is shown in full. Nothing is connected to the send signal, so the
        // command goes nowhere.
        dev.tx_hex(command);
        dev.slot_vudodiv5_from_device(reply);
        qInstallMessageHandler(old);
        debug_level = level;
        // The buffer keeps each byte; what is hidden is hidden in the trace only.
        QCOMPARE(dev.rx_buf, reply);
        const QStringList rx = captured.filter(" RX ");
        QCOMPARE(rx.size(), 1);
        QVERIFY2(rx[0].endsWith(traced), qPrintable(rx[0]));
        if (!hidden.isEmpty()) {
            QVERIFY(!rx[0].contains(hidden, Qt::CaseInsensitive));
        }
    }

    void clear_keeps_decoded_reply() {
        device_calib dev;
        // These three replies fill the identity, the measurements and the counted frames, and last
        // a calibration record, so that clear() has something to reset.
        dev.parse(QByteArray::fromHex("EE338639F931582F699F"));
        dev.parse(reply_bytes::values_reply(1, reply_bytes::rec("A078", 5000)));
        dev.parse(QByteArray::fromHex("EF09") + QByteArray(17, '\x01'));
        dev.rx_buf = "x";
        dev.tx_last = "EF09";
        dev.is_reference = dev.is_ready = true;
        // Set against its starting value, so that the check after clear() shows clear() setting it
        // again.
        dev.identity_pending = false;
        // Taken before clear() and compared at the end: the map of the last decoded reply is the
        // one thing here that clear() must leave alone.
        const QVariantMap parsed = dev.last_decoded();
        dev.clear();
        QVERIFY(dev.identity_pending);
        QCOMPARE(dev.id().modem, 0u);
        QVERIFY(dev.rx_buf.isEmpty() && dev.tx_last.isEmpty());
        QVERIFY(dev.id().hw_version.isNull() && dev.id().sw_version.isNull());
        QCOMPARE(dev.id().hw_code, 0);
        QCOMPARE(dev.id().hw_rev, 0);
        QVERIFY(!dev.is_reference && !dev.is_ready);
        QVERIFY(dev.counted_frames().isEmpty());
        // Goes through the set by index, so a value that clear() missed fails here whatever its
        // name.
        for (int i = 0; i < measure_set::count; ++i) {
            QCOMPARE(dev.measurements()[i], 0.0f);
        }
        QCOMPARE(dev.last_decoded(), parsed);
    }

    void fresh_object() {
        QObject parent;
        // Owned by the parent, which deletes it at the end of the test.
        auto* dev = new device_calib(&parent);
        QCOMPARE(dev->parent(), &parent);
        QVERIFY(dev->identity_pending);
        QCOMPARE(dev->id().modem, 0u);
        QVERIFY(dev->last_decoded().isEmpty());
        QCOMPARE(dev->getSoftwareVersionFloat(), 0.0f);
    }

    void use_count_d_twice() {
        device_calib dev;
        for (int frame = 4; frame <= 6; ++frame) {
            // Each frame adds to the running sums. Code A078 carries thousandths, so 230000 is 230
            // and three frames give 690; BF78 is taken as it is, so three times -10 gives -30.
            dev.parse(reply_bytes::values_reply(
                frame, reply_bytes::rec("A078", 230000) + reply_bytes::rec("BF78", -10)));
        }
        QCOMPARE(dev.measurements().UA, 690.0f);
        QCOMPARE(dev.measurements().QC, -30.0f);
        QCOMPARE(dev.counted_frames(), (QList<int>{4, 5, 6}));
        // Turns the sums into means over the three counted frames: 690 / 3 = 230 and -30 / 3 =
        // -10.
        dev.use_count_d();
        QCOMPARE(dev.measurements().UA, 230.0f);
        QCOMPARE(dev.measurements().QC, -10.0f);
        // A second call must not divide again, or UA would drop to about 76.7.
        dev.use_count_d();
        QCOMPARE(dev.measurements().UA, 230.0f);
        QCOMPARE(dev.measurements().QC, -10.0f);
        dev.clear_d();
        QCOMPARE(dev.measurements().UA, 0.0f);
        QVERIFY(dev.counted_frames().isEmpty());
    }

    void software_version_number_data() {
        QTest::addColumn<QString>("sw");
        QTest::addColumn<float>("number");
        QTest::newRow("0.0.5.11") << "0.0.5.11" << 5.11f;
        QTest::newRow("0.0.6.7") << "0.0.6.7" << 6.07f;
        QTest::newRow("0.0.6.3") << "0.0.6.3" << 6.03f;
        // The first two parts play no role, here 1 and 2.
        QTest::newRow("1.2.15.15") << "1.2.15.15" << 15.15f;
        // Anything but exactly four parts gives 0, which is below the number of any row with a
        // real version.
        QTest::newRow("three parts") << "0.5.11" << 0.0f;
        QTest::newRow("five parts") << "0.0.5.11.1" << 0.0f;
        QTest::newRow("empty") << "" << 0.0f;
        QTest::newRow("null") << QString() << 0.0f;
        // The empty third part still counts as one of the four and is read as 0, leaving 7 / 100.
        QTest::newRow("empty part kept") << "0.0..7" << 0.07f;
    }
    void software_version_number() {
        QFETCH(QString, sw);
        QFETCH(float, number);
        device_calib dev;
        // Works on a copy and hands the whole identity back, so the other fields stay as the
        // device had them.
        identity who = dev.id();
        who.sw_version = sw;
        dev.set_id(who);
        // QCOMPARE on floats allows a small relative difference, so rounding in the sum does not
        // matter here.
        QCOMPARE(dev.getSoftwareVersionFloat(), number);
    }

    void attempts_and_pause_settable_data() {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("pause_ms");
        QTest::addColumn<int>("sends");
        QTest::newRow("one attempt") << 1 << 1000 << 1;
        QTest::newRow("five attempts, short pause") << 5 << 50 << 5;
        // Zero attempts must not mean that nothing is sent: the command goes out once and, with no
        // second attempt, the pause is not used.
        QTest::newRow("below one counts as one") << 0 << 50 << 1;
        QTest::newRow("no pause") << 3 << 0 << 3;
    }
    void attempts_and_pause_settable() {
        QFETCH(int, attempts);
        QFETCH(int, pause_ms);
        QFETCH(int, sends);
        rig r;
        // The defaults, which other tests rely on for their timing, are checked before they are
        // changed.
        QCOMPARE(r.dev.attempts(), 3);
        QCOMPARE(r.dev.retry_pause_ms(), 1000);
        r.dev.set_attempts(attempts);
        r.dev.set_retry_pause_ms(pause_ms);
        task_driver<QByteArray> t(r.dev.request("EF0A07", 50));
        QVERIFY(r.run(t));
        QVERIFY(t.result().isEmpty());
        QCOMPARE(r.meter.sent.size(), sends);
        for (int i = 1; i < r.meter.sent_at.size(); ++i) {
            QCOMPARE(r.meter.sent_at[i] - r.meter.sent_at[i - 1], qint64(50 + pause_ms));
        }
        // Pauses lie between attempts only, so there is one fewer than there are sends. Five
        // attempts with a pause of 50 give 5 * 50 + 4 * 50 = 450 ms.
        QCOMPARE(r.clock.now_ms(), qint64(sends * 50 + (sends - 1) * pause_ms));
    }

    // A run that ends or is stopped while a request waits ends the wait at once: nothing more is sent,
    // nothing stays armed, nothing of the request goes on, and it is no exchange failure.
    void stop_ends_the_wait_data() {
        QTest::addColumn<int>("stop_at_ms");
        QTest::addColumn<int>("sends_before");
        QTest::addColumn<bool>("end_scope");
        QTest::addColumn<bool>("destroy_task");
        // The time-out is 500 and the pause 1000, so the first attempt lasts from 0 to 500, the
        // pause until 1500 and the second attempt until 2000. The three moments lie inside these
        // spans, and each is combined with three ways to stop.
        const struct {
            const char* when;
            int at;
            int sends;
        } moments[] = {{"during the first attempt", 200, 1},
                       {"during the pause", 1000, 1},
                       {"during the second attempt", 1750, 2}};
        for (const auto& m : moments) {
            QTest::addRow("scope ends %s", m.when) << m.at << m.sends << true << false;
            QTest::addRow("task destroyed %s", m.when) << m.at << m.sends << false << true;
            QTest::addRow("stop (both) %s", m.when) << m.at << m.sends << true << true;
        }
    }
    void stop_ends_the_wait() {
        QFETCH(int, stop_at_ms);
        QFETCH(int, sends_before);
        QFETCH(bool, end_scope);
        QFETCH(bool, destroy_task);
        rig r;
        QCOMPARE(r.dev.scope(), &r.scope);
        // Silent to EF0A07, so that request stays pending, but ready to answer EF06, which shows
        // afterwards whether the device still works.
        r.meter.script = [](int, const QByteArray& cmd) {
            return cmd == QByteArray::fromHex("EF06")
                       ? script_meter::answer{QByteArray::fromHex("EF0600"), 10}
                       : script_meter::answer{};
        };
        // Held by pointer, so that the driver and the task inside it can be destroyed in the
        // middle of a wait.
        auto t = std::make_unique<task_driver<QByteArray>>(r.dev.request("EF0A07", 500));
        r.run_for(stop_at_ms);
        QCOMPARE(r.meter.sent.size(), sends_before);
        // Exactly one timer, the time-out or the pause: the two are not armed together.
        QCOMPARE(r.clock.armed_count(), 1);
        if (end_scope) {
            r.scope.end();
        }
        if (destroy_task) {
            t.reset();
        }
        // Checked before any events are handled, so the stop itself must disarm the timer and not
        // leave that to the event loop.
        QCOMPARE(r.clock.armed_count(), 0);
        // Far more than the 3500 ms that all three attempts and both pauses would take, so a
        // request that had gone on would show in the number of sends.
        r.run_for(100000);
        QCOMPARE(r.meter.sent.size(), sends_before);
        // The driver is gone in the rows that destroy it. Where it still exists the task must not
        // count as done, since ending the run gives the request no result.
        QVERIFY(!t || !t->is_done());
        if (end_scope) {
            // Nothing goes out once it has ended, and no wait starts.
            r.dev.tx_hex("EF06");
            // The meter would answer this command after 10 ms, so a request that is still pending
            // shows that nothing was sent.
            task_driver<QByteArray> after(r.dev.request("EF06", 500));
            r.run_for(10000);
            QVERIFY(!after.is_done());
            QCOMPARE(r.clock.armed_count(), 0);
            QCOMPARE(r.meter.sent.size(), sends_before);
        } else {
            // The object serves the next request as before.
            task_driver<QByteArray> after(r.dev.request("EF06", 500));
            QVERIFY(r.run(after, 1000));
            QCOMPARE(after.result(), QByteArray("EF0600"));
        }
    }

    // A run that has ended (or gone) drops the sends, starts no wait and never hands a request an
    // earlier reply.
    void ended_scope_drops_sends_and_starts_no_wait_data() {
        QTest::addColumn<bool>("scope_gone");
        QTest::addColumn<bool>("once");
        QTest::newRow("ended, request") << false << false;
        QTest::newRow("ended, one attempt") << false << true;
        QTest::newRow("gone, request") << true << false;
        QTest::newRow("gone, one attempt") << true << true;
    }
    void ended_scope_drops_sends_and_starts_no_wait() {
        QFETCH(bool, scope_gone);
        QFETCH(bool, once);
        // Clock and run are built here by hand instead of with a rig, because some rows destroy
        // the run while the device is still in use.
        virtual_clock clock;
        clock.set_manual(true);
        auto scope = std::make_unique<run_scope>(&clock);
        device_calib dev;
        dev.set_scope(scope.get());
        script_meter meter(&dev, &clock);
        meter.script = [](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex("EF0600"), 10};
        };
        // A normal exchange first. It leaves a reply in the device that the later request must not
        // be given.
        task_driver<QByteArray> before(dev.request("EF06", 500));
        // Makes the answer due. The local event loop below then delivers it if that has not
        // happened yet.
        clock.advance(10);
        QVERIFY(before.wait(1000));
        QCOMPARE(before.result(), QByteArray("EF0600"));
        if (scope_gone) {
            // The device was given this run by pointer and must notice that it is gone, as no new
            // one is set.
            scope.reset();
        } else {
            scope->end();
        }
        dev.tx_hex("EF0A07");
        task_driver<QByteArray> after(once ? dev.request_once("EF09", 500) : dev.request("EF09", 500));
        QCoreApplication::processEvents();
        QVERIFY(!after.is_done());
        QCOMPARE(clock.armed_count(), 0);
        clock.advance(100000);
        // Lets the real event loop turn for a moment, so that anything queued by the jump of the
        // clock is handled before the checks.
        QTest::qWait(10);
        QVERIFY(!after.is_done());
        // Just the first command went out: both the send without a wait and the new request were
        // dropped.
        QCOMPARE(meter.sent, QList<QByteArray>{QByteArray::fromHex("EF06")});
    }

    // A new run bound while the old one's request waits does not revive that wait.
    void new_scope_does_not_revive_an_old_wait() {
        rig r;
        auto* first = new run_scope(&r.clock);
        run_scope second(&r.clock);
        // Takes the place of the rig's own run, which this test does not use. The first run lives
        // on the heap so that it can be deleted before the test ends.
        r.dev.set_scope(first);
        r.meter.script = [](int, const QByteArray& cmd) {
            return cmd == QByteArray::fromHex("EF06") ? script_meter::answer{QByteArray::fromHex("EF06"), 10}
                                                      : script_meter::answer{};
        };
        task_driver<QByteArray> old(r.dev.request("EF0A07", 500));
        r.run_for(100);
        // A new connection: the old run ends and goes, the new one is bound while the old request waits.
        first->end();
        // Bound after the old run has ended and before it is deleted, so the device passes from
        // one existing run to the next.
        r.dev.set_scope(&second);
        delete first;
        // The old request's time-out, due at 500, went with its run, and binding the new run has
        // not armed it again.
        QCOMPARE(r.clock.armed_count(), 0);
        // The new run's requests go as usual; the old one neither sends nor takes their replies.
        task_driver<QByteArray> fresh(r.dev.request("EF06", 500));
        QVERIFY(r.run(fresh));
        QCOMPARE(fresh.result(), QByteArray("EF06"));
        r.run_for(10000);
        QVERIFY(!old.is_done());
        // The old request would have been repeated within these 10 seconds if it had come back to
        // life.
        QCOMPARE(r.meter.sent,
                 (QList<QByteArray>{QByteArray::fromHex("EF0A07"), QByteArray::fromHex("EF06")}));
    }

    // A pause of a run ends on time; one pending when the run ends ends with it and goes no further.
    void scope_pause() {
        rig r;
        QSignalSpy ended(&r.scope, &run_scope::signal_ended);
        bool over = false;
        // A coroutine lambda reaches its captures through the lambda object and not through copies
        // of its own. This object must therefore outlive each task made from it, which it does by
        // being a named local declared before the drivers. The parameter ms is copied into the
        // coroutine.
        auto pause = [&r, &over](int ms) -> step_task<void> {
            over = false;
            co_await pause_for(&r.scope, ms);
            over = true;
        };
        task_driver<void> short_one(pause(20));
        QVERIFY(r.run(short_one));
        QCOMPARE(r.clock.now_ms(), qint64(20));
        task_driver<void> long_one(pause(5000));
        r.run_for(30);
        // Ends the run 30 ms into a pause of 5000. The line after co_await must not run then, so
        // over stays false however far the clock moves.
        r.scope.end();
        QCOMPARE(r.clock.armed_count(), 0);
        r.run_for(10000);
        QVERIFY(!over);
        QVERIFY(r.scope.is_ended());
        // Ending twice is allowed, and the signal is sent just for the first time.
        r.scope.end();
        QCOMPARE(ended.size(), 1);
        // On a run that has already ended the pause arms nothing and never comes back, even though
        // it is shorter than the time that passes.
        task_driver<void> after(pause(10));
        QCOMPARE(r.clock.armed_count(), 0);
        r.run_for(100);
        QVERIFY(!over);
    }

    // The typed reads: the same command on the line as require(), the reply decoded, a reply of
    // another kind without a value, none at all lost.
    void typed_reads_data() {
        QTest::addColumn<QString>("read");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("got");
        const QByteArray relay = "ED4060030A03";
        QTest::newRow("relay closed") << "relay" << relay << QByteArray("ED4060030A031101") << "closed";
        QTest::newRow("relay open") << "relay" << relay << QByteArray("ED4060030A031102") << "open";
        // 01 is closed and 02 is open; any other byte still gives a value, the state unknown,
        // rather than no value.
        QTest::newRow("relay other state") << "relay" << relay << QByteArray("ED4060030A031103") << "unknown";
        QTest::newRow("relay silent") << "relay" << relay << QByteArray() << "lost";
        // The byte after EF46 is the index, here 3, and the rest is text, so the row spells its
        // letters as hex.
        QTest::newRow("module type") << "type" << QByteArray("EF46")
                                     << QByteArray("EF4603") + QByteArray("NB").toHex() << "3 NB";
        // An index without text gives no value, but the meter did answer, so the result is "none"
        // and not "lost".
        QTest::newRow("module type cut") << "type" << QByteArray("EF46") << QByteArray("EF4603") << "none";
        QTest::newRow("module state")
            << "state" << QByteArray("EF47") << QByteArray("EF4705") + QByteArray("OK").toHex() << "5 OK";
        QTest::newRow("module state silent") << "state" << QByteArray("EF47") << QByteArray() << "lost";
        // Last downlink time at bytes 40..43, least significant first.
        QTest::newRow("radio status")
            << "radio" << QByteArray("EF4A")
            << QByteArray("EF4A2C") + QByteArray(80, '0') + QByteArray("78563412") << "305419896";
        // Channel number 1, then 32 bytes of 11. The first four make 0x11111111, which is
        // 286331153.
        QTest::newRow("calibration record")
            << "record" << QByteArray("EF09") << QByteArray("EF09") + QByteArray("01") + QByteArray(64, '1')
            << "1:286331153";
        // Laid out as in values_reply(): frame 5, head 1, time 0x64 = 100, then one record. Its
        // value 0x1482 is 5250 thousandths, so 5.25.
        QTest::newRow("values, IA") << "values" << QByteArray("EF0A07")
                                    << QByteArray("400501000000649F7900001482") << "5.25";
    }
    void typed_reads() {
        QFETCH(QString, read);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, reply);
        QFETCH(QString, got);
        rig r;
        r.dev.set_attempts(1);
        r.meter.script = [&reply](int, const QByteArray&) {
            return script_meter::answer{QByteArray::fromHex(reply), 10};
        };
        // Brings the result types down to one string for the table. Lost is tested first, and show
        // is called only when there is a value to read, so an absent one is never dereferenced.
        const auto seen = [](const auto& t, auto show) -> QString {
            if (t.lost) {
                return QStringLiteral("lost");
            }
            return t.value ? show(*t.value) : QStringLiteral("none");
        };
        QString out;
        const auto module = [](const module_report& m) {
            return QString::number(m.index) + QLatin1Char(' ') + m.text;
        };
        // Each read returns a task of its own type, so each branch needs its own driver; only the
        // string leaves the branch. An unknown name in a row would end up in the last branch and
        // read measurements.
        if (read == QLatin1String("relay")) {
            task_driver<typed_reply<relay_reply::state>> t(r.dev.read_relay(1000));
            QVERIFY(r.run(t));
            out = seen(t.result(), [](relay_reply::state s) {
                return s == relay_reply::state::closed ? QStringLiteral("closed")
                       : s == relay_reply::state::open ? QStringLiteral("open")
                                                       : QStringLiteral("unknown");
            });
        } else if (read == QLatin1String("type") || read == QLatin1String("state")) {
            task_driver<typed_reply<module_report>> t(
                read == QLatin1String("type") ? r.dev.read_module_type(1000) : r.dev.read_module_state(1000));
            QVERIFY(r.run(t));
            out = seen(t.result(), module);
        } else if (read == QLatin1String("radio")) {
            task_driver<typed_reply<radio_status_record>> t(r.dev.read_radio_status(1000));
            QVERIFY(r.run(t));
            out = seen(t.result(), [](const radio_status_record& rec) {
                return QString::number(rec.last_downlink_time());
            });
        } else if (read == QLatin1String("record")) {
            task_driver<typed_reply<calib_reply>> t(r.dev.read_calib_record(1000));
            QVERIFY(r.run(t));
            // The list of channels may be empty even when the reply was decoded, so it is checked
            // before its first entry is used.
            out = seen(t.result(), [](const calib_reply& c) {
                return c.channels.isEmpty()
                           ? QStringLiteral("no channel")
                           : QStringLiteral("%1:%2").arg(c.channels[0].number).arg(c.channels[0].v);
            });
        } else {
            task_driver<typed_reply<measure_reply>> t(r.dev.read_measurement(1000));
            QVERIFY(r.run(t));
            out =
                seen(t.result(), [](const measure_reply& m) { return QString::number(double(m.values.IA)); });
        }
        QCOMPARE(out, got);
        // Exactly one send with the expected bytes, for the silent rows too, since only one
        // attempt is allowed.
        QCOMPARE(r.meter.sent, QList<QByteArray>{QByteArray::fromHex(command)});
    }

    void version_from_identity() {
        device_calib dev;
        // This identity stops before the modem number. Its last byte, 63, gives the version: 6 as
        // the whole part and 3 as hundredths, so 6.03.
        dev.parse(QByteArray::fromHex("EE0013400063"));
        QCOMPARE(dev.getSoftwareVersionFloat(), 6.03f);
        // QCOMPARE above tolerates a small difference, while code that compares versions with >=
        // does not. This makes sure that the sum does not come out a hair below 6.03.
        QVERIFY(dev.getSoftwareVersionFloat() >= 6.03f);
    }
};

// Sets up a QCoreApplication without a GUI, which processEvents() and the local event loops of the
// drivers need.
QTEST_GUILESS_MAIN(tst_device_calib)
#include "tst_device_calib.moc"
