/*
 * Reads a module's type and state in rounds until one of three ends is reached, and returns the
 * last values seen. Each usable reply is also passed to each_read at once. A lost meter ends the
 * poll in the middle of a round; the other two ends are checked only after the round's pause.
 */
#include "shared/module_poll.h"

#include "async/run_scope.h"
#include "async/station_clock.h"
#include "async/wait_for_event.h"
#include "link/nbfi_state.h"
#include "meter/device_calib.h"

namespace {

const QString kConfigured = QStringLiteral("сконфигурирован");

}  // namespace

bool module_poll::is_configured(const QString& state_name, rule r) {
    return r == rule::exact ? state_name == kConfigured : state_name.contains(kConfigured);
}

QString module_poll::timed_out_text(qint64 limit_ms) {
    // Whole seconds, the rest dropped: 300000 gives 300, 1500 gives 1.
    return QStringLiteral("Модуль не сконфигурирован за %1 с").arg(limit_ms / 1000);
}

step_task<module_poll::result> module_poll::run(device_calib* dev, run_scope* scope, settings s,
                                                std::function<void(const round&)> each_read) {
    station_clock* const clock = scope->clock();
    const qint64 began = clock->now_ms();
    result r;
    for (;;) {
        // New for each round, so each_read gets no values from an earlier one, while r keeps the
        // last type and state across rounds.
        round seen;
        const typed_reply<module_report> type = co_await dev->read_module_type(s.command_ms);
        if (type.lost) {
            r.what = end::lost;
            co_return r;
        }
        if (type.value) {
            // Without a type in the reply the state is looked up as of type 0.
            seen.type_index = type.value->index;
            seen.type_name = module_type_name(seen.type_index);
            seen.type = type.value;
            r.type_name = seen.type_name;
            r.type_text = type.value->text;
            r.type_known = true;
            if (each_read) {
                each_read(seen);
            }
        }
        const typed_reply<module_report> state = co_await dev->read_module_state(s.command_ms);
        if (state.lost) {
            r.what = end::lost;
            co_return r;
        }
        if (state.value) {
            seen.state_name = module_state_name(seen.type_index, state.value->index);
            seen.state = state.value;
            r.state_name = seen.state_name;
            r.state_text = state.value->text;
            r.state_known = true;
            if (each_read) {
                round only_state = seen;
                only_state.type.reset();
                each_read(only_state);
            }
        }
        co_await pause_for(scope, s.pause_ms);
        // Checked before the bound, so a module that is configured in the last round counts as
        // configured, not as timed out. An empty state name matches neither rule.
        if (is_configured(r.state_name, s.configured)) {
            r.what = end::configured;
            co_return r;
        }
        // A round is never cut short: with a limit of 300000, a round that ends at 299900 is
        // followed by a whole further one.
        if (s.limit_ms > 0 && clock->now_ms() - began >= s.limit_ms) {
            r.what = end::timed_out;
            co_return r;
        }
    }
}
