/*
 * Keeps the state of a simulated module without a timer: a settings write or a restart only moves
 * the ready time, and each state read compares that with the time passed in. All times must
 * therefore come from one clock. The last write alone decides whether the settings count as good.
 */
#include "sim/meter/comm_module.h"

namespace {

QString default_text(int type) {
    switch (type) {
        case 0:
            return QStringLiteral("-");
        case 2:
            return QStringLiteral("SIM800C");
        case 5:
            return QStringLiteral("SIM7600E");
        case 7:
            return QStringLiteral("BC66");
        default:
            return QStringLiteral("module");
    }
}

// The APN is the first quoted field of the settings text.
bool has_apn(const QByteArray& text) {
    const int open = text.indexOf('"');
    if (open < 0) {
        return false;
    }
    const int close = text.indexOf('"', open + 1);
    // An empty field and a missing closing quote both fail here: for "" open is 0 and close is 1,
    // and without a second quote close is -1.
    return close > open + 1;
}

}  // namespace

comm_module::comm_module(const options& o) : o_(o) {
    if (o_.text.isEmpty()) {
        o_.text = default_text(o_.type);
    }
    has_settings_ = o_.configured;
}

QByteArray comm_module::type_reply() const {
    QByteArray out("\xEF\x46", 2);
    out.append(char(o_.type & 0xFF));
    out.append(o_.text.toUtf8().left(200));
    return out;
}

void comm_module::write_settings(const QByteArray& data, qint64 now_ms) {
    has_settings_ = true;
    // The emptiness test must come first, because the type byte is read right after it.
    bad_settings_ = data.isEmpty() || quint8(data[0]) != o_.type || !has_apn(data.mid(1));
    ready_at_ms_ = now_ms + o_.configure_ms;
}

// Type 0 wins over everything, and missing or bad settings win over stuck. With configure_ms 3000,
// good settings written at 10000 give 6 up to 12999 and 7 from 13000.
int comm_module::state(qint64 now_ms, bool stuck) const {
    if (o_.type == 0) {
        return state_off;
    }
    if (!has_settings_ || bad_settings_) {
        return state_error;
    }
    return (stuck || now_ms < ready_at_ms_) ? state_configuring : state_configured;
}

QByteArray comm_module::state_reply(qint64 now_ms, bool stuck) const {
    const int s = state(now_ms, stuck);
    const char* text = "online";
    if (s == state_off) {
        text = "off";
    } else if (s == state_error) {
        text = has_settings_ ? "bad settings" : "no settings";
    } else if (s == state_configuring) {
        text = "attach";
    }
    QByteArray out("\xEF\x47", 2);
    out.append(char(s));
    out.append(text);
    return out;
}

void comm_module::restart(qint64 up_ms) {
    if (has_settings_ && !bad_settings_) {
        ready_at_ms_ = up_ms + o_.configure_ms;
    }
}
