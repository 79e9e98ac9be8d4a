/*
 * Turns server operations into HTTP exchanges and hands back plain values. An operation prepares a
 * JSON body, a query string or a checked path and passes the request to perform, which lets queued
 * posts finish, sends through the access manager, waits for the reply and records why it failed;
 * web_reply then decodes the body. Posts take the same route from a list that a background task
 * empties in order, while post_calib_log goes straight to the access manager. Operations share
 * that list, the last failure note and the telecom key, so the key has to be fetched before a
 * telecom request can carry it.
 */
#include "server/web_nam.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include "async/real_clock.h"
#include "async/root_tasks.h"
#include "async/wait_for_event.h"
#include "config/json_strict.h"
#include "logging/trace.h"
#include "server/reply_guard.h"
#include "server/server_access_manager.h"
#include "server/web_reply.h"

namespace {

// Extra number sent with a modem number by get_modem_info(…, true).
constexpr qint64 modem_info_marker = 12345;

// Modem numbers go out as JSON integers, also above 2^31.
QVariant json_number(quint32 n) {
    // The wide signed type keeps the value positive: 3000000000 stays 3000000000, where a 32-bit
    // int would give -1294967296.
    return QVariant(static_cast<qint64>(n));
}

// Field order in the braces of the callers has no effect on the body, because the map sorts by
// key. A marked request for modem 7 becomes {"modem_ids":[7,12345]}.
QByteArray json_body(const QVariantMap& fields) {
    return QJsonDocument(QJsonObject::fromVariantMap(fields)).toJson(QJsonDocument::Compact);
}

// Query values stop at a zero byte and are percent-encoded whole, so '+', '&' and '=' arrive intact.
QByteArray query_value(const QByteArray& bytes) {
    // indexOf gives -1 when there is no zero byte, and the bytes are then encoded whole; "a+b"
    // becomes "a%2Bb".
    const int zero = bytes.indexOf('\0');
    return (zero < 0 ? bytes : bytes.left(zero)).toPercentEncoding();
}

// Update names become part of the URL path; only plain segments may, so no name reaches another
// path, a query or another host.
bool plain_name(const QString& name) {
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$"));
    if (!form.match(name).hasMatch()) {
        return false;
    }
    // The pattern admits dots, so "a/../b" passes it and has to be refused here. Segments are
    // compared whole, which leaves names such as "..b" or "v1.2" usable.
    const QStringList segments = name.split(QLatin1Char('/'));
    return !segments.contains(QStringLiteral(".")) && !segments.contains(QStringLiteral(".."));
}

}  // namespace

// Both helpers are children of this object and are deleted with it by QObject, so no destructor
// has to name them.
web_nam::web_nam(QObject* parent)
    : QObject(parent), nam(new server_access_manager(this)), posting(new root_tasks(this)) {}

bool web_nam::configure(const QVariantMap& settings, QString* error) {
    return nam->configure(settings, error);
}

QNetworkAccessManager* web_nam::access_manager() const {
    return nam;
}

QString web_nam::production_url() const {
    return nam->production_url();
}

// Returns at once when nothing is queued. Otherwise it sleeps until send_posts reports an empty
// list.
step_task<void> web_nam::after_posts() {
    // The condition is tested again after each wake, because another receiver of the signal may
    // have queued a new post before this coroutine resumes.
    while (!posts.isEmpty()) {
        co_await wait_for_event(real_clock::instance(), -1,
                                [this](QObject* context, const wait_for_event::wake_fn& wake) {
                                    // Tying the connection to the context object ends it together
                                    // with the wait, so a later signal cannot call a stale wake.
                                    connect(this, &web_nam::signal_posts_done, context, wake);
                                });
    }
}

// An entry stays in the list while its request is under way. A size of 1 after the append
// therefore means the list was empty and a sender has to be started; with a larger size, the loop
// in send_posts reaches the new entry in its turn.
void web_nam::enqueue(const post& p) {
    posts.append(p);
    if (posts.size() == 1) {
        posting->start(send_posts());
    }
}

