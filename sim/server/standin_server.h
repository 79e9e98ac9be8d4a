#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/server/standin_store.h"

class bench_link;

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

// The production, update and telecom services on one loopback HTTPS port, served from a SQLite store.
//
// Threads: the HTTP library answers on its own worker threads. The store is locked per call. The bench
// is only ever called on the thread this object lives in (create it on the bench's thread, which must
// run its event loop): a worker posts the call to this object and waits for the result, giving up with
// 503 after `bench_wait_ms` or at once when the server stops, so stopping never deadlocks against a
// worker that waits for the bench.
class standin_server : public QObject {
    Q_OBJECT

public:
    struct config {
        QString data_dir;
        QString seed_path;  // empty: keep the configuration already in the store
        int port = 0;       // 0: any free port
        bool log_requests = false;
        qint64 session_seconds = 12 * 3600;
        int bench_wait_ms = 10000;
    };

    // The bench may be null (downlinks are then stored only); it must outlive this object.
    explicit standin_server(bench_link* bench, QObject* parent = nullptr);
    ~standin_server() override;

    // Opens the store, loads the seed, makes or reuses the certificates, binds 127.0.0.1 and starts
    // answering. False with a reason in *error.
    bool start(const config& cfg, QString* error);
    void stop();

    int port() const { return port_; }
    QString base_url() const;
    QString ca_path() const { return ca_path_; }
    QString store_path() const { return store_path_; }
    standin_store& store() { return store_; }

    // A production path that answers 503 to a signed-in station while on (any thread).
    void set_refused(const QString& path, bool on);
    bool refused(const QString& path) const;

private:
    // The fuzz target drives the request handling below without a socket.
    friend struct standin_server_probe;

    struct reply;
    using production_fn = void (standin_server::*)(const QString& user, const QJsonObject& body, reply& out);

    void add_routes();
    void add_production(const char* path, production_fn fn);
    // One signed-in production request: the body read strictly, the refusal for tests, the handler.
    void answer_production(production_fn fn, const QString& path, const QString& user,
                           const std::string& body, httplib::Response& res);
    QString session_user(const httplib::Request& req);
    bool api_key_ok(const httplib::Request& req);
    void log_exchange(const httplib::Request& req, const httplib::Response& res) const;

    // Runs fn on this object's thread; false when the server is stopping or the thread did not answer.
    bool on_bench_thread(const std::function<void(bench_link*)>& fn);
    bool device_entries(const QVector<quint32>& modems, QJsonArray* out);
    void send_downlink(quint32 modem, const QString& payload, quint32 station_id, const QString& f_ack,
                       const QString& via, reply& out);

    void handle_auth(const httplib::Request& req, httplib::Response& res);
    void handle_settings(const QString& user, const QJsonObject& body, reply& out);
    void handle_permissions(const QString& user, const QJsonObject& body, reply& out);
    void handle_etalons(const QString& user, const QJsonObject& body, reply& out);
    void handle_device(const QString& user, const QJsonObject& body, reply& out);
    void handle_send_dl(const QString& user, const QJsonObject& body, reply& out);
    void handle_check_action(const QString& user, const QJsonObject& body, reply& out);
    void handle_make_action(const QString& user, const QJsonObject& body, reply& out);
    void handle_add_calib_log(const QString& user, const QJsonObject& body, reply& out);
    void handle_get_calib_logs(const QString& user, const QJsonObject& body, reply& out);
    void handle_add_axsem_cal(const QString& user, const QJsonObject& body, reply& out);
    void handle_get_axsem_cal(const QString& user, const QJsonObject& body, reply& out);
    void handle_get_apikey(const QString& user, const QJsonObject& body, reply& out);
    void handle_add_flash_controller(const QString& user, const QJsonObject& body, reply& out);
    void handle_update_md5(const httplib::Request& req, httplib::Response& res);
    void handle_update_file(const httplib::Request& req, httplib::Response& res);
    void handle_telecom_device(const httplib::Request& req, httplib::Response& res);
    void handle_telecom_send_dl(const httplib::Request& req, httplib::Response& res);

    bench_link* bench_;
    config cfg_;
    standin_store store_;
    std::unique_ptr<httplib::SSLServer> http_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    QSet<QString> production_paths_;
    QString ca_path_;
    QString store_path_;
    int port_ = 0;
    mutable std::mutex refused_mutex_;
    QSet<QString> refused_paths_;
};
