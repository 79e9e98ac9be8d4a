#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "async/step_task.h"
#include "server/server_failure.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class root_tasks;
class server_access_manager;

// The server client: every request to the production, update and telecom servers. Each operation is a
// coroutine that sends one request, waits for its reply and gives a plain value; a failure is false or
// an empty value, never a message to the operator. Destroying the awaiting step abandons the request.
//
// A request whose answer nothing waits for can be posted instead: it goes out at once and ends by
// itself. Posts go out one after another, and an operation started while any is under way waits for
// them first, so the server sees every request in the order the station made it.
class web_nam : public QObject {
    Q_OBJECT

public:
    explicit web_nam(QObject* parent = nullptr);

    // Takes the server addresses and TLS settings from the station settings; see
    // server_access_manager::configure. Until it has succeeded no request is sent.
    bool configure(const QVariantMap& settings, QString* error);

    // The manager that also carries the sign-in request, so its cookie reaches every operation.
    QNetworkAccessManager* access_manager() const;

    // Base address of the production server (for links to its pages); empty until configured.
    QString production_url() const;

    // Why the last operation that waited for its reply got no whole answer, or one with a status other
    // than 200, in the operator's words; empty when it was answered with 200.
    QString last_failure_text() const { return failure_note; }

signals:
    // Every post has ended.
    void signal_posts_done();

public:
    // Production server.
    step_task<QVariantMap> get_settings();
    step_task<QStringList> get_permissions();
    step_task<QVariantMap> get_etalons();
    // marker adds the modem number 12345 to the request.
    step_task<QVariantMap> get_modem_info(quint32 modem_id, bool marker);
    // station_id 0 is left out of the request. *answered (when given): the server answered, taking the
    // downlink or refusing it with an HTTP status; no exchange (no connection, no reply in time) is no
    // answer.
    step_task<bool> send_modem_dl_no_ack(quint32 modem_id, QByteArray payload, quint32 station_id,
                                         bool* answered = nullptr);
    // *answered (when given): the server answered the check (HTTP 200 with a JSON object); a refusal
    // is an answered check whose member is false, a failed exchange is not one.
    step_task<QVariantMap> get_devices_check_action(QVariantList modem_ids, int status_id,
                                                    bool* answered = nullptr);
    // *answered (when given): an HTTP reply came, whatever its status; a failed exchange is not one.
    step_task<bool> set_devices_make_action(quint32 modem_id, int status_id, QString comment,
                                            bool* answered = nullptr);
    // set_devices_make_action posted: on_end (when given) is told whether the server answered.
    void post_devices_make_action(quint32 modem_id, int status_id, QString comment,
                                  std::function<void(bool answered)> on_end = {});
    // get_modem_info(modem_id, true) posted, for its effect on the server alone.
    void post_modem_info_marker(quint32 modem_id);
    // Posts not yet ended, the one under way included.
    int pending_posts() const { return posts.size(); }
    step_task<bool> add_calib_log(quint32 modem_id, QString log);
    // The same request without a wait: the reply (a child of the access manager) finishes by itself,
    // also after the time-out of the access manager; the caller reads its status and deletes it. Null
    // when no server address is configured.
    QNetworkReply* post_calib_log(quint32 modem_id, const QString& log);
    step_task<QVariantList> get_calib_logs(quint32 modem_id);
    step_task<bool> add_axsem_cal(quint32 modem_id, QByteArray cal);
    step_task<QVariantList> get_axsem_cal(quint32 modem_id);
    // Also keeps the key for the telecom operations, an empty one included.
    step_task<QByteArray> get_API_KEY();
    step_task<bool> add_flash_controller(quint32 modem_id, QVariantMap fields);

    // Update server. A name is one or more path segments of letters, digits, '.', '_' and '-';
    // any other name is not sent and gives an empty result.
    step_task<QByteArray> get_update_md5(QString name);
    step_task<QByteArray> get_update_file(QString name);

    // Telecom server, with the key from get_API_KEY.
    step_task<QVariantMap> get_vidod_modem_info(quint32 modem_id);
    step_task<bool> send_vidod_modem_dl_no_ack(quint32 modem_id, QByteArray payload);

private:
    struct reply {
        int status = 0;
        QByteArray body;
        server_failure failure = server_failure::none;
    };
    using query_items = QList<QPair<QByteArray, QByteArray>>;
    struct post {
        const char* name = nullptr;
        QString path;
        QVariantMap fields;
        std::function<void(bool answered)> on_end;
    };

    // Coroutines take their arguments by value: a caller's temporaries may be gone when they run.
    // posted: sent by the posts' own task, which must not wait for itself.
    step_task<reply> json_request(const char* name, QString path, QVariantMap fields, bool posted = false);
    step_task<reply> query_request(const char* name, QString path, query_items items);
    step_task<reply> plain_request(const char* name, QString path, QString caller_name);
    step_task<reply> perform(const char* name, QString base, QNetworkRequest request, bool post,
                             QByteArray body, bool posted = false);
    void enqueue(const post& p);
    step_task<void> send_posts();
    step_task<void> after_posts();

    server_access_manager* nam = nullptr;
    QByteArray api_key;
    QString failure_note;
    QList<post> posts;
    root_tasks* posting = nullptr;
};
