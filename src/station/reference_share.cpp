#include "station/reference_share.h"

#include <QMetaObject>

#include "async/station_clock.h"
#include "link/meter_link.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

reference_share::reference_share(meter_link* link_, station_clock* clock, QObject* parent)
    : QObject(parent), link(link_), timer(clock->make_timer(this)) {
    if (link) {
        connect(link, &meter_link::signal_message, this, &reference_share::on_message);
    }
    connect(timer, &clock_timer::signal_due, this, [this] {
        // The reference let the exchange go unanswered: the positions' own waits time out and repeat.
        TRACE_EXC << "reference silent to" << now.command.toHex().toUpper();
        busy = false;
        send_next();
    });
}

device_calib* reference_share::make_view(QObject* parent) {
    auto* view = new device_calib(parent);
    connect(view, &device_calib::signal_vudodiv5_to_device, this,
            [this, view](const QByteArray& message) { request(view, message); });
    return view;
}

void reference_share::begin_bench_run() {
    kept.clear();
}

// The identity and the calibration record: what one read tells every position for the whole run.
bool reference_share::keeps(const QByteArray& command) {
    return command == QByteArray::fromHex("EF06") || command == QByteArray::fromHex("EF09");
}

// A register named by its address alone, the identity or the instantaneous values: nothing changes.
bool reference_share::reads_only(const QByteArray& command) {
    const auto first = command.isEmpty() ? 0 : quint8(command[0]);
    if (first == 0xEF) {
        return command.size() == 2 || (command.size() == 3 && quint8(command[1]) == 0x0A);
    }
    if (first == 0xED && command.size() >= 2) {
        const auto space = quint8(command[1]);
        return (space == 0x40 && command.size() == 6) || (space == 0xE0 && command.size() == 4);
    }
    return false;
}

void reference_share::request(device_calib* view, const QByteArray& command) {
    if (command.isEmpty()) {
        return;
    }
    const auto found = kept.constFind(command);
    if (found != kept.constEnd()) {
        answer({command, {view}}, found.value());
        return;
    }
    if (busy && now.command == command) {
        if (!now.waiting.contains(view)) {
            now.waiting.append(view);
        }
        return;
    }
    for (exchange& e : queue) {
        if (e.command == command) {
            if (!e.waiting.contains(view)) {
                e.waiting.append(view);
            }
            return;
        }
    }
    queue.append({command, {view}});
    send_next();
}

void reference_share::send_next() {
    if (busy || queue.isEmpty()) {
        return;
    }
    now = queue.takeFirst();
    if (!reads_only(now.command)) {
        // A write may change what was kept.
        kept.clear();
    }
    if (!link || !link->is_open()) {
        return;  // nothing answers; every wait times out on its own
    }
    busy = true;
    ++sent;
    link->slot_send(now.command);
    timer->start(kExchangeMs);
}

void reference_share::on_message(const QByteArray& message) {
    // Any reply is the exchange's but one recognisably another command's (a late one of an earlier
    // exchange); a meter may acknowledge a write in a form of its own.
    if (!busy || meter_commands::reply_forms::answers_another(now.command, message)) {
        TRACE_EXC << "reference reply of no exchange" << message.toHex().toUpper();
        return;
    }
    timer->stop();
    busy = false;
    if (keeps(now.command)) {
        kept.insert(now.command, message);
    }
    const exchange done = now;
    answer(done, message);
    send_next();
}

void reference_share::answer(const exchange& e, const QByteArray& reply) {
    for (const QPointer<device_calib>& view : e.waiting) {
        if (!view) {
            continue;
        }
        // As from a port: on a later turn of the event loop.
        QMetaObject::invokeMethod(
            view.data(),
            [view, reply] {
                if (view) {
                    view->slot_vudodiv5_from_device(reply);
                }
            },
            Qt::QueuedConnection);
    }
}
