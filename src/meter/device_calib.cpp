#include "meter/device_calib.h"

#include <QCoreApplication>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <coroutine>
#include <limits>

#include "async/real_clock.h"
#include "async/run_scope.h"
#include "async/wait_for_event.h"
#include "logging/trace.h"
#include "meter/meter_commands.h"
#include "meter/reply_parser.h"

namespace {

// How long the answer to a command sent without a wait is expected: as long as a slow meter that still
// answers within a command's time-out may take.
constexpr int kUnawaitedReplyMs = 5000;
// How long past its time-out the reply to an awaited command is still expected: a slow meter answers
// every attempt, late.
constexpr int kLateReplyMs = 5000;

namespace forms = meter_commands::reply_forms;

// A module-settings message carries the APN, login and password: only its first three bytes are traced.
bool is_module_settings(const QByteArray& bytes) {
    return bytes.size() > 3 && static_cast<uint8_t>(bytes[0]) == 0xEF &&
           static_cast<uint8_t>(bytes[1]) == 0x46;
}

// The reboot and unlock commands carry a key of the firmware after their two command bytes.
bool carries_key(const QByteArray& bytes) {
    return bytes.size() > 2 && static_cast<uint8_t>(bytes[0]) == 0xEF &&
           (static_cast<uint8_t>(bytes[1]) == 0x82 || static_cast<uint8_t>(bytes[1]) == 0x85);
}

QByteArray traced_command(const QByteArray& hex) {
    const QByteArray bytes = QByteArray::fromHex(hex);
    if (is_module_settings(bytes)) {
        return bytes.left(3).toHex().toUpper();
    }
    if (carries_key(bytes)) {
        return bytes.left(2).toHex().toUpper();
    }
    return hex.toUpper();
}

// A meter may answer a module-settings command by echoing the settings it was given, also late, after
// another command: an echo has a quoted field right after the type byte, a type reply its free text.
QByteArray traced_reply(const QByteArray& reply, const QByteArray& last_command_hex) {
    const bool quoted_field = reply.size() > 3 && reply[3] == '"';
    if (is_module_settings(reply) &&
        (quoted_field || is_module_settings(QByteArray::fromHex(last_command_hex)))) {
        return reply.left(3).toHex().toUpper();
    }
    return reply.toHex().toUpper();
}

}  // namespace

device_calib::device_calib(QObject* parent) : QObject(parent) {
    clear();
}

QString device_calib::lost_text() {
    return QStringLiteral("Связь со счетчиком потеряна");
}

void device_calib::set_scope(run_scope* s) {
    current_scope = s;
    scope_bound = s != nullptr;
}

bool device_calib::scope_over() const {
    return scope_bound && (!current_scope || current_scope->is_ended());
}

wait_for_event device_calib::next_reply(int ms, const QByteArray& command, QByteArray* reply) {
    return wait_for_event(current_scope.data(), ms,
                          [this, command, reply](QObject* context, const wait_for_event::wake_fn& wake) {
                              connect(
                                  this, &device_calib::signal_vudodiv5_from_device, context,
                                  [this, command, reply, wake](QByteArray arr) {
                                      if (delivering_unawaited) {
                                          return;
                                      }
                                      if (delivering_late || forms::answers_another(command, arr)) {
                                          // Another command's reply: taking it would shift every later
                                          // reply onto the command after its own.
                                          TRACE_EXC << this << "RX dropped, no answer to"
                                                    << traced_command(command.toHex().toUpper());
                                          return;
                                      }
                                      if (!delivering_paid) {
                                          pay_owed(command);
                                      }
                                      *reply = arr;
                                      wake();
                                  },
                                  Qt::DirectConnection);
                              // Its time-out must not outlive the object; the request then stays put.
                              connect(this, &QObject::destroyed, context, wake, Qt::DirectConnection);
                          });
}

step_task<QByteArray> device_calib::request_once(QByteArray hex, unsigned int timeout) {
    const QPointer<device_calib> alive(this);
    awaiting = QByteArray::fromHex(hex);
    if (!send(hex, false, timeout)) {
        // An ended (or gone) run: no wait starts and the step stays here until its owner destroys it.
        co_await std::suspend_always{};
        co_return QByteArray();
    }
    const QByteArray command = QByteArray::fromHex(hex);
    // A directly connected peer may have answered while the command was emitted.
    QByteArray reply = awaited_reply.isEmpty() || forms::answers_another(command, awaited_reply)
                           ? QByteArray()
                           : awaited_reply;
    if (reply.isEmpty()) {
        const int ms = static_cast<int>(std::min<unsigned int>(timeout, std::numeric_limits<int>::max()));
        const bool woken = co_await next_reply(ms, command, &reply);
        if (!alive) {
            // The object went during the wait: nothing of the request touches it again.
            co_await std::suspend_always{};
        }
        if (!woken) {
            co_return QByteArray();
        }
    }
    co_return reply.toHex().toUpper();
}

