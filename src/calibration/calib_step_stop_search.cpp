// Steps 0 (stop) and 1 (search) of the calibration sequence.

#include <QList>
#include <algorithm>
#include <optional>

#include "async/run_scope.h"
#include "async/station_clock.h"
#include "async/wait_for_event.h"
#include "calibration/calib_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

namespace {

// The preparation of one meter, run beside the search and beside the other meter's.
struct preparation {
    step_task<std::optional<step_exit>> task;
    bool finished = false;
    // Wakes the search while it waits.
    const wait_for_event::wake_fn* wake = nullptr;

    static void done(void* self) {
        auto* prep = static_cast<preparation*>(self);
        prep->finished = true;
        if (prep->wake && *prep->wake) {
            (*prep->wake)();
        }
    }
};

}  // namespace

// Ends every calibration, good or bad: the run ends, so nothing still waiting in it goes on; the meters
// are forgotten and the ports close.
step_task<step_exit> calib_sequence::step_stop() {
    scope()->end();
    release_serial_dialog();
    log(nullptr, QString::fromUtf8(stop_text));
    dev_1->clear();
    dev_2->clear();
    emit signal_disconnect();
    co_return step_exit::finish();
}

// Probes the meters that have not identified themselves, now and every probe interval (a meter that
// talks postpones the next probe), and prepares each meter once its identity arrives; the two
// preparations run side by side. It goes on to the start when the pair is ready, or when a meter that
// needs no reference meter is.
step_task<step_exit> calib_sequence::step_search() {
    const bool resume = std::exchange(search_resumes, false);
    if (!resume) {
        if (station == 0) {
            co_return quit(QStringLiteral("Необходимо указать номер базовой станции"));
        }
        release_serial_dialog();
        log(nullptr, QStringLiteral("Поиск устройств начат"));
        failed_checks = 0;
    }
    run_scope* const run = scope();
    station_clock* const clock = run->clock();
    qint64 next_probe = clock->now_ms() + p.probe_interval_ms;
    if (!resume) {
        probe();
        TRACE_EXC << "start search";
    }

    device_calib* const devs[2] = {dev_1, dev_2};
    wait_for_event::wake_fn wake_search;
    preparation preps[2];
    for (preparation& prep : preps) {
        prep.wake = &wake_search;
    }
    // Meters that sent anything while the search waited, in the order they did.
    QList<int> heard;
    for (;;) {
        for (preparation& prep : preps) {
            if (prep.finished) {
                prep.finished = false;
                const std::optional<step_exit> next = prep.task.result();
                prep.task.reset();
                if (next) {
                    co_return *next;
                }
            }
        }
        heard.clear();
        const qint64 left = std::max<qint64>(0, next_probe - clock->now_ms());
        co_await wait_for_event(run, int(left), [&](QObject* context, const wait_for_event::wake_fn& wake) {
            wake_search = wake;
            for (int n = 0; n < 2; ++n) {
                connect(devs[n], &device_calib::signal_vudodiv5_from_device, context, [&, n] {
                    next_probe = clock->now_ms() + p.probe_interval_ms;
                    heard << n;
                    wake_search();
                });
            }
        });
        wake_search = nullptr;
        if (clock->now_ms() >= next_probe) {
            probe();
            next_probe = clock->now_ms() + p.probe_interval_ms;
        }
        for (int n : qAsConst(heard)) {
            device_calib* dev = devs[n];
            // Only an identity reply starts the preparation, once per identity; anything else before it
            // (a late reply, an identity that did not decode) leaves the meter to the next probe.
            if (!dev->identity_pending || dev->id().modem == 0) {
                continue;
            }
            dev->identity_pending = false;
            preps[n].task = prepare(dev, devs[1 - n]);
            preps[n].task.start(&preparation::done, &preps[n]);
        }
    }
}

void calib_sequence::probe() {
    TRACE_EXC << "slot_timer_connect";
    for (int port : {1, 2}) {
        device_calib* dev = port == 1 ? dev_1 : dev_2;
        // Nothing answers behind a port that did not open.
        if (dev->id().modem == 0 && (!port_open || port_open(port))) {
            dev->tx_hex(meter_commands::identity);
        }
    }
}
