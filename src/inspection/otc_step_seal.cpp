// The terminal-cover seal of the inspection: the operator opens and closes the cover, the meter's event
// archive reports both.
#include <QJsonDocument>
#include <QList>

#include "inspection/otc_sequence.h"
#include "logging/trace.h"
#include "meter/device_calib.h"
#include "meter/meter_commands.h"

step_task<step_exit> otc_sequence::seal() {
    log(QStringLiteral("Нажмите датчик вскрытия клеммника"));
    // The meter restarts after the reboot: the tries of this first read wait it out.
    const typed_reply<archive_reply> first = co_await dev->read_archive_info(p.command_ms);
    if (first.lost) {
        co_return lost();
    }
    quint16 head = first.value->index_head;
    TRACE_EXC << "index_head" << head;
    QList<int> seen;
    // No time limit while the meter answers: the cover must have been both opened and closed. The reply
    // wait paces the polling.
    for (;;) {
        const typed_reply<archive_reply> info = co_await dev->read_archive_info(p.command_ms);
        if (info.lost) {
            co_return lost();
        }
        const quint16 now = info.value->index_head;
        if (now == head) {
            continue;
        }
        const typed_reply<archive_reply> record = co_await dev->read_archive_record(head, p.command_ms);
        if (record.lost) {
            co_return lost();
        }
        TRACE_EXC << "archive"
                  << QJsonDocument::fromVariant(record.value->decoded).toJson(QJsonDocument::Compact);
        const quint8 code = record.value->first_event;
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