step_task<QByteArray> device_calib::request(QByteArray hex, unsigned int timeout) {
    const QPointer<device_calib> alive(this);
    const QByteArray command = QByteArray::fromHex(hex);
    for (int n = 1;; ++n) {
        const QByteArray reply = co_await request_once(hex, timeout);
        if (!reply.isEmpty() || n >= attempt_count) {
            if (alive) {
                awaiting.clear();
            }
            co_return reply;
        }
        // A late reply to this attempt ends the pause early; the next attempt drops it.
        QByteArray late;
        co_await next_reply(retry_pause, command, &late);
        if (!alive) {
            co_await std::suspend_always{};
        }
    }
}

step_task<meter_reply> device_calib::require(QByteArray hex, unsigned int timeout) {
    meter_reply out;
    out.hex = co_await request(hex, timeout);
    out.lost = out.hex.isEmpty();
    if (out.lost) {
        TRACE_EXC << this << "no answer to" << traced_command(hex) << "in" << attempt_count << "attempts";
    }
    co_return out;
}

namespace {

// The reply of a require() decoded by decode(bytes).
template <typename T, typename Decode>
typed_reply<T> decoded(const meter_reply& r, Decode decode) {
    typed_reply<T> out;
    out.lost = r.lost;
    if (!r.lost) {
        out.value = decode(QByteArray::fromHex(r.hex));
    }
    return out;
}

}  // namespace

step_task<typed_reply<relay_reply::state>> device_calib::read_relay(unsigned int timeout) {
    const meter_reply r = co_await require(meter_commands::relay_read, timeout);
    co_return decoded<relay_reply::state>(r, &relay_reply::decode);
}

step_task<typed_reply<module_report>> device_calib::read_module_type(unsigned int timeout) {
    const meter_reply r = co_await require(meter_commands::module_type, timeout);
    co_return decoded<module_report>(r, &module_report::decode);
}

step_task<typed_reply<module_report>> device_calib::read_module_state(unsigned int timeout) {
    const meter_reply r = co_await require(meter_commands::module_state, timeout);
    co_return decoded<module_report>(r, &module_report::decode);
}

step_task<typed_reply<radio_status_record>> device_calib::read_radio_status(unsigned int timeout) {
    const meter_reply r = co_await require(meter_commands::radio_read, timeout);
    co_return decoded<radio_status_record>(r, &radio_status_record::decode);
}

step_task<typed_reply<calib_reply>> device_calib::read_calib_record(unsigned int timeout) {
    const meter_reply r = co_await require(meter_commands::calib_read, timeout);
    co_return decoded<calib_reply>(r, &calib_reply::decode);
}

step_task<typed_reply<measure_reply>> device_calib::read_measurement(unsigned int timeout) {
    const meter_reply r = co_await require(meter_commands::measure, timeout);
    co_return decoded<measure_reply>(r, &measure_reply::decode);
}

step_task<typed_reply<archive_reply>> device_calib::read_archive_info(unsigned int timeout) {
    const meter_reply r = co_await require(meter_commands::inspection::archive_info, timeout);
    co_return decoded<archive_reply>(r, &archive_reply::decode);
}

step_task<typed_reply<archive_reply>> device_calib::read_archive_record(quint16 head, unsigned int timeout) {
    const meter_reply r = co_await require(meter_commands::inspection::archive_read_at(head), timeout);
    co_return decoded<archive_reply>(r, &archive_reply::decode);
}

void device_calib::set_attempts(int n) {
    attempt_count = std::max(1, n);
}

void device_calib::set_retry_pause_ms(int ms) {
    retry_pause = std::max(0, ms);
}

void device_calib::tx_hex(QByteArray hex) {
    send(hex, true, 0);
}

station_clock* device_calib::clock() const {
    return current_scope ? current_scope->clock() : real_clock::instance();
}

bool device_calib::send(const QByteArray& hex, bool owed, unsigned int timeout) {
    if (scope_over()) {
        TRACE_EXC << this << "TX dropped, the session has ended";
        return false;
    }
    tx_last = hex;
    TRACE_EXC << this << "TX" << traced_command(hex);
    rx_buf.clear();
    awaited_reply.clear();
    const QByteArray bytes = QByteArray::fromHex(hex);
    if (owed) {
        // A meter that never answers (an unidentified one is probed every second) must not grow the list.
        forget_expired();
        station_clock* c = clock();
        unawaited_replies.append({bytes, c, c->now_ms() + kUnawaitedReplyMs});
    } else {
        forget_expired();
        station_clock* c = clock();
        const qint64 wait = std::min<qint64>(timeout, std::numeric_limits<int>::max());
        owed_replies.append({bytes, c, c->now_ms() + wait + kLateReplyMs});
    }
    emit signal_vudodiv5_to_device(bytes);
    return true;
}

