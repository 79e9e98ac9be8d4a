/*
 * Runs the meters of a bench on one shared load and links each to its own port. Meter and port
 * share an index, and a message from a port travels through on_command to the meter and back out
 * through the same port. The series circuit is worked out again around whatever may move a relay,
 * since one open contact affects the others. Signals are emitted only after the frames have been
 * handed to the port.
 */
#include "sim/meter/meter_bench.h"

#include <QDateTime>

#include "logging/trace.h"
#include "sim/meter/exchange_mask.h"
#include "sim/meter/meter_port.h"

meter_bench::meter_bench(QObject* parent) : QObject(parent) {}

meter_bench::~meter_bench() {
    stop();
}

qint64 meter_bench::now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

bool meter_bench::start(const bench_config& config, QString* error) {
    stop();
    load_ = config.load;
    series_current_ = config.series_current;
    for (const meter_options& options : config.meters) {
        // Each meter gets a pointer to the bench's own load_, so changes made through load() reach
        // them all, and load_ must outlive the meters.
        meters_.push_back(std::make_unique<virtual_meter>(options, &load_));
        auto* port = new meter_port(options.seed, this);
        // The port is stored before it is opened, so that stop() also deletes one whose open
        // failed. error must not be null, as the failure path reads and writes it.
        ports_.push_back(port);
        if (!port->open(options.link, error)) {
            *error = QStringLiteral("meter %1: %2").arg(options.name, *error);
            stop();
            return false;
        }
        const int index = int(meters_.size()) - 1;
        // The captured index stays valid because the vectors only grow until stop(), which deletes
        // the ports and with them these connections.
        connect(port, &meter_port::signal_command, this,
                [this, index](const QByteArray& message) { on_command(index, message); });
        TRACE_EXC << "meter" << options.name << "modem" << options.modem << "on" << port->slave_path();
    }
    update_circuit();
    return true;
}

void meter_bench::stop() {
    // Ports go before meters, so no port is left to signal a command for a meter already
    // destroyed. Clearing the list matters too: the ports are children of the bench, and a deleted
    // one must not be reached again.
    for (meter_port* port : ports_) {
        delete port;  // closes the pty and removes the link
    }
    ports_.clear();
    meters_.clear();
}

virtual_meter* meter_bench::meter(int index) const {
    return (index >= 0 && index < count()) ? meters_[size_t(index)].get() : nullptr;
}

virtual_meter* meter_bench::find(const QString& name_or_modem) const {
    for (const auto& m : meters_) {
        if (m->name() == name_or_modem) {
            return m.get();
        }
    }
    // Names are tried first, so a meter named "12" is found before one whose modem number is 12.
    bool number = false;
    const quint32 modem = name_or_modem.toUInt(&number);
    return number ? find_modem(modem) : nullptr;
}

virtual_meter* meter_bench::find_modem(quint32 modem) const {
    for (const auto& m : meters_) {
        if (m->modem() == modem) {
            return m.get();
        }
    }
    return nullptr;
}

QString meter_bench::pty_path(int index) const {
    return (index >= 0 && index < count()) ? ports_[size_t(index)]->slave_path() : QString();
}

QString meter_bench::link_path(int index) const {
    return (index >= 0 && index < count()) ? ports_[size_t(index)]->link_path() : QString();
}

QStringList meter_bench::meter_lines() const {
    QStringList out;
    for (int i = 0; i < count(); ++i) {
        const QString link = link_path(i);
        out << QStringLiteral("meter %1 %2 %3 %4")
                   .arg(meters_[size_t(i)]->name())
                   .arg(meters_[size_t(i)]->modem())
                   .arg(pty_path(i), link.isEmpty() ? QStringLiteral("-") : link);
    }
    return out;
}

void meter_bench::update_circuit() {
    // Without series wiring every meter is told that the circuit is closed. In series, one meter
    // of three that passes no current opens it for all three.
    bool closed = true;
    if (series_current_) {
        for (const auto& m : meters_) {
            closed = closed && m->passes_current();
        }
    }
    for (const auto& m : meters_) {
        m->set_circuit_closed(closed);
    }
}

void meter_bench::on_command(int index, const QByteArray& message) {
    virtual_meter* m = meter(index);
    if (!m) {
        return;
    }
    // The meter must answer from the contacts as they stand now, including changes made since the
    // last command.
    update_circuit();
    const QByteArray reply = m->handle(message, now_ms());
    update_circuit();  // a relay command changes the circuit for every meter in series
    TRACE_DBG << "meter" << m->name() << "RX" << exchange_mask::command(message) << "TX"
              << exchange_mask::reply(reply, message);
    // A meter that stays silent is not asked for an unasked frame, so such a frame always follows
    // a reply.
    const QByteArray unasked = reply.isEmpty() ? QByteArray() : m->unsolicited_frame();
    if (!reply.isEmpty()) {
        ports_[size_t(index)]->send(reply, m->faults(), m->options().corrupt_every,
                                    m->options().reply_delay_ms);
    }
    if (!unasked.isEmpty()) {
        TRACE_DBG << "meter" << m->name() << "TX unasked" << unasked.toHex().toUpper();
        ports_[size_t(index)]->send(unasked, m->faults(), m->options().corrupt_every,
                                    m->options().reply_delay_ms);
    }
    const QString name = m->name();
    emit signal_exchange(name, message, reply);
    if (!unasked.isEmpty()) {
        emit signal_unasked(name, unasked);
    }
}

bool meter_bench::deliver_downlink(quint32 modem, const QByteArray& payload, quint32 station_id) {
    virtual_meter* m = find_modem(modem);
    if (!m) {
        return false;
    }
    // The payload arrives as hexadecimal text, while the meter takes raw bytes. The result true
    // says only that the modem number belongs to a meter of this bench.
    const QByteArray bytes = QByteArray::fromHex(payload);
    TRACE_EXC << "downlink to" << m->name() << exchange_mask::command(bytes) << "station" << station_id;
    m->deliver_downlink(bytes, station_id, now_ms());
    update_circuit();
    return true;
}

QVariantList meter_bench::base_station_data(quint32 modem) {
    virtual_meter* m = find_modem(modem);
    return m ? m->base_station_records(now_ms()) : QVariantList();
}