// Sends the entries one at a time, oldest first, and goes to the next only when the previous
// exchange has ended, whether it succeeded or failed. A failed post is dropped, not repeated.
step_task<void> web_nam::send_posts() {
    while (!posts.isEmpty()) {
        // This is a copy because enqueue may append during the wait and move the list's storage,
        // which would leave a reference dangling.
        const post p = posts.first();
        // The last argument makes perform skip after_posts. Without it this task would wait for a
        // list that only it can empty, and neither would move again.
        const reply r = co_await json_request(p.name, p.path, p.fields, true);
        // The entry goes before its callback runs, so pending_posts() read inside on_end no longer
        // counts it.
        posts.removeFirst();
        if (p.on_end) {
            // A status of 0 means no HTTP reply came. A refusal such as 403 still counts as
            // answered.
            p.on_end(r.status != 0);
        }
    }
    // Wakes the operations held in after_posts; it is emitted once the loop has found the list
    // empty.
    emit signal_posts_done();
}

// The name, path and fields match set_devices_make_action, so a change to the request has to be
// made in both. Only the waiting differs: here the outcome reaches the caller through on_end.
void web_nam::post_devices_make_action(quint32 modem_id, int status_id, QString comment,
                                       std::function<void(bool answered)> on_end) {
    enqueue({"devices/make_action",
             QStringLiteral("/devices/make_action"),
             {{"comment", comment}, {"modem_id", json_number(modem_id)}, {"status_id", status_id}},
             std::move(on_end)});
}

// No callback is given, so send_posts drops the outcome. The id list has the same form as in
// get_modem_info with its marker set.
void web_nam::post_modem_info_marker(quint32 modem_id) {
    enqueue({"get_modem_info",
             QStringLiteral("/api/device"),
             {{"modem_ids", QVariantList{json_number(modem_id), modem_info_marker}}},
             {}});
}

// The common path for queued and awaited requests. It returns status 0 with a failure reason when
// nothing was sent, and otherwise what fetch delivered. The name only labels trace lines, and base
// must be the address the request was built from, since it is tested for emptiness and supplies
// the host in the failure text.
step_task<web_nam::reply> web_nam::perform(const char* name, QString base, QNetworkRequest request, bool post,
                                           QByteArray body, bool posted) {
    // Requests posted before this one reach the server first.
    if (!posted) {
        co_await after_posts();
    }
    // The trace has a pair of lines for an exchange: the name with 0 before sending and the name
    // with the final status after it. For an unsent request the second number is 0 too.
    TRACE_DBG << name << 0;
    reply result;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Cache-Control", "no-cache");
    // This test comes after the wait for posts, so it sees the configuration as it is at the
    // moment of sending.
    if (!nam->is_configured() || base.isEmpty()) {
        TRACE_EXC << name << "not sent: no address configured for its server";
        result.failure = server_failure::not_sent;
    } else {
        QNetworkReply* sent = post ? nam->post(request, body) : nam->get(request);
        // The reply may be destroyed during the wait below. The pointer then becomes null, and the
        // log says "no reply" where reading errorString() would touch freed memory.
        const QPointer<QNetworkReply> alive(sent);
        // A stop that destroys the waiting step abandons the request with it.
        const reply_guard guard(sent);
        result.status = co_await nam->fetch(sent, &result.body, &result.failure);
        // A failed exchange is not an answer; whoever reads the log must see why it failed.
        if (result.status != 200) {
            const QString cause = result.status == 0
                                      ? (alive ? alive->errorString() : QStringLiteral("no reply"))
                                      : QStringLiteral("HTTP status %1").arg(result.status);
            TRACE_EXC << name << "exchange failed:" << cause;
        }
    }
    // Nobody reads the reason of a post: it must not replace that of an operation that waited.
    if (!posted) {
        // The failure is tested before the status because an exchange can break after its status
        // arrived: 200 with a failure set yields the failure text. A 500 with no failure yields
        // the text with the code, and a whole 200 clears the note left by an earlier operation.
        if (result.failure != server_failure::none) {
            failure_note =
                failure_text(result.failure, server_access_manager::host_of(base), nam->deadline_ms());
        } else if (result.status != 200) {
            failure_note = QStringLiteral("Сервер %1 ответил с кодом %2")
                               .arg(server_access_manager::host_of(base))
                               .arg(result.status);
        } else {
            failure_note.clear();
        }
    }
    TRACE_DBG << name << result.status;
    co_return result;
}

