#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "async/step_task.h"
#include "meter/measure_set.h"
#include "records/measure.h"

class device_calib;
class run_scope;

// The load-relay test both stations run on one meter: the relay opens and no phase carries current,
// then it closes and the load draws current on phase A. The stations differ in their waits, their
// number of commands and a few habits of their own, given as a profile; what they log comes from
// message().
class relay_check {
public:
    struct profile {
        // Reply wait of the relay-state reads and of the closing commands that wait.
        unsigned state_ms = 5000;
        // Reply wait of one read of the currents.
        unsigned measure_ms = 5000;
        // Switching commands before the relay counts as not following them, and the pause after each.
        int passes = 4;
        int retry_pause_ms = 2000;
        // The pause between the opened relay's verdict and the closing.
        int settle_ms = 10000;
        // How long the currents are read before a verdict.
        int window_ms = 20000;
        // After closing, the state is read once more and a relay still open is closed with a wait.
        bool confirm_closed = false;
        // The current counts as back also when the third current is missing (a meter without one).
        bool third_current_optional = false;
        // The last closing command waits for the meter's answer.
        bool last_close_awaited = false;
        // The state read before a re-close leaves no trace line of its own when unanswered.
        bool quiet_reclose_read = false;
        // What the station logs for a relay that did not follow its commands.
        QString not_opened;
        QString not_closed;
    };

    enum class verdict { passed, lost, not_opened, current_open, not_closed, no_current_closed };

    struct result {
        verdict what = verdict::passed;
        // The first phase carrying current with the relay open.
        char phase = '\0';
        // The currents the verdict rests on; none when it came before they were read.
        std::optional<measure_set> currents;
        // The measurements of those currents with their limits: the verdict is theirs.
        QList<measure> measures;
    };

    // The measurements of the currents with the relay open (each phase at most the limit) and closed
    // (phase A at least the limit). The test decides by their verdicts and the record keeps them, so
    // the two cannot disagree.
    static QList<measure> open_measures(const measure_set& d);
    static QList<measure> closed_measures(const measure_set& d);

    // dev and scope outlive the test; a null scope runs on the real clock.
    relay_check(device_calib* dev, run_scope* scope, profile p);

    // Opens the relay and checks that no current flows; passed: the relay may be closed.
    step_task<result> open();
    // After the settle pause closes the relay and checks that phase A carries current.
    step_task<result> close();

    // The line the station logs for a result.
    QString message(const result& r) const;

private:
    enum class currents { all_off, back, phase_a_on };

    step_task<bool> read_currents(currents until);
    bool currents_are(currents until) const;
    // A closed relay stays; an open one gets a closing command with a wait. False: the meter is lost.
    step_task<bool> close_if_open(bool quiet_read);
    qint64 now_ms() const;

    device_calib* dev;
    run_scope* scope;
    profile p;
    // The currents of the last read alone.
    measure_set last;
};
