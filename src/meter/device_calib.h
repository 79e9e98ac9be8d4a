#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <cstdint>

#include "async/run_scope.h"
#include "async/station_clock.h"
#include "async/step_task.h"
#include "meter/archive_reply.h"
#include "meter/calib_reply.h"
#include "meter/identity.h"
#include "meter/measure_reply.h"
#include "meter/measure_set.h"
#include "meter/module_report.h"
#include "meter/radio_status_record.h"
#include "meter/relay_reply.h"

#include <optional>

class wait_for_event;

// The reply to a command the meter must answer. `lost`: none of the attempts was answered, the meter is
// gone and the step ends as such (lost_text, stop); nothing it would have done counts as done.
struct meter_reply {
    QByteArray hex;  // upper-case hexadecimal, empty when lost
    bool lost = true;
};

// The decoded reply to a command the meter must answer: lost as in meter_reply; value empty when a
// reply came that is not of the kind asked for.
template <typename T>
struct typed_reply {
    bool lost = true;
    std::optional<T> value;
};

// One meter on one serial port: sends VUDODIV5 commands given as hexadecimal text, waits for replies
// in nested event loops and keeps what the replies report. It never touches the port itself.
class device_calib : public QObject {
    Q_OBJECT

public:
    explicit device_calib(QObject* parent = nullptr);

    // Raw bytes of the last reply.
    QByteArray rx_buf;
    // Hexadecimal text of the last command sent.
    QByteArray tx_last;
    // Set by clear(); the calibration panel reads and resets it.
    bool identity_pending = true;
    // Who the meter is; empty until its identity reply.
    const identity& id() const { return who; }
    // Takes `v` as if the meter had told it, without forgetting the meter: for what stands in for one.
    void set_id(const identity& v) { who = v; }
    // Set by the calibration panel.
    bool is_reference = false;
    bool is_ready = false;

    // Sends a command, does not wait. Nothing is sent once the scope has ended. The meter answers it
    // all the same: that answer, when it comes, ends no wait of this object.
    void tx_hex(QByteArray hex);
    // Sends and waits up to timeout ms for a reply, attempts() times with a pause of retry_pause_ms()
    // between them; the reply as upper-case hexadecimal text, empty when none came. The waits are on the
    // clock of the scope. Once the scope has ended (or gone) nothing more is sent and no wait starts; a
    // wait pending when it ends, or when this object goes, ends at once. The step then stays where it is
    // until its owner destroys it, as a stop does.
    step_task<QByteArray> request(QByteArray hex, unsigned int timeout);
    // One attempt of request().
    step_task<QByteArray> request_once(QByteArray hex, unsigned int timeout);
    // request() for a command the meter must answer: the same exchange, with the verdict spelled out.
    // Both stations end a step on `lost` with lost_text.
    step_task<meter_reply> require(QByteArray hex, unsigned int timeout);
    // require() of the reading commands, decoded: the relay register (every reply but the two states is
    // unknown), the module's type and state, the radio status, the calibration record and one frame of
    // instantaneous values. The same exchange and trace lines as require() of the command.
    step_task<typed_reply<relay_reply::state>> read_relay(unsigned int timeout);
    step_task<typed_reply<module_report>> read_module_type(unsigned int timeout);
    step_task<typed_reply<module_report>> read_module_state(unsigned int timeout);
    step_task<typed_reply<radio_status_record>> read_radio_status(unsigned int timeout);
    step_task<typed_reply<calib_reply>> read_calib_record(unsigned int timeout);
    step_task<typed_reply<measure_reply>> read_measurement(unsigned int timeout);
    // The event archive's info (its head index) and the record at `head`; a value for every reply.
    step_task<typed_reply<archive_reply>> read_archive_info(unsigned int timeout);
    step_task<typed_reply<archive_reply>> read_archive_record(quint16 head, unsigned int timeout);
    // What a station logs for a meter that answered none of the attempts of such a command.
    static QString lost_text();
    // The run the sends and waits of the coroutine forms belong to from now on; null: none (the real
    // clock, sends always go out).
    void set_scope(run_scope* s);
    run_scope* scope() const { return current_scope; }

    // Attempts of request() (at least 1) and the pause between two of them.
    void set_attempts(int n);
    int attempts() const { return attempt_count; }
    void set_retry_pause_ms(int ms);
    int retry_pause_ms() const { return retry_pause; }

    // Decodes one reply and takes in what it reports.
    QVariantMap parse(QByteArray reply);
    // Decoded form of the last reply that gave one ("payload", "header", "data", "error", ...).
    const QVariantMap& last_decoded() const { return parsed; }

    // Forgets the meter (a new one may be on the port).
    void clear();
    // Sums, after use_count_d() averages, of the instantaneous values of the counted frames.
    const measure_set& measurements() const { return d; }
    // Frame indices already added into the measurement set.
    const QList<int>& counted_frames() const { return frames_counted; }
    // Empties the measurement set.
    void clear_d();
    // Turns the sums of the measurement set into averages over the counted frames.
    void use_count_d();
    // 0.0.5.11 gives 5.11; 0 unless the text has four parts.
    float getSoftwareVersionFloat();

signals:
    void signal_vudodiv5_from_device(QByteArray arr);
    void signal_vudodiv5_to_device(QByteArray arr);

public slots:
    void slot_vudodiv5_from_device(QByteArray arr);

private:
    // Sends, and with `owed` notes that the answer will end no wait, without it that the reply is owed
    // for the time-out and a while after; false when the send was dropped.
    bool send(const QByteArray& hex, bool owed, unsigned int timeout);
    // True when `reply` answers one of the commands sent without a wait (the oldest it fits, which is
    // then forgotten).
    bool take_unawaited(const QByteArray& reply);
    void forget_expired();
    // The oldest awaited command the reply answers by its form, which is then no longer owed; null when
    // none.
    const QByteArray* take_owed(const QByteArray& reply);
    // A reply of no known form was taken for `command`: its oldest send is no longer owed.
    void pay_owed(const QByteArray& command);

    // Commands sent without a wait whose answers have not come yet, oldest first, each expected only
    // for a while (a meter that does not answer one must not lose a later reply to it), on the clock of
    // the run it was sent in.
    struct unawaited {
        QByteArray command;
        QPointer<station_clock> clock;
        qint64 until_ms = 0;
    };
    QList<unawaited> unawaited_replies;
    // Every send of an awaited command owes a reply until its time-out and a while after, oldest first:
    // the reply of one whose wait has ended is a late one and ends no other command's wait.
    QList<unawaited> owed_replies;
    // The command of the request in progress (message bytes), and the one the last reply paid.
    QByteArray awaiting;
    QByteArray paid_command;
    // The last reply that was not such an answer: what a wait returns.
    QByteArray awaited_reply;
    // Set while the received signal carries such an answer.
    bool delivering_unawaited = false;
    // Set while it carries a late reply, and while it carries a reply that paid an owed command.
    bool delivering_late = false;
    bool delivering_paid = false;

    // A wait for the next reply that is neither the answer to a command sent without a wait nor a late
    // one, and not recognisably another command's (meter_commands::reply_forms); *reply gets it. A
    // refused reply is dropped with a trace line.
    wait_for_event next_reply(int ms, const QByteArray& command, QByteArray* reply);
    bool scope_over() const;
    // The clock of the run; the real one without a run.
    station_clock* clock() const;

    identity who;
    QVariantMap parsed;
    QList<int> frames_counted;
    measure_set d;
    QPointer<run_scope> current_scope;
    bool scope_bound = false;
    int attempt_count = 3;
    int retry_pause = 1000;
};
