/*
 * Runs calibrations on several ports side by side against one reference meter. slot_start() opens
 * the ports, find_and_start() learns which meter is on each and picks the reference, and
 * start_position() gives each remaining meter that answered its own sequence. The sequences meet
 * in the shared reference and, in series, in the bench hold. Their ends come back through
 * position_ended(), and finish_if_done() closes the ports when none is left. A null share means
 * that the meters are still being found.
 */
#include "station/calib_bench.h"

#include <QDateTime>
#include <QMetaObject>

#include "async/real_clock.h"
#include "async/root_tasks.h"
#include "async/station_clock.h"
#include "async/step_runner.h"
#include "async/wait_for_event.h"
#include "calibration/calib_sequence.h"
#include "calibration/calib_step.h"
#include "link/meter_link.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "records/meter_identity.h"
#include "records/run_recorder.h"
#include "station/bench_hold.h"
#include "station/reference_share.h"
#include "station/run_watch.h"
#include "station/step_labels.h"

namespace {

// A task that finishes without waiting, for the steps that do not use the circuit. The co_return
// is what makes it a coroutine.
step_task<void> at_once() {
    co_return;
}

}  // namespace

// One position of a bench run: its sequence with its own meter object and its view of the reference,
// and the recorder its watch builds the run record in.
struct calib_bench::position {
    // Counted from 1: port 1 is links[0].
    int port = 0;
    calib_sequence* seq = nullptr;
    device_calib* dev = nullptr;
    run_recorder* recorder = nullptr;
    // The recorder's finished record, valid only once recorded is set.
    run_record last;
    // The last two log lines are kept, because the very last may be just the stop text; see
    // position_ended().
    QString line_before;
    QString last_line;
    bool recorded = false;
    bool ended = false;
};

calib_bench::calib_bench(web_nam* server_, QList<meter_link*> links_, bool series_, station_clock* clock_,
                         QObject* parent)
    : QObject(parent),
      server(server_),
      clock(clock_ ? clock_ : real_clock::instance()),
      links(std::move(links_)),
      series(series_) {
    finder = new root_tasks(this);
    circuit = new bench_hold(series, clock, bench_hold::kSettleMs, this);
    for (int i = 0; i < links.size(); ++i) {
        meter_link* l = links[i];
        // The bench takes over the links and deletes them with itself.
        l->setParent(this);
        const int port = i + 1;
        connect(l, &meter_link::signal_lost, this, [this, port] { link_lost(port); });
    }
}

calib_bench::~calib_bench() {
    // The finding task uses the bench's members between its waits, so it is dropped before they
    // go.
    finder->clear();
    // The sequences' frames wait on the meter objects and the hold: they go first.
    for (position* p : all) {
        delete p->seq;
        delete p;
    }
    all.clear();
}

// Port 0 gives null, which is also the link the share gets when no reference was found.
meter_link* calib_bench::link(int port) const {
    return port >= 1 && port <= links.size() ? links[port - 1] : nullptr;
}

// Positions that have ended are listed too; they stay until the next start or the bench's end.
QList<int> calib_bench::positions() const {
    QList<int> out;
    for (const position* p : all) {
        out << p->port;
    }
    return out;
}

calib_sequence* calib_bench::sequence(int port) const {
    for (const position* p : all) {
        if (p->port == port) {
            return p->seq;
        }
    }
    return nullptr;
}

device_calib* calib_bench::meter(int port) const {
    for (const position* p : all) {
        if (p->port == port) {
            return p->dev;
        }
    }
    return nullptr;
}

void calib_bench::slot_start(QStringList port_names) {
    if (running) {
        return;
    }
    running = true;
    // The previous run's positions are kept for reading after it ends and are cleared only here.
    finder->clear();
    for (position* p : all) {
        delete p->seq;
        delete p;
    }
    all.clear();
    going.clear();
    // Takes along the old share and the scouts that became no position. The sequences, which own
    // the views of that share, are already deleted.
    delete run;
    run = new QObject(this);
    share = nullptr;
    ref_port = 0;
    emit signal_bench_started();
    for (int i = 0; i < links.size(); ++i) {
        // A list shorter than the links gives empty names here, and those ports are not opened.
        const QString name = port_names.value(i);
        if (!name.isEmpty() && !links[i]->open(name)) {
            TRACE_EXC << "cant open" << name;
            emit signal_log(i + 1,
                            station_log_line(0, QDateTime::currentSecsSinceEpoch())
                                .markup(QStringLiteral("<b><font color='red'>Не удалось открыть порт "))
                                .meter_text(name)
                                .markup(QStringLiteral("</font></b>"))
                                .view_only());
        }
    }
    finder->start(find_and_start());
}

