// The terminal-cover seal and the relay test of the inspection.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QList>

#include "inspection/otc_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

namespace {

namespace cmd = meter_commands;

constexpr float kCurrentLimit = 0.1f;

quint16 archive_head(const QVariantMap& parsed) {
    return static_cast<quint16>(
        parsed.value(QStringLiteral("data")).toMap().value(QStringLiteral("index_head")).toUInt());
}

}  // namespace

otc_sequence::outcome otc_sequence::seal() {
    log(QStringLiteral("Нажмите датчик вскрытия клеммника"));
    dev->parsed.clear();
    tx_rx(cmd::inspection::archive_info, p.command_ms);
    if (over()) {
        return outcome::cancelled;
    }
    quint16 head = archive_head(dev->parsed);
    TRACE_EXC << "index_head" << head;
    QList<int> seen;
    for (;;) {
        dev->parsed.clear();
        tx_rx(cmd::inspection::archive_info, p.command_ms);
        if (over()) {
            return outcome::cancelled;
        }
        if (dev->exchange_failed) {
            return outcome::done;
        }
        const quint16 now = archive_head(dev->parsed);
        if (now == head) {
            continue;  // the reply wait paces the polling
        }
        dev->parsed.clear();
        tx_rx(cmd::inspection::archive_read_at(head), p.command_ms);
        if (over()) {
            return outcome::cancelled;
        }
        TRACE_EXC << "archive" << QJsonDocument::fromVariant(dev->parsed).toJson(QJsonDocument::Compact);
        const QVariantList events = dev->parsed.value(QStringLiteral("event")).toList();
        const auto code = static_cast<quint8>(
            events.isEmpty() ? 0 : events.first().toMap().value(QStringLiteral("event")).toUInt());
        TRACE_EXC << "event" << code;
        if (code > 128) {
            TRACE_EXC << "event closed" << code - 128;
        }
        switch (code) {
            case 1:
                log(QStringLiteral("Магнитное поле - начало"));
                break;
            case 2:
                log(QStringLiteral("Магнитное поле - окончание"));
                break;
            case 3:
                log(QStringLiteral("Срабатывание электронной пломбы крышки клеммников"));
                break;
            case 4:
                log(QStringLiteral("Срабатывание электронной пломбы корпуса"));
                break;
            case 131:
                log(QStringLiteral("Срабатывание электронной пломбы крышки клеммников - закрытие"));
                break;
            case 132:
                log(QStringLiteral("Срабатывание электронной пломбы корпуса - закрытие"));
                break;
            default:
                break;
        }
        if ((code == 3 || code == 131) && !seen.contains(code)) {
            seen.append(code);
        }
        if (seen.size() > 1) {
            return outcome::go_on;
        }
        head = now;
    }
}

otc_sequence::outcome otc_sequence::read_currents(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    do {
        dev->clear_d();
        tx_rx(cmd::measure, p.command_ms);
        if (over()) {
            return outcome::cancelled;
        }
    } while (timer.elapsed() <= p.current_read_ms && !done());
    return outcome::go_on;
}

otc_sequence::outcome otc_sequence::relay_open() {
    for (int attempt = 1;; ++attempt) {
        const QByteArray state = tx_rx(cmd::relay_read, p.command_ms);
        if (over()) {
            return outcome::cancelled;
        }
        if (state != cmd::relay_on) {
            return outcome::go_on;
        }
        tx(cmd::relay_off);
        if (attempt >= p.relay_attempts) {
            log(QStringLiteral("Ошибка отключения реле"));
            return outcome::disconnect;
        }
        if (!pause(p.relay_retry_ms)) {
            return outcome::cancelled;
        }
    }
}

otc_sequence::outcome otc_sequence::relay_close() {
    for (int attempt = 1;; ++attempt) {
        const QByteArray state = tx_rx(cmd::relay_read, p.command_ms);
        if (over()) {
            return outcome::cancelled;
        }
        if (state == cmd::relay_on) {
            return outcome::go_on;
        }
        // The last attempt waits for the meter's answer.
        if (attempt >= p.relay_attempts) {
            tx_rx(cmd::relay_on, p.command_ms);
            if (over()) {
                return outcome::cancelled;
            }
            log(QStringLiteral("Ошибка включения реле"));
            return outcome::disconnect;
        }
        tx(cmd::relay_on);
        if (!pause(p.relay_retry_ms)) {
            return outcome::cancelled;
        }
    }
}

otc_sequence::outcome otc_sequence::relay() {
    log(QStringLiteral("Тест реле"));
    dev->clear_d();
    tx_rx(cmd::mode_wanted, p.command_ms);
    if (over() || !pause(p.relay_settle_ms)) {
        return outcome::cancelled;
    }
    outcome o = relay_open();
    if (o != outcome::go_on) {
        return o;
    }
    const measure_set& d = dev->d;
    o = read_currents([&d] { return d.IA < kCurrentLimit && d.IB < kCurrentLimit && d.IC < kCurrentLimit; });
    if (o != outcome::go_on) {
        return o;
    }
    const char* const phases[] = {"A", "B", "C"};
    const float currents[] = {d.IA, d.IB, d.IC};
    for (int i = 0; i < 3; ++i) {
        if (currents[i] > kCurrentLimit) {
            log(QStringLiteral("Наличие тока фазы %1 при отключенном реле").arg(QLatin1String(phases[i])));
            return outcome::disconnect;
        }
    }
    if (!pause(p.relay_settle_ms)) {
        return outcome::cancelled;
    }
    o = relay_close();
    if (o != outcome::go_on) {
        return o;
    }
    o = read_currents([&d] { return d.IA > kCurrentLimit || d.IB > kCurrentLimit || d.IC > kCurrentLimit; });
    if (o != outcome::go_on) {
        return o;
    }
    if (d.IA < kCurrentLimit) {
        // One more closing, then phase A alone decides.
        if (tx_rx(cmd::relay_read, p.command_ms) != cmd::relay_on && !over()) {
            tx_rx(cmd::relay_on, p.command_ms);
        }
        o = read_currents([&d] { return d.IA > kCurrentLimit; });
        if (o != outcome::go_on) {
            return o;
        }
    }
    if (d.IA < kCurrentLimit) {
        log(QStringLiteral("Отсутствие тока фазы A при включенном реле"));
        return outcome::disconnect;
    }
    log(QStringLiteral("Реле в норме"));
    return outcome::go_on;
}