// Sends a POST to the production server. The body is built before perform may wait, so the fields
// are those given at the call, however long the queue is.
step_task<web_nam::reply> web_nam::json_request(const char* name, QString path, QVariantMap fields,
                                                bool posted) {
    const QString base = nam->production_url();
    QNetworkRequest request(QUrl(base + path));
    request.setRawHeader("X-Requested-With", "XMLHttpRequest");
    auto answer = co_await perform(name, base, request, true, json_body(fields), posted);
    co_return answer;
}

// Sends a GET to the telecom server. Item values must arrive already percent-encoded, because they
// are joined here unchanged: ("api_key", "a%2Bb") and ("dev_ids", "7") give
// "api_key=a%2Bb&dev_ids=7".
step_task<web_nam::reply> web_nam::query_request(const char* name, QString path, query_items items) {
    const QString base = nam->telecom_url();
    QByteArray query;
    for (const auto& item : items) {
        if (!query.isEmpty()) {
            query += '&';
        }
        query += item.first + '=' + item.second;
    }
    QUrl url(base + path);
    // Strict mode takes the query as already encoded and does not try to repair percent signs.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    QNetworkRequest request(url);
    auto answer = co_await perform(name, base, request, false, QByteArray());
    co_return answer;
}

step_task<web_nam::reply> web_nam::plain_request(const char* name, QString path, QString caller_name) {
    // The name is checked before it is joined to the URL. A refused name returns a default reply,
    // with status 0 and an empty body, which both update operations turn into an empty result.
    if (!plain_name(caller_name)) {
        // The two zero lines keep the start and end pair that perform writes for other requests.
        TRACE_DBG << name << 0;
        TRACE_EXC << name << "not sent: name is not a plain path:" << caller_name;
        TRACE_DBG << name << 0;
        co_return reply();
    }
    const QString base = nam->update_url();
    QNetworkRequest request(QUrl(base + path + caller_name));
    request.setRawHeader("X-Requested-With", "XMLHttpRequest");
    auto answer = co_await perform(name, base, request, false, QByteArray());
    co_return answer;
}

step_task<QVariantMap> web_nam::get_settings() {
    const reply r = co_await json_request("get_settings", QStringLiteral("/api/get_settings"), {});
    co_return web_reply::settings(r.body);
}

step_task<QStringList> web_nam::get_permissions() {
    const reply r = co_await json_request("get_permissions", QStringLiteral("/api/get_permissions"), {});
    co_return web_reply::permissions(r.body);
}

step_task<QVariantMap> web_nam::get_etalons() {
    const reply r = co_await json_request("get_etalons", QStringLiteral("/api/get_etalons"), {});
    co_return web_reply::etalons(r.body);
}

// The marker only lengthens the id list sent, from [7] to [7,12345] for modem 7. The result is the
// first entry of the server's list, so one modem is described either way.
step_task<QVariantMap> web_nam::get_modem_info(quint32 modem_id, bool marker) {
    QVariantList ids{json_number(modem_id)};
    if (marker) {
        ids << modem_info_marker;
    }
    const QVariantMap fields{{"modem_ids", ids}};
    const reply r = co_await json_request("get_modem_info", QStringLiteral("/api/device"), fields);
    co_return web_reply::modem_info(r.body);
}

