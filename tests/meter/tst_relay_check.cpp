/*
 * Runs relay_check against a simulated meter on a virtual clock. The rig passes each command that
 * device_calib sends to relay_meter and hands the answer back 10 ms later, while a task driver
 * carries the opening and closing coroutines to their end. The tables apply faults, currents
 * around the limit and a slow relay to two profiles, calibration and inspection. They check the
 * verdict, the message, the measurements handed on and the exact order of commands.
 */
#include <QTest>
#include <algorithm>
#include <functional>

#include "async/run_scope.h"
#include "async/virtual_clock.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/relay_check.h"
#include "meter/station_texts.h"
#include "reply_bytes.h"
#include "task_driver.h"

namespace {

using namespace reply_bytes;
namespace cmd = meter_commands;

// A meter with a load relay on the far side of the object: the relay register answers reads and writes
// with its state, the values read give the currents of that state.
struct relay_meter {
    // The state at the start. With obeys false it stays closed, which is how the stuck fault leads
    // to "not opened".
    bool closed = true;
    bool obeys = true;     // false: the relay stays as it is
    bool measures = true;  // false: the values read goes unanswered
    float open_amps[3] = {0, 0, 0};
    // Amperes on A, B and C in that order. Load on A alone is enough for the closing half to pass.
    float closed_amps[3] = {1.5f, 0, 0};
    // Raised before each values reply and sent as frame % 200 + 1: the first reply carries 2, the
    // numbers stay within 1 to 200, and neighbouring replies never share one.
    int frame = 0;
    // Every command received, answered or not, as upper-case hex; commands_in_order compares this
    // list.
    QList<QByteArray> sent;

    // Takes upper-case hex and returns raw bytes. An empty result means that the meter stays
    // silent.
    QByteArray answer(const QByteArray& hex) {
        sent.append(hex);
        if (hex.startsWith(cmd::relay_read)) {
            // Reads and writes of the relay share a prefix and differ in length: more than 12 hex
            // digits, that is six bytes, is a write. Without this test a plain read would open the
            // relay.
            if (hex.size() > 12 && obeys) {
                closed = hex == cmd::relay_on;
            }
            // The answer gives the state after the command, so a relay that does not obey answers
            // a write with its old state.
            return hx(closed ? cmd::relay_on : cmd::relay_off);
        }
        if (hex == cmd::measure && measures) {
            // The relay state at the moment of the request picks the currents; 1.5 A goes out as
            // 1500.
            const float* a = closed ? closed_amps : open_amps;
            // IA, IB and IC in thousandths of an ampere.
            return values_reply(++frame % 200 + 1, rec("9F79", int(a[0] * 1000)) +
                                                       rec("B379", int(a[1] * 1000)) +
                                                       rec("C779", int(a[2] * 1000)));
        }
        return QByteArray();
    }
};

// The order of members matters: scope holds a pointer to clock and dev one to scope, so each must
// be built after what it points to and destroyed before it. replies comes last, so it goes first
// and takes the connections made on it along.
struct rig {
    virtual_clock clock;
    run_scope scope{&clock};
    device_calib dev;
    relay_meter meter;
    QObject replies;

    rig() {
        // Time moves only as the test advances it, so waits of many seconds in a profile need not
        // pass in real time.
        clock.set_manual(true);
        dev.set_scope(&scope);
        dev.set_attempts(1);
        QObject::connect(&dev, &device_calib::signal_vudodiv5_to_device, &replies, [this](QByteArray arr) {
            const QByteArray reply = meter.answer(arr.toHex().toUpper());
            if (reply.isEmpty()) {
                return;
            }
            // The reply is delivered from a timer and not from inside the signal, so dev has
            // finished sending before its receiving slot runs.
            clock_timer* t = clock.make_timer(&replies);
            QObject::connect(t, &clock_timer::signal_due, &replies, [this, t, reply] {
                // The timer is emitting this very signal and its connection holds the captured
                // reply, so it must not be deleted on the spot.
                t->deleteLater();
                dev.slot_vudodiv5_from_device(reply);
            });
            t->start(10);
        });
    }

