/*
 * Joins the parts of a station with two ports: the links, the meter objects on them, the server
 * client, the log, and the records and outbox once opened. Replies go from a link to its meter
 * objects and commands go back, both through queued connections. A sequence is wired when it is
 * made and gets only the records and outbox that exist by then, so these have to be opened first.
 * A lost port closes both ports before the sequences hear of it, and fatal conditions end in a
 * single program-end signal.
 */
#include "station/station_core.h"

#include <QDateTime>
#include <algorithm>

#include "async/real_clock.h"
#include "async/step_runner.h"
#include "calibration/calib_sequence.h"
#include "inspection/otc_sequence.h"
#include "link/meter_link.h"
#include "link/serial_link.h"
#include "logging/station_log.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "records/meter_identity.h"
#include "records/run_recorder.h"
#include "records/station_records.h"
#include "server/calib_log_outbox.h"
#include "server/server_access_manager.h"
#include "server/web_nam.h"
#include "station/run_watch.h"
#include "station/step_labels.h"

station_core::station_core(station_clock* clock, QObject* parent)
    : station_core(new serial_link, new serial_link, clock, parent) {}

station_core::station_core(meter_link* link_1, meter_link* link_2, station_clock* clock, QObject* parent)
    : QObject(parent),
      time(clock ? clock : real_clock::instance()),
      client(new web_nam(this)),
      lines(new station_log(this)) {
    take_links(link_1, link_2);
    if (auto* access = qobject_cast<server_access_manager*>(client->access_manager())) {
        access->set_clock(time);
    }
}

// The links become children of the station, which deletes them; neither may be null. Any message
// marks its port as heard, which ends the count in silent_ms.
void station_core::take_links(meter_link* link_1, meter_link* link_2) {
    links[0] = link_1;
    links[1] = link_2;
    for (int i = 0; i < 2; ++i) {
        meter_link* l = links[i];
        l->setParent(this);
        connect(l, &meter_link::signal_lost, this, &station_core::slot_link_lost);
        connect(l, &meter_link::signal_message, this, [this, i] { heard[i] = true; });
    }
}

// Milliseconds an open port has gone without a message, or -1 for a bad port number, a closed port
// or one already heard. Opened at 1000 and asked at 4500 it gives 3500; a clock set back gives 0,
// not a negative number that could pass for -1. The null test comes first because it also keeps
// port - 1 within the arrays.
qint64 station_core::silent_ms(int port) const {
    const meter_link* l = link(port);
    if (!l || !l->is_open() || heard[port - 1]) {
        return -1;
    }
    return std::max<qint64>(0, time->now_ms() - opened_at[port - 1]);
}

meter_link* station_core::link(int port) const {
    return port == 1 || port == 2 ? links[port - 1] : nullptr;
}

bool station_core::configure_server(const station_config& settings, QString* error) {
    auto* access = qobject_cast<server_access_manager*>(client->access_manager());
    return access && access->configure(settings, error);
}

void station_core::attach_meter(int port, device_calib* dev) {
    meter_link* l = link(port);
    if (!l || !dev) {
        return;
    }
    // Queued both ways, so a reply is handled on a later turn of the event loop and not inside the
    // call that sent the command.
    const auto q = Qt::QueuedConnection;
    connect(l, &meter_link::signal_message, dev, &device_calib::slot_vudodiv5_from_device, q);
    connect(dev, &device_calib::signal_vudodiv5_to_device, l, &meter_link::slot_send, q);
}

device_calib* station_core::meter(int port) {
    if (port != 1 && port != 2) {
        return nullptr;
    }
    device_calib*& dev = meters[port - 1];
    if (!dev) {
        dev = new device_calib(this);
        attach_meter(port, dev);
    }
    return dev;
}

// The station's own meters were connected when meter() made them; connecting one again would
// deliver each reply and send each command twice. The port must be 1 or 2.
void station_core::attach_foreign(int port, device_calib* dev) {
    if (dev && dev != meters[port - 1]) {
        attach_meter(port, dev);
    }
}