step_task<void> calib_bench::find_and_start() {
    // A meter object on every open port asks who is there, every probe interval, until all have told
    // or the time is up.
    QList<device_calib*> scouts;
    // scouts stays parallel to links, with null for a closed port, so one index serves both.
    for (int i = 0; i < links.size(); ++i) {
        device_calib* scout = nullptr;
        if (links[i]->is_open()) {
            scout = new device_calib(run);
            connect(links[i], &meter_link::signal_message, scout, &device_calib::slot_vudodiv5_from_device,
                    Qt::QueuedConnection);
            connect(scout, &device_calib::signal_vudodiv5_to_device, links[i], &meter_link::slot_send,
                    Qt::QueuedConnection);
        }
        scouts << scout;
    }
    // Modem number 0 means that the meter has not told yet. Closed ports are passed over, so with
    // no open port the search ends at once.
    const auto all_told = [&scouts] {
        for (const device_calib* s : scouts) {
            if (s && s->id().modem == 0) {
                return false;
            }
        }
        return true;
    };
    const qint64 began = clock->now_ms();
    while (!all_told() && clock->now_ms() - began < kFindMs) {
        for (device_calib* s : scouts) {
            // Only the meters still silent are asked again.
            if (s && s->id().modem == 0) {
                s->tx_hex(meter_commands::identity);
            }
        }
        const qint64 round = clock->now_ms();
        while (!all_told() && clock->now_ms() - round < kProbeMs) {
            // Any meter's message ends the wait, even one that leaves others silent, so the next
            // wait gets only the rest of the interval: 300 ms into the round it is kProbeMs - 300.
            co_await wait_for_event(clock, int(kProbeMs - (clock->now_ms() - round)),
                                    [&scouts](QObject* context, const wait_for_event::wake_fn& wake) {
                                        for (device_calib* s : scouts) {
                                            if (s) {
                                                connect(s, &device_calib::signal_vudodiv5_from_device,
                                                        context, wake);
                                            }
                                        }
                                    });
        }
    }
    for (int i = 0; i < scouts.size(); ++i) {
        // The lowest port wins: with reference meters on ports 2 and 5, ref_port becomes 2 and
        // port 5 is left alone below.
        if (scouts[i] && ref_port == 0 && etalons.contains(QString::number(scouts[i]->id().modem))) {
            ref_port = i + 1;
        }
    }
    // Made even without a reference, because finish_if_done() and slot_stop() take a share as the
    // sign that the finding is over.
    share = new reference_share(link(ref_port), clock, run);
    share->begin_bench_run();
    if (ref_port > 0) {
        // The share has the reference's link from here on, so the scout that identified the meter
        // is removed from it.
        delete scouts[ref_port - 1];
        scouts[ref_port - 1] = nullptr;
        TRACE_EXC << "bench reference on port" << ref_port;
    }
    for (int i = 0; i < scouts.size(); ++i) {
        const int port = i + 1;
        if (port == ref_port || !links[i]->is_open()) {
            continue;
        }
        if (scouts[i]->id().modem == 0) {
            end_without_run(port, run_outcome::lost, device_calib::lost_text());
            continue;
        }
        if (etalons.contains(QString::number(scouts[i]->id().modem))) {
            // A second reference meter: the bench calibrates against one, and this one is no position.
            TRACE_EXC << "second reference meter on port" << port << "left alone";
            continue;
        }
        start_position(port, scouts[i]);
    }
    // Needed when no position was started: then no position_ended() will come to finish the bench.
    finish_if_done();
}

void calib_bench::start_position(int port, device_calib* dev) {
    auto* p = new position;
    p->port = port;
    // The scout goes on as the position's meter, with the identity it has read and its connections
    // to the link.
    p->dev = dev;
    device_calib* view = share->make_view(run);
    p->seq = new calib_sequence(server, view, dev, nullptr);
    p->seq->runner()->set_clock(clock);
    // Both meter objects belong to the sequence from here on, so deleting the sequence is enough
    // to remove them.
    dev->setParent(p->seq);
    view->setParent(p->seq);
    p->seq->setStationId(station);
    p->seq->set_etalons(etalons);
    if (configure) {
        // Called after the station number and etalons are set and before the sequence starts, so
        // it can still change them.
        configure(p->seq);
    }
    // The reference's port is copied as it is now. When it is 0, link() gives null and the check
    // for meter object 1 fails.
    p->seq->set_port_check([this, port, ref = ref_port](int n) {
        // Meter object 1 is the reference's view, 2 the position's own meter.
        const meter_link* l = link(n == 1 ? ref : port);
        return l && l->is_open();
    });
    if (series) {
        // The first function takes the circuit for a step, the second gives it up. The second need
        // not look at the step, since leave() does nothing for a position that neither holds nor
        // waits.
        p->seq->set_step_gate({[this, port](int step, run_scope* scope) -> step_task<void> {
                                   switch (calib_step(step)) {
                                       case calib_step::measure:
                                       case calib_step::analyse:
                                           return circuit->enter(port, bench_hold::use::measure, scope);
                                       case calib_step::relay_test:
                                           return circuit->enter(port, bench_hold::use::relay, scope);
                                       default:
                                           return at_once();
                                   }
                               },
                               [this, port](int) { circuit->leave(port); }});
    }
    p->recorder = new run_recorder(nullptr, p->seq);
    p->recorder->set_station(station);
    calib_sequence* seq = p->seq;
    const uint number = station;
    // The header comes from a function, so it shows what the meters hold when it is called, not
    // what was known at this point.
    new run_watch(
        seq->runner(), p->recorder, step_labels::calibration(), int(calib_step::start),
        [seq, number, port] {
            run_record header;
            header.role = QString::fromLatin1(run_texts::calibration);
            header.station = number;
            header.position = port;
            if (const device_calib* dev = seq->get_other()) {
                meter_identity::fill(&header, *dev);
            }
            if (const device_calib* ref = seq->get_etalon()) {
                header.reference = ref->id().modem;
            }
            return header;
        },
        p->recorder);
    // The raw p stays valid in these handlers: the recorder and the sequence that send the signals
    // are deleted just before it.
    connect(p->recorder, &run_recorder::signal_run_ended, this, [p](const run_record& r) {
        p->last = r;
        p->recorded = true;
    });
    connect(p->seq, &calib_sequence::signal_log, this, [this, p, port](const station_log_line& line) {
        p->line_before = p->last_line;
        p->last_line = line.server_text().simplified();
        emit signal_log(port, line);
    });
    connect(p->seq->runner(), &step_runner::signal_step_started, this,
            [this, port](int step) { emit signal_step_started(port, step); });
    connect(p->seq, &calib_sequence::signal_disconnect, this, [this, port] { position_ended(port); });
    connect(p->seq, &calib_sequence::signal_quit, this, [this, port](const QString& message) {
        // The program ends with the message; the position has ended already (its run as a server
        // failure), so nothing waits for it meanwhile.
        emit signal_quit(message);
        position_ended(port);
    });
    // Listed before start(), because position_ended() looks the position up in going and the
    // sequence may end while it is starting.
    all << p;
    going << p;
    emit signal_position_started(port, links[port - 1]->port_name());
    p->seq->start();
}

