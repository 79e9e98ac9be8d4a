// Module settings, display frequency, the module check of the inspection and the two watch modes.
#include "async/run_scope.h"
#include "async/wait_for_event.h"
#include "inspection/otc_sequence.h"
#include "link/nbfi_state.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"
#include "meter/module_report.h"
#include "meter/station_texts.h"
#include "server/web_nam.h"

namespace {

namespace cmd = meter_commands;

constexpr int kStatusFree = 0;

const char* const kModuleCheckCancelled = "Проверка модуля прервана";

// The highest bit comes first, so 0x0005 ends in "1   0   1". The rows that telesignal_watch shows
// to the operator run the other way, from bit 0.
QString bits_text(quint16 w) {
    QStringList out;
    for (int bit = 15; bit >= 0; --bit) {
        out << ((w >> bit) & 1 ? QStringLiteral("1") : QStringLiteral("0"));
    }
    return out.join(QStringLiteral("   "));
}

}  // namespace

// Takes the reply as raw bytes, so a hex reply must go through fromHex first. Four bytes are
// skipped, the fifth is a type tag and the value follows with its high byte first: tag 16 followed
// by 01 02 gives 258. With nothing after the first four bytes it returns false and leaves *value
// untouched; an unlisted tag still returns true, with 0.
bool otc_sequence::typed_value(const QByteArray& reply, uint32_t* value) {
    const QByteArray rest = reply.mid(4);
    if (rest.isEmpty()) {
        return false;
    }
    // Bytes past the end read as 0, so a short reply cannot index out of range: tag 5 followed by
    // just 12 34 gives 0x12340000. The cast to quint8 keeps a byte such as 0xFF from being
    // sign-extended where char is signed.
    const auto at = [&rest](int i) { return i < rest.size() ? uint32_t(quint8(rest[i])) : 0u; };
    switch (quint8(rest[0])) {
        case 5:
        case 6:
            *value = (at(1) << 24) | (at(2) << 16) | (at(3) << 8) | at(4);
            break;
        case 15:
        case 17:
            *value = at(1);
            break;
        case 16:
        case 18:
            *value = (at(1) << 8) | at(2);
            break;
        default:
            *value = 0;
            break;
    }
    return true;
}

// When the reply cannot be decoded, index and text keep what the caller put there.
bool otc_sequence::module_reply(const QByteArray& reply, int* index, QString* text) {
    const std::optional<module_report> r = module_report::decode(reply);
    if (!r) {
        return false;
    }
    *index = r->index;
    *text = r->text;
    return true;
}

// Sends the mode first and the settings second, so an unanswered second command means that the
// meter has already replied to the mode. A reply is judged by its arrival, not by its content. The
// result separates a silent meter from the rest, and module_check stops on it.
step_task<otc_sequence::sent> otc_sequence::set_module(module_settings m) {
    const QString not_applied =
        QStringLiteral(
            "Настройки модуля <b><font color='red'>%1 не применены</font></b>: нет ответа счетчика")
            .arg(m.type.toHtmlEscaped());
    const std::optional<QByteArray> mode = co_await ask(cmd::module_mode(m.sim, m.ant, m.auth), p.command_ms);
    if (!mode) {
        log_view(not_applied);
        co_return sent::unanswered;
    }
    const QByteArray settings = cmd::inspection::module_settings_any(m.type, m.apn, m.login, m.pass);
    // No settings command exists for these values: the mode alone was sent, which counts as done
    // and leaves no line in the view.
    if (settings.isEmpty()) {
        co_return sent::done;
    }
    const std::optional<QByteArray> reply = co_await ask(settings, p.command_ms);
    if (!reply) {
        log_view(not_applied);
        co_return sent::unanswered;
    }
    log_view(QStringLiteral("Настройки модуля <b><font color='red'>%1 применены</font></b>")
                 .arg(m.type.toHtmlEscaped()));
    co_return sent::done;
}

// The result is dropped because set_module has already told the operator of a missing answer; the
// run ends the same way in both cases.
step_task<step_exit> otc_sequence::write_module(module_settings m) {
    co_await set_module(m);
    co_return step_exit::finish();
}

// Works on a copy of the choices, so a change made to them while the meter is being asked does not
// mix into this run. The refusals end the run normally, before a command is sent.
step_task<step_exit> otc_sequence::configure_module() {
    const module_settings m = choices.module;
    if (!m.enabled) {
        log(QStringLiteral("Параметры модуля неактивны."));
        co_return step_exit::finish();
    }
    // A null string is the sign that the APN passes. An empty but non-null string would still be
    // taken as a complaint, so keep isNull here.
    if (const QString missing = station_texts::apn_check(m.apn); !missing.isNull()) {
        log(missing);
        co_return step_exit::finish();
    }
    co_await set_module(m);
    emit signal_module_settings_applied();
    co_return step_exit::finish();
}

