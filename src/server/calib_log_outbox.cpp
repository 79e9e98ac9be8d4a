/*
 * Delivers log lines to the server one at a time and in order, keeping the unsent ones in a file
 * across restarts. The queue is the shared state: post appends to it, send_first sends its head,
 * and on_finished removes the head only after status 200. Each change of the queue is followed by
 * save, which hands the whole of it to the file writer. A failed attempt ends in retry_later,
 * which either arms the timer or halts the sending.
 */
#include "server/calib_log_outbox.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTimer>

#include "async/latest_file.h"
#include "logging/trace.h"
#include "server/outbox_file.h"
#include "server/web_nam.h"

namespace {

// Far more than any backlog of log lines; a larger file is not one of ours.
constexpr qint64 max_file_bytes = qint64(32) * 1024 * 1024;
// The reply of an accepted line is tiny; a huge one is abandoned.
constexpr qint64 max_reply_bytes = qint64(1024) * 1024;

const QString key_lines = QStringLiteral("lines");
const QString key_modem = QStringLiteral("modem_id");
const QString key_log = QStringLiteral("log");
const QString key_time = QStringLiteral("time");

}  // namespace

calib_log_outbox::calib_log_outbox(web_nam* client_, const QString& file, QObject* parent)
    : QObject(parent), client(client_), path(file), retry(new QTimer(this)) {
    retry->setSingleShot(true);
    connect(retry, &QTimer::timeout, this, &calib_log_outbox::send_first);
}

calib_log_outbox::~calib_log_outbox() {
    // The line in flight stays in the file: whether the server took it is not known.
    if (in_flight) {
        // abort() emits finished at once; still connected, it would run on_finished on an object
        // being destroyed.
        disconnect(in_flight, nullptr, this, nullptr);
        in_flight->abort();
        in_flight->deleteLater();
    }
}

QString calib_log_outbox::path_beside(const QString& settings_file) {
    QString base = settings_file;
    // "station.json" gives "station.outbox.json"; a name without that ending is kept whole, so
    // "station.conf" gives "station.conf.outbox.json".
    if (base.endsWith(QLatin1String(".json"))) {
        base.chop(5);
    }
    return base + QStringLiteral(".outbox.json");
}

void calib_log_outbox::set_retry_delays(int first_ms, int longest_ms) {
    first_delay_ms = qMax(1, first_ms);
    // Keeps the range valid: the longest delay is never below the first, and neither is below 1
    // ms.
    longest_delay_ms = qMax(first_delay_ms, longest_ms);
    next_delay_ms = first_delay_ms;
}

bool calib_log_outbox::load() {
    QFile file(path);
    if (!file.exists()) {
        return true;
    }
    if (file.size() > max_file_bytes) {
        return set_aside(QStringLiteral("larger than %1 bytes").arg(max_file_bytes));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return set_aside(QStringLiteral("cannot be opened"));
    }
    const QByteArray bytes = file.read(max_file_bytes + 1);
    file.close();
    QList<outbox_file::entry> entries;
    QString why;
    if (!outbox_file::parse(bytes, &entries, &why)) {
        return set_aside(why);
    }
    QList<line> kept;
    for (const outbox_file::entry& e : entries) {
        kept.append({e.modem, e.text, e.time_ms});
    }
    TRACE_EXC << "calib log outbox: lines kept from an earlier run" << kept.size();
    if (kept.isEmpty()) {
        return true;
    }
    // Behind the line in flight, if one was posted before this (the kept ones are older).
    const int at = in_flight ? 1 : 0;
    // The line in flight must stay at index 0, because on_finished removes the first one. With X
    // in flight, Y waiting and A, B from the file, the queue becomes X, A, B, Y.
    for (int i = 0; i < kept.size(); ++i) {
        queue.insert(at + i, kept[i]);
    }
    // The sizes differ only when lines were posted before the load; the file must then be written
    // again to hold both sets.
    if (queue.size() != kept.size()) {
        save();
    }
    // Sending starts from the event loop, not inside load. By then a post may have started a
    // request or a retry may be waiting, and either one will get to these lines.
    QTimer::singleShot(0, this, [this] {
        if (!in_flight && !retry->isActive()) {
            send_first();
        }
    });
    return true;
}