void device_calib::forget_expired() {
    const auto expired = [](const unawaited& u) { return !u.clock || u.clock->now_ms() >= u.until_ms; };
    unawaited_replies.erase(std::remove_if(unawaited_replies.begin(), unawaited_replies.end(), expired),
                            unawaited_replies.end());
    owed_replies.erase(std::remove_if(owed_replies.begin(), owed_replies.end(), expired), owed_replies.end());
}

bool device_calib::take_unawaited(const QByteArray& reply) {
    forget_expired();
    for (int i = 0; i < unawaited_replies.size(); ++i) {
        if (forms::answers(unawaited_replies[i].command, reply)) {
            unawaited_replies.removeAt(i);
            return true;
        }
    }
    return false;
}

const QByteArray* device_calib::take_owed(const QByteArray& reply) {
    forget_expired();
    for (int i = 0; i < owed_replies.size(); ++i) {
        if (forms::answers(owed_replies[i].command, reply)) {
            paid_command = owed_replies.takeAt(i).command;
            return &paid_command;
        }
    }
    return nullptr;
}

void device_calib::pay_owed(const QByteArray& command) {
    for (int i = 0; i < owed_replies.size(); ++i) {
        if (owed_replies[i].command == command) {
            owed_replies.removeAt(i);
            return;
        }
    }
}

void device_calib::slot_vudodiv5_from_device(QByteArray arr) {
    TRACE_EXC << this << "RX" << traced_reply(arr, tx_last);
    parse(arr);
    // The answer to a command sent without a wait would otherwise end the next wait and pass for its
    // reply, and every later reply would then answer the command before it.
    const bool unawaited = take_unawaited(arr);
    // The oldest command still owed a reply of this form: a reply of another command than the awaited
    // one is a late one, of a command whose wait has ended.
    const QByteArray* paid = unawaited ? nullptr : take_owed(arr);
    const bool late = paid && *paid != awaiting;
    if (unawaited) {
        TRACE_EXC << this << "the answer to a command sent without a wait";
    } else if (late) {
        TRACE_EXC << this << "a late reply to" << traced_command(paid->toHex().toUpper());
    } else {
        awaited_reply = arr;
    }
    rx_buf = arr;
    const bool outer_unawaited = delivering_unawaited;
    const bool outer_late = delivering_late;
    const bool outer_paid = delivering_paid;
    delivering_unawaited = unawaited;
    delivering_late = late;
    delivering_paid = paid != nullptr;
    const QPointer<device_calib> alive(this);
    emit signal_vudodiv5_from_device(arr);
    if (alive) {
        delivering_unawaited = outer_unawaited;
        delivering_late = outer_late;
        delivering_paid = outer_paid;
    }
}

QVariantMap device_calib::parse(QByteArray reply) {
    const reply_parser::result r = reply_parser::decode(reply);
    if (r.has_identity) {
        if (r.has_modem && r.modem != who.modem) {
            clear();
            who.modem = r.modem;
        }
        who.hw_version = r.hw_version;
        who.sw_version = r.sw_version;
        who.hw_code = reply_parser::hardware_code(who.hw_version);
        who.hw_rev = reply_parser::hardware_revision(who.hw_version);
    }
    if (r.has_frame && !frames_counted.contains(r.frame_index)) {
        frames_counted.append(r.frame_index);
        for (int i = 0; i < measure_set::count; ++i) {
            d[i] += r.frame[i];
        }
    }
    if (r.replace_decoded) {
        parsed = r.map;
    }
    return r.map;
}

void device_calib::clear() {
    identity_pending = true;
    rx_buf.clear();
    awaited_reply.clear();
    owed_replies.clear();
    tx_last.clear();
    who = identity{};
    is_reference = false;
    is_ready = false;
    clear_d();
}

void device_calib::clear_d() {
    frames_counted.clear();
    d = measure_set{};
}

void device_calib::use_count_d() {
    if (frames_counted.isEmpty()) {
        return;
    }
    const float n = static_cast<float>(frames_counted.size());
    for (int i = 0; i < measure_set::count; ++i) {
        d[i] /= n;
    }
    frames_counted.clear();
}

float device_calib::getSoftwareVersionFloat() {
    const QStringList parts = who.sw_version.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return 0;
    }
    return static_cast<float>(parts[2].toInt()) + static_cast<float>(parts[3].toInt()) / 100.0f;
}