    // Closes only after opening has passed; otherwise the result of opening is returned and no
    // closing command goes out.
    relay_check::result run(const relay_check::profile& p) {
        relay_check check(&dev, &scope, p);
        auto both = [](relay_check* c) -> step_task<relay_check::result> {
            relay_check::result r = co_await c->open();
            if (r.what == relay_check::verdict::passed) {
                r = co_await c->close();
            }
            co_return r;
        };
        // Declared after check and the lambda, so the task is destroyed while both still exist.
        task_driver<relay_check::result> t(both(&check));
        // Gives up after 600000 ms, ten minutes of virtual time, so a check that never ends fails
        // instead of hanging.
        if (!run_clock_until(
                clock, [&t] { return t.is_done(); }, 600000)) {
            // qFail only records the failure and does not leave the function, so a result must
            // still be returned.
            QTest::qFail("the relay test did not end", __FILE__, __LINE__);
            return {};
        }
        return t.result();
    }
};

// Builds the two parameter sets under test. What a branch does not set keeps the default of
// relay_check::profile; the two texts are what the verdict rows expect back from message().
relay_check::profile station(bool calibration) {
    relay_check::profile p;
    p.not_opened = QStringLiteral("not opened");
    p.not_closed = QStringLiteral("not closed");
    if (calibration) {
        p.state_ms = 11000;
        p.passes = 21;
        p.settle_ms = 2000;
        p.window_ms = 10000;
        p.confirm_closed = true;
        p.third_current_optional = true;
        p.quiet_reclose_read = true;
    } else {
        p.last_close_awaited = true;
    }
    return p;
}

using V = relay_check::verdict;

// Crosses the data table as an int, which apply() casts back, so it needs no metatype declaration.
enum class fault { healthy, stuck, stuck_open, leak_c, leak_a_and_b, no_load_a, silent };

void apply(int f, relay_meter& m) {
    switch (fault(f)) {
        case fault::healthy:
            break;
        case fault::stuck:
            m.obeys = false;
            break;
        case fault::stuck_open:
            m.obeys = false;
            // Starting open lets the opening half pass, so the failure shows up only on closing.
            m.closed = false;
            break;
        case fault::leak_c:
            m.open_amps[2] = 0.2f;
            break;
        case fault::leak_a_and_b:
            // Both phases are over the limit, so the row checks which one is named.
            m.open_amps[0] = 0.3f;
            m.open_amps[1] = 0.3f;
            break;
        case fault::no_load_a:
            // Below the 0.1 A limit, with B and C at zero, so no phase carries a load.
            m.closed_amps[0] = 0.05f;
            break;
        case fault::silent:
            // The relay register still answers, so the check gets through opening and loses the
            // meter at the first reading of values.
            m.measures = false;
            break;
    }
}

}  // namespace

Q_DECLARE_METATYPE(relay_check::verdict)

class tst_relay_check : public QObject {
    Q_OBJECT

private slots:
    void verdicts_data() {
        QTest::addColumn<bool>("calibration");
        QTest::addColumn<int>("fault");
        QTest::addColumn<relay_check::verdict>("verdict");
        // '\0' stands for no phase; only current_open names one.
        QTest::addColumn<char>("phase");
        QTest::addColumn<QString>("message");
        for (bool calib : {false, true}) {
            const char* who = calib ? "calibration" : "inspection";
            QTest::addRow("%s: healthy", who)
                << calib << int(fault::healthy) << V::passed << '\0' << station_texts::relay_ok();
            QTest::addRow("%s: stuck closed", who)
                << calib << int(fault::stuck) << V::not_opened << '\0' << "not opened";
            QTest::addRow("%s: stuck open", who)
                << calib << int(fault::stuck_open) << V::not_closed << '\0' << "not closed";
            QTest::addRow("%s: current on C while open", who)
                << calib << int(fault::leak_c) << V::current_open << 'C'
                << station_texts::current_with_relay_open('C');
            QTest::addRow("%s: A named before B", who) << calib << int(fault::leak_a_and_b) << V::current_open
                                                       << 'A' << station_texts::current_with_relay_open('A');
            QTest::addRow("%s: no load on A", who) << calib << int(fault::no_load_a) << V::no_current_closed
                                                   << '\0' << station_texts::no_current_with_relay_closed();
            QTest::addRow("%s: values unanswered", who)
                << calib << int(fault::silent) << V::lost << '\0' << device_calib::lost_text();
        }
    }
    void verdicts() {
        QFETCH(bool, calibration);
        // Hides the enum of the same name inside this slot; apply() takes the plain int.
        QFETCH(int, fault);
        QFETCH(relay_check::verdict, verdict);
        QFETCH(char, phase);
        QFETCH(QString, message);
        rig r;
        apply(fault, r.meter);
        const relay_check::profile p = station(calibration);
        const relay_check::result got = r.run(p);
        QCOMPARE(got.what, verdict);
        QCOMPARE(got.phase, phase);
        // Only a verdict on the currents carries the currents it rests on.
        const bool on_currents =
            verdict == V::passed || verdict == V::current_open || verdict == V::no_current_closed;
        QCOMPARE(got.currents.has_value(), on_currents);
        if (verdict == V::current_open) {
            QVERIFY(got.currents->IC > 0.1f || got.currents->IA > 0.1f);
        }
        if (verdict == V::no_current_closed) {
            QVERIFY(got.currents->IA < 0.1f);
        }
        // A new relay_check words the result, so the message must follow from the profile and the
        // result alone, not from state left in the object that ran.
        QCOMPARE(relay_check(&r.dev, &r.scope, p).message(got), message);
    }

