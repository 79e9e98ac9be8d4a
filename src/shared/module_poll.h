#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "async/step_task.h"
#include "meter/module_report.h"

class device_calib;
class run_scope;

// The poll both stations run on a meter's communication module: its type ("EF46"), its state
// ("EF47"), a pause, again, until the state counts as configured, the meter falls silent, or the
// bound passes (a module that never finishes configuring).
class module_poll {
public:
    // Which state names count as configured: the calibration takes "сконфигурирован" alone, the
    // inspection every name that contains it.
    enum class rule { exact, contains };

    struct settings {
        unsigned command_ms = 5000;  // the reply wait of each read
        int pause_ms = 1000;         // after each round
        qint64 limit_ms = 300000;    // from the first read; 0: no bound
        rule configured = rule::exact;
    };

    // One round: what the module reported, empty where the reply carried nothing to show.
    struct round {
        int type_index = 0;
        QString type_name;
        std::optional<module_report> type;
        QString state_name;
        std::optional<module_report> state;
    };

    enum class end { configured, lost, timed_out };
    struct result {
        end what = end::configured;
        // The last type and state seen (their names empty when none came).
        QString type_name;
        QString type_text;
        QString state_name;
        QString state_text;
        bool type_known = false;
        bool state_known = false;
    };

    static bool is_configured(const QString& state_name, rule r);
    // The operator's line for a poll that reached its bound.
    static QString timed_out_text(qint64 limit_ms);

    // dev and scope outlive the poll. each_read is told of every reply: the type (state empty) and then
    // the state of the round.
    static step_task<result> run(device_calib* dev, run_scope* scope, settings s,
                                 std::function<void(const round&)> each_read);
};
