#pragma once

#include <QNetworkAccessManager>
#include <QString>
#include <QVariantMap>

#include "async/step_task.h"
#include "config/station_config.h"
#include "server/server_failure.h"

class QNetworkReply;
class curl_multi;
class station_clock;

// The one access manager of the station: the server client and the sign-in panel send through it,
// so the sign-in cookie reaches every later request. It holds the three base addresses and the
// trusted certificates, and sends nothing but https to a configured server. Its requests go out
// through libcurl on kept-alive connections with TCP_NODELAY (the toolkit's own client writes headers
// and body apart and then waits on the server's delayed ACK); the replies look like any other.
class server_access_manager : public QNetworkAccessManager {
    Q_OBJECT

public:
    static constexpr int default_timeout_ms = station_config::default_timeout_ms;
    // A reply body beyond this is abandoned: nothing the servers send comes near it.
    static constexpr qint64 max_reply_bytes = qint64{64} * 1024 * 1024;

    explicit server_access_manager(QObject* parent = nullptr);
    ~server_access_manager() override;

    // Takes server_url (required), update_url, telecom_url, ca_file, server_timeout_ms and
    // server_deadline_ms from the
    // station settings. A missing server_url or an address that is not https://host[:port] gives
    // false, the operator message naming the key in *error, and leaves the manager unconfigured.
    bool configure(const station_config& settings, QString* error);
    // The same from a decoded settings object (for the server client's own configure).
    bool configure(const QVariantMap& settings, QString* error);
    bool is_configured() const { return configured; }

    // Base addresses without a trailing slash; empty while unconfigured or not set.
    QString production_url() const { return production; }
    QString update_url() const { return update; }
    QString telecom_url() const { return telecom; }
    int timeout_ms() const { return transfer_timeout_ms; }
    // How long one whole exchange may take, however the data trickles in.
    int deadline_ms() const { return exchange_deadline_ms; }
    // "host" or "host:port" of the production server, as the operator's texts name it.
    QString production_host() const { return host_of(production); }
    // "host" or "host:port" of a base address.
    static QString host_of(const QString& base);
    // The ca_file of the settings when it could not be read or held no certificate; empty otherwise.
    QString unreadable_ca_file() const { return ca_file_unreadable; }

    // Closes the kept connections (cookies stay); a request already under way keeps its own.
    void drop_connections();

    // Waits until the reply finishes. A reply that moves no data for timeout_ms() of real time, is not
    // whole after deadline_ms() or grows past max_reply_bytes is aborted and counts as a failed
    // connection. Gives the HTTP status (0 when
    // none arrived) and puts the body in *body. The caller still owns the reply; while the wait runs the
    // station's clock is held (a virtual clock must not jump over a server round trip). *failure (when
    // given) tells why no HTTP answer came.
    step_task<int> fetch(QNetworkReply* reply, QByteArray* body, server_failure* failure = nullptr);
    // The clock held during fetch(); null: none.
    void set_clock(station_clock* clock) { held_clock = clock; }
    station_clock* clock() const { return held_clock; }

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    bool configured = false;
    QString production;
    QString update;
    QString telecom;
    int transfer_timeout_ms = default_timeout_ms;
    int exchange_deadline_ms = station_config::deadline_factor * default_timeout_ms;
    // PEM certificates of ca_file, trusted besides the system's roots.
    QByteArray extra_roots;
    QString ca_file_unreadable;
    curl_multi* transfers = nullptr;
    station_clock* held_clock = nullptr;
};