    // At the limit and just past it, the test's verdict and the measurements it hands to the record
    // agree: a current of exactly the limit is none with the relay open and enough with it closed.
    void verdict_at_the_limit_data() {
        QTest::addColumn<bool>("calibration");
        QTest::addColumn<bool>("closed");  // the current is the one read with the relay closed
        QTest::addColumn<float>("amps");   // on phase A
        QTest::addColumn<relay_check::verdict>("verdict");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("passes");
        for (bool calib : {false, true}) {
            const char* who = calib ? "calibration" : "inspection";
            QTest::addRow("%s: open, exactly the limit", who)
                << calib << false << 0.1f << V::passed << "IA open" << true;
            // Currents travel as whole thousandths, so 0.101 and 0.099 A (101 and 99) are the
            // closest values on either side of the limit of 100.
            QTest::addRow("%s: open, just above", who)
                << calib << false << 0.101f << V::current_open << "IA open" << false;
            QTest::addRow("%s: closed, exactly the limit", who)
                << calib << true << 0.1f << V::passed << "IA closed" << true;
            QTest::addRow("%s: closed, just below", who)
                << calib << true << 0.099f << V::no_current_closed << "IA closed" << false;
        }
    }
    void verdict_at_the_limit() {
        QFETCH(bool, calibration);
        QFETCH(bool, closed);
        QFETCH(float, amps);
        QFETCH(relay_check::verdict, verdict);
        QFETCH(QString, name);
        QFETCH(bool, passes);
        rig r;
        (closed ? r.meter.closed_amps : r.meter.open_amps)[0] = amps;
        relay_check check(&r.dev, &r.scope, station(calibration));
        // The capture lives in the lambda object, not in the coroutine frame, so the lambda must
        // stay a named local that outlives the task; a temporary would leave closed dangling after
        // a suspension.
        auto half = [closed](relay_check* c) -> step_task<relay_check::result> {
            relay_check::result opened = co_await c->open();
            // Rows about the open relay stop here, so the measurements they inspect come from the
            // opening half alone.
            if (!closed || opened.what != relay_check::verdict::passed) {
                co_return opened;
            }
            co_return co_await c->close();
        };
        task_driver<relay_check::result> t(half(&check));
        QVERIFY(run_clock_until(
            r.clock, [&t] { return t.is_done(); }, 600000));
        const relay_check::result got = t.result();
        QCOMPARE(got.what, verdict);
        const auto found = std::find_if(got.measures.begin(), got.measures.end(),
                                        [&](const measure& m) { return m.name == name; });
        QVERIFY2(found != got.measures.end(), qPrintable(name));
        QCOMPARE(found->result == measure::verdict::pass, passes);
        // The verdict and every measurement it hands on say the same.
        bool all = true;
        for (const measure& m : got.measures) {
            all = all && m.result == measure::verdict::pass;
        }
        QCOMPARE(all, got.what == V::passed);
    }

    // The commands of a relay that follows only its second opening command and its first closing one.
    void commands_in_order_data() {
        QTest::addColumn<bool>("calibration");
        QTest::addColumn<QList<QByteArray>>("sent");
        const QByteArray rd = cmd::relay_read, on = cmd::relay_on, off = cmd::relay_off, ms = cmd::measure;
        // One read of the currents each way: none with the relay open, phase A loaded with it closed.
        QTest::newRow("inspection") << false << QList<QByteArray>{rd, off, rd, off, rd, ms, rd, on, rd, ms};
        // The calibration reads the state once more after closing.
        QTest::newRow("calibration") << true
                                     << QList<QByteArray>{rd, off, rd, off, rd, ms, rd, on, rd, rd, ms};
    }
    void commands_in_order() {
        QFETCH(bool, calibration);
        QFETCH(QList<QByteArray>, sent);
        rig r;
        int offs = 0;
        // Stops the meter from moving its relay itself; the handler below does it instead.
        r.meter.obeys = false;
        // Connected after the rig's own handler and so called after it: the meter has already
        // logged the command and built its answer. The second opening write is therefore still
        // answered "closed", and only the read after it finds the relay open.
        QObject::connect(&r.dev, &device_calib::signal_vudodiv5_to_device, &r.replies, [&](QByteArray arr) {
            // The counter rises only on opening commands, because && skips it for the others.
            if (arr.toHex().toUpper() == cmd::relay_off && ++offs == 2) {
                r.meter.closed = false;
            }
            if (arr.toHex().toUpper() == cmd::relay_on) {
                r.meter.closed = true;
            }
        });
        QCOMPARE(r.run(station(calibration)).what, V::passed);
        QCOMPARE(r.meter.sent, sent);
    }
};

QTEST_GUILESS_MAIN(tst_relay_check)
#include "tst_relay_check.moc"
