// Arbitrary requests against the stand-in's own handling, without a socket, on a store loaded from a
// small seed: the sign-in form, production bodies through the route's reader and the reading handlers,
// Cookie headers, telecom queries parsed by the HTTP library's own query reader, update names, and the
// request log line (target with its API key, gzip reply bodies). The first byte picks the piece.
#include <httplib.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "logging/trace.h"
#include "sim/server/standin_seed.h"
#include "sim/server/standin_server.h"
#include "sim/server/standin_store.h"

// Reaches the server's private handlers (a friend of standin_server).
struct standin_server_probe {
    using fn = void (standin_server::*)(const QString&, const QJsonObject&, standin_server::reply&);
    static void production(standin_server& s, unsigned pick, const std::string& body) {
        // The reading handlers; the writing ones share their field readers and would grow the store.
        struct route {
            const char* path;
            fn handler;
        };
        static const route routes[] = {
            {"/api/get_settings", &standin_server::handle_settings},
            {"/api/get_permissions", &standin_server::handle_permissions},
            {"/api/get_etalons", &standin_server::handle_etalons},
            {"/api/device", &standin_server::handle_device},
            {"/devices/check_action", &standin_server::handle_check_action},
            {"/api/get_calib_logs", &standin_server::handle_get_calib_logs},
            {"/api/get_axsem_cal", &standin_server::handle_get_axsem_cal},
        };
        const route& r = routes[pick % (sizeof routes / sizeof routes[0])];
        httplib::Response res;
        s.answer_production(r.handler, QString::fromLatin1(r.path), QStringLiteral("op"), body, res);
    }
    static void cookies(standin_server& s, const std::string& text) {
        httplib::Request req;
        size_t from = 0;
        while (from <= text.size()) {
            const size_t end = std::min(text.find('\n', from), text.size());
            req.headers.emplace("Cookie", text.substr(from, end - from));
            from = end + 1;
        }
        s.session_user(req);
    }
    static void telecom(standin_server& s, bool with_key, bool send, const std::string& query) {
        httplib::Request req;
        httplib::detail::parse_query_text(query, req.params);
        if (with_key) {
            req.params.erase("api_key");
            req.params.emplace("api_key", s.store().api_key().toStdString());
        }
        httplib::Response res;
        if (send) {
            // Without a bench a downlink to a known meter is stored; the store would grow run by run.
            quint32 modem = 0;
            if (standin_seed::modem_from_text(QString::fromStdString(req.get_param_value("modem_id")),
                                              &modem) &&
                s.store().device_known(modem)) {
                return;
            }
            s.handle_telecom_send_dl(req, res);
        } else {
            s.handle_telecom_device(req, res);
        }
    }
    static void log_line(standin_server& s, bool gzip, const std::string& text) {
        httplib::Request req;
        const size_t cut = text.find('\n');
        req.method = "POST";
        req.target = text.substr(0, cut);
        req.path = req.target.substr(0, req.target.find('?'));
        req.body = cut == std::string::npos ? std::string() : text.substr(cut + 1);
        httplib::Response res;
        res.status = 200;
        res.body = req.body;
        if (gzip) {
            res.set_header("Content-Encoding", "gzip");
        }
        s.log_exchange(req, res);
    }
};

namespace {

standin_server* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    static QTemporaryDir dir;
    QFile seed(dir.filePath(QStringLiteral("seed.json")));
    if (!dir.isValid() || !seed.open(QIODevice::WriteOnly) ||
        seed.write(R"({"users":[{"name":"op","password_hash":
            "pbkdf2-sha256$1$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
            "permissions":["workman"]}],"devices":[{"modem_id":1001,"allow":[1,2]}],
            "updates":[{"name":"fw/app.bin","text":"x"}]})") < 0) {
        __builtin_trap();
    }
    seed.close();
    server = new standin_server(nullptr);
    standin_server::config cfg;
    cfg.data_dir = dir.filePath(QStringLiteral("data"));
    cfg.seed_path = seed.fileName();
    QString error;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // One open session, so that a cookie can name it.
    if (!server->start(cfg, &error) ||
        !server->store().add_session(QCryptographicHash::hash("fuzz", QCryptographicHash::Sha256),
                                     QStringLiteral("op"), now + 86400 * 365, now)) {
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const unsigned flags = data[1];
    switch (data[0] % 6) {
        case 0: {
            // The sign-in form as the handler reads it (the station percent-encodes it whole); the
            // password check itself is a key derivation, far too slow to fuzz.
            const QUrlQuery form{QString::fromStdString(rest)};
            const QString identity = form.queryItemValue(QStringLiteral("identity"), QUrl::FullyDecoded);
            form.queryItemValue(QStringLiteral("credential"), QUrl::FullyDecoded);
            standin_store::user_record user;
            server->store().find_user(identity, &user);
            break;
        }
        case 1:
            standin_server_probe::production(*server, flags, rest);
            break;
        case 2:
            standin_server_probe::cookies(*server, rest);
            break;
        case 3:
            standin_server_probe::telecom(*server, flags & 1, flags & 2, rest);
            break;
        case 4: {
            QByteArray content;
            server->store().update_file(QString::fromStdString(rest), &content);
            break;
        }
        default:
            standin_server_probe::log_line(*server, flags & 1, rest);
    }
    return 0;
}