// Any text other than "448" or "433" sends nothing and still returns done, so done alone does not
// prove that the meter was configured.
step_task<otc_sequence::sent> otc_sequence::write_freq(QString freq) {
    const char* command = nullptr;
    if (freq == QLatin1String("448")) {
        command = cmd::inspection::freq_448;
    } else if (freq == QLatin1String("433")) {
        command = cmd::inspection::freq_433;
    } else {
        co_return sent::done;
    }
    // Recorded only when the meter took it.
    const std::optional<QByteArray> reply = co_await ask(command, p.command_ms);
    if (!reply) {
        log_view(QStringLiteral("Настройки частоты дисплея <b><font color='red'>%1 не применены</font></b>: "
                                "нет ответа счетчика")
                     .arg(freq));
        co_return sent::unanswered;
    }
    log_view(
        QStringLiteral("Настройки частоты дисплея <b><font color='red'>%1 применены</font></b>").arg(freq));
    record_later(kStatusFree,
                 QStringLiteral("Частота отправки на дисплей сконфигурирована на %1МГц").arg(freq));
    co_return sent::done;
}

step_task<step_exit> otc_sequence::display_freq(QString freq) {
    co_await write_freq(freq);
    co_return step_exit::finish();
}

// Returns nothing only when one of the two reads is lost. A reply that arrives without a usable
// value leaves its strings empty instead, and module_check, seeing no configured state, asks
// again.
step_task<std::optional<otc_sequence::module_query>> otc_sequence::query_module() {
    module_query q;
    // Without a type in the reply the state is looked up as of type 0.
    int type = 0;
    const typed_reply<module_report> type_reply = co_await dev->read_module_type(p.command_ms);
    if (type_reply.lost) {
        co_return std::nullopt;
    }
    const std::optional<module_report>& t = type_reply.value;
    if (t) {
        type = t->index;
        // Guards against a type number past the end of the table: with five names, index 5 is the
        // first to be shown as unknown.
        const QString name = type < module_type.size() ? module_type.at(type) : QStringLiteral("неизвестный");
        q.type_line = station_texts::module_type_markup(name, t->text);
        log_view(q.type_line);
    }
    const typed_reply<module_report> state_reply = co_await dev->read_module_state(p.command_ms);
    if (state_reply.lost) {
        co_return std::nullopt;
    }
    const std::optional<module_report>& st = state_reply.value;
    if (st) {
        // State names are kept per module type, which is why the type is read first: the same
        // state number may have another name for another type. A type past the table gives an
        // empty list, and the state is then shown as unknown.
        const QStringList names = type < module_status.size() ? module_status.at(type) : QStringList();
        q.state_name = st->index < names.size() ? names.at(st->index) : QStringLiteral("неизвестное");
        q.state_line = station_texts::module_state_markup(q.state_name, st->text);
        log_view(q.state_line);
    }
    co_return q;
}

// When the other antenna or SIM is to be tested, that check goes first and the operator's own
// settings are checked last, so a passed step leaves the module with the settings that were
// chosen.
step_task<step_exit> otc_sequence::module() {
    const module_settings m = choices.module;
    if (!m.enabled) {
        co_return step_exit::to(step_serial);
    }
    if (const QString missing = station_texts::apn_check(m.apn); !missing.isNull()) {
        co_return failed(missing);
    }
    log(QStringLiteral("Тест модуля"));
    if (m.ant_test || m.sim_test) {
        // Both flags share one extra check: sim 1 and ant 0 with both tests on give sim 0 and ant
        // 1, not every combination. A value whose flag is off stays as chosen.
        module_settings other = m;
        if (m.ant_test) {
            other.ant = other.ant == 1 ? 0 : 1;
        }
        if (m.sim_test) {
            other.sim = other.sim == 1 ? 0 : 1;
        }
        const bool other_done = co_await module_check(other);
        if (!other_done) {
            co_return lost();
        }
    }
    const bool done = co_await module_check(m);
    if (!done) {
        co_return lost();
    }
    co_return step_exit::to(step_serial);
}

