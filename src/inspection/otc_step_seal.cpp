// The terminal-cover seal of the inspection: the operator opens and closes the cover, the meter's event
// archive reports both.
#include <QJsonDocument>
#include <QList>

#include "inspection/otc_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

namespace {

namespace cmd = meter_commands;

quint16 archive_head(const QVariantMap& parsed) {
    return static_cast<quint16>(
        parsed.value(QStringLiteral("data")).toMap().value(QStringLiteral("index_head")).toUInt());
}

}  // namespace

step_task<step_exit> otc_sequence::seal() {
    log(QStringLiteral("Нажмите датчик вскрытия клеммника"));
    dev->parsed.clear();
    // The meter restarts after the reboot: the tries of this first read wait it out.
    const std::optional<QByteArray> first = co_await ask(cmd::inspection::archive_info, p.command_ms);
    if (!first) {
        co_return lost();
    }
    quint16 head = archive_head(dev->parsed);
    TRACE_EXC << "index_head" << head;
    QList<int> seen;
    // No time limit while the meter answers: the cover must have been both opened and closed. The reply
    // wait paces the polling.
    for (;;) {
        dev->parsed.clear();
        const std::optional<QByteArray> info = co_await ask(cmd::inspection::archive_info, p.command_ms);
        if (!info) {
            co_return lost();
        }
        const quint16 now = archive_head(dev->parsed);
        if (now == head) {
            continue;
        }
        dev->parsed.clear();
        const std::optional<QByteArray> record =
            co_await ask(cmd::inspection::archive_read_at(head), p.command_ms);
        if (!record) {
            co_return lost();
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
            co_return step_exit::to(step_serial_dialog);
        }
        head = now;
    }
}
