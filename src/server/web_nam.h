#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class server_access_manager;

// The server client: every request to the production, update and telecom servers. Each operation
// sends one request, waits for its reply in a nested event loop and returns a plain value; a failure
// is false or an empty value, never a message to the operator.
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

    // Production server.
    QVariantMap get_settings();
    QStringList get_permissions();
    QVariantMap get_etalons();
    // marker adds the modem number 12345 to the request.
    QVariantMap get_modem_info(quint32 modem_id, bool marker);
    // station_id 0 is left out of the request.
    bool send_modem_dl_no_ack(quint32 modem_id, const QByteArray& payload, quint32 station_id);
    // *answered (when given): the server answered the check (HTTP 200 with a JSON object); a refusal
    // is an answered check whose member is false, a failed exchange is not one.
    QVariantMap get_devices_check_action(const QVariantList& modem_ids, int status_id,
                                         bool* answered = nullptr);
    bool set_devices_make_action(quint32 modem_id, int status_id, const QString& comment);
    bool add_calib_log(quint32 modem_id, const QString& log);
    // The same request without a wait: the reply (a child of the access manager) finishes by itself,
    // also after the time-out of the access manager; the caller reads its status and deletes it. Null
    // when no server address is configured.
    QNetworkReply* post_calib_log(quint32 modem_id, const QString& log);
    QVariantList get_calib_logs(quint32 modem_id);
    bool add_axsem_cal(quint32 modem_id, const QByteArray& cal);
    QVariantList get_axsem_cal(quint32 modem_id);
    // Also keeps the key for the telecom operations, an empty one included.
    QByteArray get_API_KEY();
    bool add_flash_controller(quint32 modem_id, const QVariantMap& fields);

    // Update server. A name is one or more path segments of letters, digits, '.', '_' and '-';
    // any other name is not sent and gives an empty result.
    QByteArray get_update_md5(const QString& name);
    QByteArray get_update_file(const QString& name);

    // Telecom server, with the key from get_API_KEY.
    QVariantMap get_vidod_modem_info(quint32 modem_id);
    bool send_vidod_modem_dl_no_ack(quint32 modem_id, const QByteArray& payload);

private:
    struct reply {
        int status = 0;
        QByteArray body;
    };
    using query_items = QList<QPair<QByteArray, QByteArray>>;

    reply json_request(const char* name, const QString& path, const QVariantMap& fields);
    reply query_request(const char* name, const QString& path, const query_items& items);
    reply plain_request(const char* name, const QString& path, const QString& caller_name);
    reply perform(const char* name, const QString& base, QNetworkRequest& request, bool post,
                  const QByteArray& body);

    server_access_manager* nam = nullptr;
    QByteArray api_key;
};
