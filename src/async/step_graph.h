#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <cstdint>

// One step of a station sequence: its number, its name, and the steps it may hand the run to.
struct step_def {
    int number = 0;
    QString name;
    QList<int> next;
};

// How a run of a meter ends, as the step that ends it says (or the stop that cuts it short): the run
// records, the step strip and the statistics take it from here.
struct run_end {
    enum kind {
        none,       // the run goes on
        passed,     //
        failed,     // at the step that returned it, for `reason`
        lost,       // the meter of modem number `meter` (or its port) went silent
        server,     // the server failed or refused the record
        cancelled,  // the operator, or a new connection, ended it
    };
    kind what = none;
    // For the operator, plain text; empty: the step's name says it.
    QString reason;
    uint32_t meter = 0;
    // The server took the record of the run.
    bool server_record = false;
    // Cut short from outside while the step waited (a lost port, the operator), not said by the step.
    bool cut = false;

    static run_end pass(bool recorded) { return {passed, QString(), 0, recorded, false}; }
    static run_end fail(const QString& why) { return {failed, why, 0, false, false}; }
    static run_end lost_meter(uint32_t modem, const QString& why) { return {lost, why, modem, false, false}; }
    static run_end server_failure(const QString& why) { return {server, why, 0, false, false}; }
    static run_end cancel() { return {cancelled, QString(), 0, false, true}; }
    // The same end, said from outside the step.
    run_end cut_short() const {
        run_end e = *this;
        e.cut = true;
        return e;
    }
};
Q_DECLARE_METATYPE(run_end)

// Where a step sends the run when it returns, and how the meter's run ended when it did.
struct step_exit {
    enum kind { go, end };
    kind what = end;
    int step = -1;
    run_end outcome;

    static step_exit to(int s) { return {go, s, {}}; }
    static step_exit finish() { return {end, -1, {}}; }
    step_exit with(run_end e) const {
        step_exit x = *this;
        x.outcome = std::move(e);
        return x;
    }
};

// How a step ended.
enum class step_outcome {
    done,     // it returned
    stopped,  // the run was stopped while it waited
    refused,  // it asked for a step its row does not allow; the run ends
};
Q_DECLARE_METATYPE(step_outcome)