// Moves the file out of the way under a name with the time in it, so that later saves do not
// overwrite its contents. Returns false in every case, which load passes on as its own result.
bool calib_log_outbox::set_aside(const QString& why) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss-zzz"));
    const QString aside = path + QStringLiteral(".unreadable-") + stamp;
    if (QFile::rename(path, aside)) {
        TRACE_EXC << "calib log outbox file" << why << "- set aside as" << aside;
    } else {
        // With the unreadable file still in place, a save would replace it, so saving is switched
        // off for this object.
        file_writable = false;
        TRACE_EXC << "calib log outbox file" << why
                  << "and cannot be set aside; lines are kept in memory only:" << path;
    }
    return false;
}

void calib_log_outbox::post(quint32 modem, const QString& text) {
    queue.append({modem, text, QDateTime::currentMSecsSinceEpoch()});
    save();
    if (!in_flight) {
        // A new line cuts a retry wait short. The oldest line is still the one sent, and the grown
        // delay stays until a line is accepted.
        retry->stop();
        send_first();
    }
}

// Stops further sending but not a request already in flight. Lines posted afterwards are still
// queued and saved.
void calib_log_outbox::halt() {
    halted = true;
    retry->stop();
}

void calib_log_outbox::send_first() {
    if (halted || in_flight || queue.isEmpty()) {
        return;
    }
    QNetworkReply* reply = client ? client->post_calib_log(queue.first().modem, queue.first().text) : nullptr;
    if (!reply) {
        retry_later();
        return;
    }
    in_flight = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { on_finished(reply); });
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > max_reply_bytes) {
            reply->abort();
        }
    });
    // A reply that had finished before the connect above will not signal again, so its end is
    // handled from the event loop.
    if (reply->isFinished()) {
        QTimer::singleShot(0, this, [this, reply] { on_finished(reply); });
    }
}

void calib_log_outbox::on_finished(QNetworkReply* reply) {
    // One reply can arrive here twice, by its signal and by the timer in send_first; the second
    // call finds in_flight changed and must not remove another line.
    if (reply != in_flight) {
        return;
    }
    in_flight = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    if (queue.isEmpty()) {
        return;
    }
    // Without an HTTP answer the attribute is empty and reads as 0, so a network failure keeps the
    // line just as a refusal does.
    if (status != 200) {
        TRACE_EXC << "calib log line not accepted, status" << status << "- lines kept:" << queue.size();
        retry_later();
        return;
    }
    queue.removeFirst();
    next_delay_ms = first_delay_ms;
    save();
    if (queue.isEmpty()) {
        emit signal_drained();
    } else {
        send_first();
    }
}

void calib_log_outbox::retry_later() {
    // In this mode the first failure of any kind, a request that could not be made included, ends
    // the sending, and signal_refused is emitted once.
    if (halt_on_refusal) {
        if (!halted) {
            halt();
            emit signal_refused();
        }
        return;
    }
    retry->start(next_delay_ms);
    // The delay doubles up to the limit: with 1000 and 5000 set, the waits are 1000, 2000, 4000,
    // 5000 and then 5000 ms. The product is taken in 64 bits so that it cannot overflow an int.
    next_delay_ms = static_cast<int>(qMin<qint64>(qint64(next_delay_ms) * 2, longest_delay_ms));
}

void calib_log_outbox::save() {
    if (!file_writable || path.isEmpty()) {
        return;
    }
    if (!file) {
        file = new latest_file(path, this);
        connect(file, &latest_file::signal_kept, this, [this](quint64 change) {
            // Only the newest change is reported, since kept_count belongs to it. This relies on
            // changes going up once for each save or remove handed to the file, in step with the
            // number the signal carries.
            if (change == changes) {
                emit signal_kept(kept_count);
            }
        });
        connect(file, &latest_file::signal_failed, this, [this](const QString& why) {
            TRACE_EXC << "calib log outbox file cannot be written, lines kept in memory:" << path << why;
        });
    }
    ++changes;
    kept_count = queue.size();
    // An empty queue is represented by no file at all, which load takes as nothing to send.
    if (queue.isEmpty()) {
        file->remove();
        return;
    }
    QJsonArray lines;
    for (const line& l : queue) {
        lines.append(
            QJsonObject{{key_modem, static_cast<qint64>(l.modem)}, {key_log, l.text}, {key_time, l.time_ms}});
    }
    // Written whole and synced on the disk thread: the step that posted the line does not wait for it.
    file->save(QJsonDocument(QJsonObject{{key_lines, lines}}).toJson(QJsonDocument::Compact));
}

void calib_log_outbox::wait_for_file() {
    if (file) {
        file->wait_idle();
    }
}