// The result and *answered differ on a refusal: status 404 gives false with *answered true, while
// no reply gives false for both. The pointer is written after the wait, so its target must live
// until the coroutine ends.
step_task<bool> web_nam::send_modem_dl_no_ack(quint32 modem_id, QByteArray payload, quint32 station_id,
                                              bool* answered) {
    QVariantMap fields{{"f_ack", QStringLiteral("1")},
                       {"modem_id", json_number(modem_id)},
                       {"payload", QString::fromUtf8(payload)}};
    // With station 0 the key is absent from the body; it is not sent as a zero.
    if (station_id != 0) {
        fields.insert(QStringLiteral("station_id"), json_number(station_id));
    }
    const reply r = co_await json_request("send_modem_dl_no_ack", QStringLiteral("/api/send_dl"), fields);
    if (answered) {
        *answered = r.status != 0;
    }
    co_return r.status == 200;
}

step_task<QVariantMap> web_nam::get_devices_check_action(QVariantList modem_ids, int status_id,
                                                         bool* answered) {
    QVariantList ids;
    for (const QVariant& id : modem_ids) {
        bool ok = false;
        // Ids that read as integers go out as JSON numbers, so the text "1001" is sent as 1001. An
        // id that does not convert is passed on unchanged.
        const qlonglong n = id.toLongLong(&ok);
        ids << (ok ? QVariant(n) : id);
    }
    const QVariantMap fields{{"modem_ids", ids}, {"status_id", status_id}};
    const reply r =
        co_await json_request("devices/check_action", QStringLiteral("/devices/check_action"), fields);
    // Distinguishes an empty verdict object from a body that is no object, since both give an
    // empty map. Callers need *answered to tell them apart.
    bool is_object = false;
    QVariantMap verdicts = web_reply::check_action(r.body, &is_object);
    if (r.status == 200 && !is_object) {
        TRACE_EXC << "devices/check_action exchange failed: the reply is not a JSON object";
    }
    if (answered) {
        *answered = r.status == 200 && is_object;
    }
    co_return verdicts;
}

step_task<bool> web_nam::set_devices_make_action(quint32 modem_id, int status_id, QString comment,
                                                 bool* answered) {
    const QVariantMap fields{
        {"comment", comment}, {"modem_id", json_number(modem_id)}, {"status_id", status_id}};
    const reply r =
        co_await json_request("devices/make_action", QStringLiteral("/devices/make_action"), fields);
    if (answered) {
        *answered = r.status != 0;
    }
    co_return r.status == 200;
}

step_task<bool> web_nam::add_calib_log(quint32 modem_id, QString log) {
    const QVariantMap fields{{"log", log}, {"modem_id", json_number(modem_id)}};
    co_return (co_await json_request("add_calib_log", QStringLiteral("/api/add_calib_log"), fields)).status ==
        200;
}