// For a port that got no position: the record is filled by hand, and going is not touched.
void calib_bench::end_without_run(int port, run_outcome outcome, const QString& reason) {
    run_record r;
    r.role = QString::fromLatin1(run_texts::calibration);
    r.station = station;
    r.outcome = outcome;
    r.reason = reason;
    r.position = port;
    emit signal_log(port, station_log_line(0, QDateTime::currentSecsSinceEpoch()).markup(reason).view_only());
    emit signal_position_ended(port, r);
}

// Sends a position's result once: a second call for the same port no longer finds it in going. The
// queued check at the end also lets find_and_start() start the remaining positions before the
// bench can finish.
void calib_bench::position_ended(int port) {
    for (position* p : qAsConst(going)) {
        if (p->port != port) {
            continue;
        }
        // Changes the list being looped over, which works only because the loop is left at the
        // break below.
        going.removeOne(p);
        p->ended = true;
        // Without a record, the reason comes from the log: after line A and then the stop text it
        // is A, and after any other last line it is that line.
        run_record r = p->recorded ? p->last : run_record();
        if (!p->recorded) {
            // Ended before its run began (no permission, no meter found for it).
            r.role = QString::fromLatin1(run_texts::calibration);
            r.station = station;
            r.outcome = run_outcome::failed;
            meter_identity::fill(&r, *p->dev);
            // Its last line before the stop says why.
            r.reason =
                p->last_line == station_log_line::without_markup(QString::fromUtf8(calib_sequence::stop_text))
                                    .simplified()
                    ? p->line_before
                    : p->last_line;
        }
        r.position = port;
        emit signal_position_ended(port, r);
        break;
    }
    // After the stop step has returned: the sequence is not destroyed from inside its own signal.
    QMetaObject::invokeMethod(this, &calib_bench::finish_if_done, Qt::QueuedConnection);
}

void calib_bench::finish_if_done() {
    // Not while the meters are still being found (no share yet), nor while a position goes on.
    if (!running || !share || !going.isEmpty()) {
        return;
    }
    // Cleared before the ports close, so link_lost() ignores a loss reported meanwhile and a
    // receiver of signal_bench_finished can start the next run.
    running = false;
    for (meter_link* l : links) {
        l->close();
    }
    emit signal_bench_finished();
}

void calib_bench::slot_stop() {
    if (!running) {
        return;
    }
    if (!share) {
        // Still finding the meters: nothing has begun.
        finder->clear();
        // A share without a link, made only so that finish_if_done() does not take the finding as
        // still going on.
        share = new reference_share(nullptr, clock, run);
        finish_if_done();
        return;
    }
    // Loops over a copy, since cancelling may call position_ended(), which removes entries from
    // going.
    for (position* p : QList<position*>(going)) {
        p->seq->cancel();
    }
}

void calib_bench::link_lost(int port) {
    if (!running) {
        return;
    }
    // The reference's port serves every position: all of them have lost it.
    for (position* p : QList<position*>(going)) {
        // With the reference on port 1 and positions on 2 and 3, losing port 1 stops both, losing
        // port 3 only its own. During the finding going is empty, so nothing is stopped.
        if (port == ref_port || p->port == port) {
            // The name is that of the lost port, so a position stopped by the reference's loss is
            // told the reference's port, not its own.
            p->seq->port_lost(links[port - 1]->port_name());
            p->seq->cancel();
        }
    }
}