void station_core::attach_calibration(calib_sequence* seq) {
    seq->runner()->set_clock(time);
    attach_foreign(1, seq->device_1());
    attach_foreign(2, seq->device_2());
    connect(seq, &calib_sequence::signal_log, lines, &station_log::add);
    // Looked up at each call, so the sequence sees the port as it is then, not as it was when
    // wired.
    seq->set_port_check([this](int port) {
        const meter_link* l = link(port);
        return l && l->is_open();
    });
    connect(this, &station_core::signal_port_not_opened, seq, &calib_sequence::port_not_opened);
    connect(this, &station_core::signal_port_lost, seq, &calib_sequence::port_lost, Qt::QueuedConnection);
    connect(seq, &calib_sequence::signal_quit, this, &station_core::end_program);
    if (records) {
        seq->set_measures(records);
        // The watch is owned by the recorder and goes with it. The header is built when a run
        // begins, not here, so it names the meters the sequence holds at that moment.
        new run_watch(
            seq->runner(), records, step_labels::calibration(), int(calib_step::start),
            [seq] {
                run_record header;
                header.role = QString::fromLatin1(run_texts::calibration);
                header.station = seq->station_id();
                if (const device_calib* dev = seq->get_other()) {
                    meter_identity::fill(&header, *dev);
                }
                if (const device_calib* ref = seq->get_etalon()) {
                    header.reference = ref->id().modem;
                }
                return header;
            },
            records);
    }
}

void station_core::attach_inspection(otc_sequence* seq) {
    attach_foreign(1, seq->device());
    seq->set_clock(time);
    if (lines_out) {
        seq->set_outbox(lines_out);
    }
    const auto q = Qt::QueuedConnection;
    connect(this, &station_core::signal_port_lost, seq, &otc_sequence::port_lost, q);
    connect(this, &station_core::signal_port_not_opened, seq, &otc_sequence::port_not_opened, q);
    // Queued: the refusal is reported from the outbox or a step, and the end stops the run.
    connect(
        seq, &otc_sequence::signal_server_refused, this,
        [this, seq] {
            // Being queued, this may run when the program is already ending. Otherwise the
            // sequence hears of the lost server before the program's end is announced.
            if (ending) {
                return;
            }
            seq->server_lost();
            end_program(QStringLiteral("Ошибка обмена с сервером"));
        },
        q);
    if (records) {
        seq->set_measures(records);
        new run_watch(
            seq->runner(), records, step_labels::inspection(), otc_sequence::step_server_check,
            [seq] {
                run_record header;
                header.role = QString::fromLatin1(run_texts::inspection);
                meter_identity::fill(&header, *seq->device());
                return header;
            },
            records);
    }
}

calib_sequence* station_core::make_calibration(device_calib* meter_1, device_calib* meter_2) {
    // A meter passed in takes the place of the station's own object for that port; null falls back
    // to meter(), which makes one on first use.
    auto* seq = new calib_sequence(client, meter_1 ? meter_1 : meter(1), meter_2 ? meter_2 : meter(2), this);
    attach_calibration(seq);
    return seq;
}

otc_sequence* station_core::make_inspection() {
    auto* seq = new otc_sequence(client, meter(1), this);
    attach_inspection(seq);
    return seq;
}

void station_core::end_program(const QString& message) {
    // One end: a second fatal condition on the way out changes nothing.
    if (std::exchange(ending, true)) {
        return;
    }
    // The flag is already set here, so a slot that leads back into this method returns at once.
    emit signal_program_ends(message);
}

// Only the first call opens a file; later calls return the same recorder, whatever file or
// keep_days they give.
run_recorder* station_core::open_records(const QString& file, int keep_days, QString* message) {
    message->clear();
    if (!records) {
        // Opened and checked on the disk thread: the window does not wait for it, whatever its size.
        records =
            station_records::open_in_background(file, keep_days, QDateTime::currentMSecsSinceEpoch(), this);
    }
    return records;
}

calib_log_outbox* station_core::open_outbox(const QString& file) {
    if (!lines_out) {
        lines_out = new calib_log_outbox(client, file, this);
        connect(lines, &station_log::signal_server, lines_out, &calib_log_outbox::post);
        lines_out->load();
    }
    return lines_out;
}

void station_core::slot_open_ports(QStringList names) {
    if (names.isEmpty()) {
        return;
    }
    // Both ports are reset before either opens, so a message that arrives right after the opening
    // is not wiped from heard.
    opened_at[0] = opened_at[1] = time->now_ms();
    heard[0] = heard[1] = false;
    if (!links[0]->open(names[0])) {
        TRACE_EXC << "cant open" << names[0];
        emit signal_port_not_opened(1, names[0], links[0]->open_failure());
        return;
    }
    if (names.size() > 1 && !links[1]->open(names[1])) {
        TRACE_EXC << "cant open" << names[1];
        emit signal_port_not_opened(2, names[1], links[1]->open_failure());
    }
    emit signal_ports_opened(names);
}

void station_core::slot_close_ports() {
    for (meter_link* l : links) {
        l->close();
    }
}

void station_core::slot_link_lost(const QString& port_name) {
    // Losing either port closes both, and this comes before the signal, so a port check made by a
    // handler already finds them closed.
    slot_close_ports();
    emit signal_port_lost(port_name);
}