// Sends outside perform: it does not wait for queued posts and leaves the failure note alone. The
// headers perform would add are therefore set here, and a change to them there has to be repeated.
QNetworkReply* web_nam::post_calib_log(quint32 modem_id, const QString& log) {
    TRACE_DBG << "add_calib_log" << 0;
    const QString base = nam->production_url();
    if (!nam->is_configured() || base.isEmpty()) {
        TRACE_EXC << "add_calib_log not sent: no address configured for its server";
        TRACE_DBG << "add_calib_log" << 0;
        return nullptr;
    }
    QNetworkRequest request(QUrl(base + QStringLiteral("/api/add_calib_log")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("X-Requested-With", "XMLHttpRequest");
    // No coroutine watches this reply, so the request carries its own time-out. When it expires Qt
    // aborts the transfer, and finished is still emitted.
    request.setTransferTimeout(nam->timeout_ms());
    const QVariantMap fields{{"log", log}, {"modem_id", json_number(modem_id)}};
    QNetworkReply* reply = nam->post(request, json_body(fields));
    // The reply is also the context object, so the connection ends with it. Without an HTTP status
    // the attribute is invalid and converts to 0, which is what gets traced.
    connect(reply, &QNetworkReply::finished, reply, [reply] {
        TRACE_DBG << "add_calib_log" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    });
    return reply;
}

step_task<QVariantList> web_nam::get_calib_logs(quint32 modem_id) {
    const QVariantMap fields{{"modem_id", json_number(modem_id)}};
    const reply r = co_await json_request("get_calib_logs", QStringLiteral("/api/get_calib_logs"), fields);
    co_return web_reply::data_list(r.body);
}

step_task<bool> web_nam::add_axsem_cal(quint32 modem_id, QByteArray cal) {
    // The bytes travel as upper-case hex text, two digits a byte: 0x0A 0xFF becomes "0AFF".
    const QVariantMap fields{{"cal", QString::fromLatin1(cal.toHex().toUpper())},
                             {"modem_id", json_number(modem_id)}};
    co_return (co_await json_request("add_axsem_cal", QStringLiteral("/api/add_axsem_cal"), fields)).status ==
        200;
}

step_task<QVariantList> web_nam::get_axsem_cal(quint32 modem_id) {
    const QVariantMap fields{{"modem_id", json_number(modem_id)}};
    const reply r = co_await json_request("get_axsem_cal", QStringLiteral("/api/get_axsem_cal"), fields);
    co_return web_reply::data_list(r.body);
}

// The stored key is replaced whatever the outcome, so a failed request also discards a key that
// worked before. Telecom operations read the member when they build their query and do not fetch
// it themselves.
step_task<QByteArray> web_nam::get_API_KEY() {
    const reply r = co_await json_request("get_API_KEY", QStringLiteral("/api/get_apikey"), {});
    api_key = web_reply::api_key(r.body);
    co_return api_key;
}

step_task<bool> web_nam::add_flash_controller(quint32 modem_id, QVariantMap fields) {
    QVariantMap all = fields;
    // Inserted after the copy, so the modem_id argument replaces an entry of that name in the
    // caller's fields.
    all.insert(QStringLiteral("modem_id"), json_number(modem_id));
    const QByteArray body = json_body(all);
    TRACE_EXC << "add_flash_controller" << body;
    const QString base = nam->production_url();
    QNetworkRequest request(QUrl(base + QStringLiteral("/api/add_flash_controller")));
    request.setRawHeader("X-Requested-With", "XMLHttpRequest");
    // Calls perform directly because the encoded body is already at hand from the trace line;
    // queueing and failure handling are as for json_request.
    co_return (co_await perform("add_flash_controller", base, request, true, body)).status == 200;
}

step_task<QByteArray> web_nam::get_update_md5(QString name) {
    const reply r = co_await plain_request("get_update_md5", QStringLiteral("/update/md5/"), name);
    co_return web_reply::update_md5(r.body);
}

step_task<QByteArray> web_nam::get_update_file(QString name) {
    const reply r = co_await plain_request("get_update_file", QStringLiteral("/update/"), name);
    // The file arrives as base64 text. The status is checked first so that the body of an error
    // reply is not decoded into bytes that look like a file.
    co_return r.status == 200 ? QByteArray::fromBase64(r.body) : QByteArray();
}

step_task<QVariantMap> web_nam::get_vidod_modem_info(quint32 modem_id) {
    const query_items items{{"api_key", query_value(api_key)}, {"dev_ids", QByteArray::number(modem_id)}};
    const reply r =
        co_await query_request("get_vidod_modem_info", QStringLiteral("/telecom/api/device"), items);
    co_return web_reply::telecom_modem_info(r.body);
}

// The payload goes through query_value, so it ends at its first zero byte and reserved characters
// arrive intact.
step_task<bool> web_nam::send_vidod_modem_dl_no_ack(quint32 modem_id, QByteArray payload) {
    const query_items items{{"api_key", query_value(api_key)},
                            {"modem_id", QByteArray::number(modem_id)},
                            {"f_ack", "0"},
                            {"payload", query_value(payload)}};
    co_return (
        co_await query_request("send_vidod_modem_dl_no_ack", QStringLiteral("/telecom/api/send_dl"), items))
            .status == 200;
}