// Writes the settings, waits for the module to take them, then logs and records the result. False
// means that the meter stopped answering; the caller turns that into lost().
step_task<bool> otc_sequence::module_check(module_settings m) {
    dev->clear_d();
    const sent written = co_await set_module(m);
    if (written == sent::unanswered) {
        co_return false;
    }
    dev->clear_d();
    // Polls until the module reports that it is configured; a stop or a silent meter ends it otherwise.
    const QString outer_cancel_line = cancel_line;
    cancel_line = QString::fromUtf8(kModuleCheckCancelled);
    module_query q;
    do {
        const std::optional<module_query> polled = co_await query_module();
        if (!polled) {
            cancel_line = outer_cancel_line;
            co_return false;
        }
        q = *polled;
        // The pause comes before the loop condition is tested, so one poll interval also passes
        // after the poll that finds the module configured.
        co_await pause_for(scope(), p.poll_ms);
    } while (!q.state_name.contains(QStringLiteral("сконфигурирован")));
    cancel_line = outer_cancel_line;
    record_measures(
        {measure::note(QStringLiteral("module type"), station_log_line::without_markup(q.type_line)),
         measure::note(QStringLiteral("module state"), q.state_name)});
    emit signal_module_settings_applied();
    // These lines come from the last poll, the one that ended the loop. The log gets them with
    // their mark-up, the records get plain copies.
    const QStringList texts{q.type_line, q.state_line,
                            station_texts::module_mode_line(m.type, m.sim, m.ant, m.auth)};
    for (const QString& t : texts) {
        log(t);
    }
    for (const QString& t : texts) {
        record_later(kStatusFree, station_log_line::without_markup(t));
    }
    co_return true;
}

step_task<step_exit> otc_sequence::module_watch() {
    log(QStringLiteral("Тест модуля"));
    dev->clear_d();
    // Until the operator cancels, which ends the watch without a word, or the meter falls silent.
    cancel_line.clear();
    for (;;) {
        // query_module writes the type and state to the view itself, so the returned value serves
        // here only to detect a lost meter.
        const std::optional<module_query> polled = co_await query_module();
        if (!polled) {
            co_return lost();
        }
        co_await pause_for(scope(), p.poll_ms);
    }
}

// Reads two registers per round and splits them into four 16-bit words. The table is drawn again
// only when a word differs from the last one drawn, which keeps steady signals from filling the
// view.
step_task<step_exit> otc_sequence::telesignal_watch() {
    cancel_line.clear();
    // The last word starts at 1 so that a first reading of all zeros counts as a change and is
    // drawn.
    quint16 previous[4] = {0, 0, 0, 1};
    QString header;
    for (int n = 1; n <= 16; ++n) {
        // Pads to two places with a one-character filler, since the fill argument cannot hold a
        // whole entity; the replace below turns the filler into "&nbsp;". Column 1 becomes space,
        // 1, space and column 16 becomes 16, space: three characters wide, like the cells of the
        // rows.
        header += QStringLiteral("%1&nbsp;").arg(n, 2, 10, QLatin1Char('_'));
    }
    header.replace(QLatin1Char('_'), QStringLiteral("&nbsp;"));
    const char* const registers[] = {cmd::inspection::telesignal_0, cmd::inspection::telesignal_1};
    for (;;) {
        // Cleared every round, so a reply without a value shows its two words as zeros and not as
        // the previous reading.
        quint16 w[4] = {0, 0, 0, 0};
        QByteArray replies[2];
        for (size_t r = 0; r < 2; ++r) {
            const std::optional<QByteArray> reply = co_await ask(registers[r], p.command_ms);
            if (!reply) {
                co_return lost();
            }
            replies[r] = *reply;
            uint32_t value = 0;
            if (typed_value(QByteArray::fromHex(replies[r]), &value)) {
                // The high half goes first: 0x00010002 from the first register gives w[0] = 1 and
                // w[1] = 2. The second register fills w[2] and w[3].
                w[2 * r] = quint16(value >> 16);
                w[2 * r + 1] = quint16(value & 0xFFFF);
            }
        }
        TRACE_EXC << "telesignal" << replies[0] << replies[1];
        TRACE_EXC << bits_text(w[0]) << bits_text(w[1]) << bits_text(w[2]) << bits_text(w[3]);
        if (w[0] != previous[0] || w[1] != previous[1] || w[2] != previous[2] || w[3] != previous[3]) {
            log_view(QString());
            log_view(header);
            for (int i = 0; i < 4; ++i) {
                QString row;
                // Bit 0 is drawn first, under column 1, so a word of 0x0005 highlights columns 1
                // and 3.
                for (int bit = 0; bit < 16; ++bit) {
                    row +=
                        (w[i] >> bit) & 1
                            ? QStringLiteral("<span style='background-color: #FFAF00'>&nbsp;1&nbsp;</span>")
                            : QStringLiteral("&nbsp;0&nbsp;");
                }
                log_view(row);
                previous[i] = w[i];
            }
        }
        co_await pause_for(scope(), p.poll_ms);
    }
}
