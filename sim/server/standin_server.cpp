/*
 * Runs an HTTPS server on the loopback address, backed by a store and, when one is given, a bench.
 * start opens and seeds the store, prepares TLS, registers the routes, binds the port and only
 * then starts the listener thread; stop takes this down in reverse. Requests run on the HTTP
 * library's threads: a pre-routing check asks for a session where the route does not check access
 * itself, and production handlers fill a reply that is sent in one place. Calls to the bench are
 * passed to the thread this object lives on, and the request waits for the result up to a
 * deadline.
 */
#include "sim/server/standin_server.h"

#include <httplib.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QThread>
#include <QUrlQuery>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/json_strict.h"
#include "logging/trace.h"
#include "sim/bench_link.h"
#include "sim/meter/exchange_mask.h"
#include "sim/server/password_hash.h"
#include "sim/server/standin_certs.h"

namespace {

const char* const cookie_name = "KELMAR_JWT";
// 1048576 bytes, given to the library as the limit on request bodies, so handlers never see a
// larger one.
constexpr size_t max_body_bytes = 1 << 20;
constexpr int log_excerpt_bytes = 2000;

qint64 now_s() {
    return QDateTime::currentSecsSinceEpoch();
}

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// The no-store header keeps clients from caching answers that depend on the session or, as with
// get_apikey, carry a key.
void send_json(httplib::Response& res, int status, const QJsonDocument& doc) {
    const QByteArray bytes = doc.toJson(QJsonDocument::Compact);
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(bytes.constData(), static_cast<size_t>(bytes.size()), "application/json");
}

void send_error(httplib::Response& res, int status, const QString& text) {
    send_json(res, status, QJsonDocument(QJsonObject{{"error", text}}));
}

// Session cookies are 32 random bytes; the store only ever sees their SHA-256.
QByteArray token_digest(const std::string& token) {
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256);
}

// 32 bytes become 43 characters: 256 bits at 6 bits each, with the padding dropped. The URL
// alphabet has no semicolon, equals sign or space, so the token needs no quoting in the cookie. An
// empty result means the random generator failed, and handle_auth must not open a session with it.
std::string new_token() {
    QByteArray raw(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size()) != 1) {
        return std::string();
    }
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const size_t count = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < count; ++i) {
        const QList<QByteArray> parts =
            QByteArray::fromStdString(req.get_header_value("Cookie", i)).split(';');
        for (const QByteArray& part : parts) {
            const QByteArray item = part.trimmed();
            const int eq = item.indexOf('=');
            // Requiring eq > 0 drops items without an equals sign (-1) and items without a name
            // (0). Only the first equals sign splits, so a value may contain more of them:
            // KELMAR_JWT=a=b gives a=b. The first match over all Cookie headers wins.
            if (eq > 0 && item.left(eq) == QByteArray::fromStdString(name)) {
                return item.mid(eq + 1).toStdString();
            }
        }
    }
    return std::string();
}

// The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both buffers.
// Its running time does not depend on where the contents differ. Two empty values do not match, so
// a request without a key fails even if the stored key were empty.
bool secret_equal(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() && !a.isEmpty() && CRYPTO_memcmp(a.constData(), b.constData(), a.size()) == 0;
}

// The reply body as it read before the library compressed it for a client that accepts gzip; only the
// excerpt that goes into the log is inflated.
std::string readable_body(const httplib::Response& res) {
    const std::string encoding = res.get_header_value("Content-Encoding");
    if (encoding.empty() || res.body.empty()) {
        return res.body;
    }
    if (encoding != "gzip") {
        return "(" + encoding + "-compressed, " + std::to_string(res.body.size()) + " bytes)";
    }
    z_stream z{};
    // Adding 16 to the window bits, 15 + 16 = 31, tells zlib to expect a gzip header and trailer
    // instead of its own format.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        return "(gzip-compressed)";
    }
    // zlib declares the input pointer as non-const but only reads through it, so casting the const
    // away does not change the response.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(res.body.data()));
    z.avail_in = static_cast<uInt>(res.body.size());
    std::string out;
    char chunk[4096];
    int rc = Z_OK;
    // Enough for the excerpt and its byte count; a larger body is cut, as the excerpt is.
    while (rc == Z_OK && out.size() < (std::size_t{1} << 20)) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        // avail_out is the space left in the chunk: if 1096 of 4096 bytes remain, this round
        // produced 3000.
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    // Z_OK here means the size limit ended the loop, and the part inflated so far is good enough
    // for the log. Any other code, such as the one for a stream that breaks off, gives the
    // placeholder instead.
    return rc == Z_STREAM_END || rc == Z_OK ? out : std::string("(gzip-compressed, unreadable)");
}

// Bodies may carry command texts (downlinks, settings presets): their keys and module settings are
// masked as in the bench's trace.
QString excerpt(const std::string& body) {
    QString text = exchange_mask::text(qs(body.substr(0, log_excerpt_bytes)));
    // The limit counts bytes, not characters, and the figure shown is the full size: a body of
    // 2500 bytes is logged as its first 2000 followed by ...(2500 bytes).
    if (body.size() > static_cast<size_t>(log_excerpt_bytes)) {
        text += QStringLiteral("...(%1 bytes)").arg(body.size());
    }
    return text;
}

}  // namespace

// What a production handler answers: a status and a JSON object.
struct standin_server::reply {
    int status = 200;
    QJsonObject body;

    // Wraps a result as {"data": ...}. Like error, it replaces both status and body, so the last
    // call decides the reply and nothing of an earlier one remains.
    void data(const QJsonValue& v) {
        status = 200;
        body = QJsonObject{{"data", v}};
    }
    void error(int st, const QString& text) {
        status = st;
        body = QJsonObject{{"error", text}};
    }
    // Field readers: false after setting a 400 reply.
    bool modem(const QJsonObject& in, const char* key, quint32* out) {
        if (standin_seed::modem_from_json(in.value(key), out)) {
            return true;
        }
        error(400, QStringLiteral("\"%1\" must be a modem number").arg(key));
        return false;
    }
    // An empty array is valid and gives an empty list. After a bad item the loop goes on
    // appending, with 0 for values it could not read, so callers must drop the list when this
    // returns false.
    bool modems(const QJsonObject& in, const char* key, QVector<quint32>* out) {
        const QJsonValue v = in.value(key);
        bool ok = v.isArray();
        for (const QJsonValue& item : v.toArray()) {
            quint32 m = 0;
            ok = ok && standin_seed::modem_from_json(item, &m);
            out->append(m);
        }
        if (!ok) {
            error(400, QStringLiteral("\"%1\" must be an array of modem numbers").arg(key));
        }
        return ok;
    }
    bool integer(const QJsonObject& in, const char* key, qint64 min, qint64 max, qint64* out) {
        if (standin_seed::int_from_json(in.value(key), min, max, out)) {
            return true;
        }
        error(400, QStringLiteral("\"%1\" must be a whole number").arg(key));
        return false;
    }
    // The optional flag excuses only an absent key, which then reads as an empty string; null or a
    // number is still a 400.
    bool text(const QJsonObject& in, const char* key, bool optional, QString* out) {
        const QJsonValue v = in.value(key);
        if (v.isString() || (optional && v.isUndefined())) {
            *out = v.toString();
            return true;
        }
        error(400, QStringLiteral("\"%1\" must be text").arg(key));
        return false;
    }
};

standin_server::standin_server(bench_link* bench, QObject* parent) : QObject(parent), bench_(bench) {}

// The thread must be joined before its member is destroyed, because destroying a joinable
// std::thread ends the process.
standin_server::~standin_server() {
    stop();
}

// Meaningful only between a successful start and stop; otherwise the port is 0.
QString standin_server::base_url() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(port_);
}

// A running server is stopped first, so calling this again restarts it with the new configuration.
// Each early return goes through fail, which leaves the object in the same state as stop does.
bool standin_server::start(const config& cfg, QString* error) {
    stop();
    cfg_ = cfg;
    stopping_ = false;
    const auto fail = [this, error](const QString& why) {
        *error = why;
        // This does not join the listener, so it may only be reached while no listener thread
        // exists; the one failure after the thread has started calls stop first. Clearing the port
        // also removes the -1 that a failed bind leaves behind.
        http_.reset();
        store_.close();
        port_ = 0;
        return false;
    };
    const QString dir = QDir(cfg.data_dir).absolutePath();
    if (!QDir().mkpath(dir)) {
        return fail(QStringLiteral("cannot create %1").arg(dir));
    }
    // Asks for access by the owner alone, mode 0700 on Unix, since the folder holds the store and
    // the certificate files.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    store_path_ = QDir(dir).absoluteFilePath(QStringLiteral("standin.sqlite"));
    if (!store_.open(store_path_, error)) {
        return fail(*error);
    }
    if (!cfg.seed_path.isEmpty()) {
        standin_seed seed;
        // The whole file is checked before the store is touched, so a faulty seed changes nothing
        // in it. Both steps come before the port is bound, so no request can meet a half-loaded
        // store.
        if (!standin_seed::read(cfg.seed_path, &seed, error) || !store_.apply_seed(seed, error)) {
            return fail(*error);
        }
    }
    standin_certs certs(dir);
    if (!certs.ensure(error)) {
        return fail(*error);
    }
    ca_path_ = certs.ca_path();

    const std::string cert = QFile::encodeName(certs.cert_path()).toStdString();
    const std::string key = QFile::encodeName(certs.key_path()).toStdString();
    // The library runs this callback while constructing the server, and a false result shows up as
    // is_valid() being false below. The last call catches a key that does not belong to the
    // certificate, which would otherwise only appear as failing handshakes.
    http_ = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(&ctx) == 1;
    });
    if (!http_->is_valid()) {
        return fail(QStringLiteral("cannot set up TLS with %1").arg(certs.cert_path()));
    }
    http_->set_payload_max_length(max_body_bytes);
    // A reply leaves at once, not after the client's delayed acknowledgement of the request (Nagle).
    http_->set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second server share the port and
    // take half of the connections; a busy port must be an error instead.
    http_->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Routes and logger must be in place before the listener starts, because request threads read
    // them without a lock.
    add_routes();
    if (cfg.log_requests) {
        http_->set_logger(
            [this](const httplib::Request& req, const httplib::Response& res) { log_exchange(req, res); });
    }
    // Loopback only: this is a development service.
    port_ = cfg.port == 0 ? http_->bind_to_any_port("127.0.0.1")
                          : (http_->bind_to_port("127.0.0.1", cfg.port) ? cfg.port : -1);
    // Both ways of binding report failure as -1, so a busy fixed port and a failed search for a
    // free one end in the same error.
    if (port_ <= 0) {
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(cfg.port));
    }
    // listen_after_bind blocks until the server is stopped, hence the thread of its own. Binding
    // was done earlier on the calling thread, so the port is already known and a bind failure
    // could be returned directly.
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // stop() is a no-op until the listener runs, so do not hand back a server that could not be stopped.
    for (int i = 0; i < 5000 && !http_->is_running(); ++i) {
        // Polls once per millisecond for up to 5000 rounds, so a listener that never comes up is
        // reported after five seconds or a little more.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!http_->is_running()) {
        stop();
        return fail(QStringLiteral("the listener did not start"));
    }
    return true;
}

void standin_server::stop() {
    // Must be set before the join below. A request thread may be waiting for the bench, whose
    // thread can be the very one running this method; the flag makes such a wait give up within
    // about 20 ms instead of lasting until its deadline.
    stopping_ = true;
    if (http_) {
        http_->stop();
    }
    if (thread_.joinable()) {
        // Once the listener has ended, no handler is running, and only then may the server object
        // and the store they use go away. A second stop finds no server and no joinable thread and
        // changes nothing.
        thread_.join();
    }
    http_.reset();
    store_.close();
    port_ = 0;
}

void standin_server::add_routes() {
    production_paths_.clear();
    // Runs before route matching, and Unhandled lets the request continue to its route. Sign-in
    // can have no session yet, /update/ asks for none, /telecom/ checks its API key, and
    // production POSTs check the session in their own wrapper, so looking it up here would do the
    // work twice.
    http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const QString path = qs(req.path);
        if (path == QLatin1String("/auth") || path.startsWith(QLatin1String("/update/")) ||
            path.startsWith(QLatin1String("/telecom/")) ||
            (req.method == "POST" && production_paths_.contains(path))) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // Anything else is the production server's too: without a session it is not even "not found".
        if (!session_user(req).isEmpty()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // Example: GET /api/device matches no route, since that path is registered for POST only.
        // Without a session it ends here with 401; with one it goes on and gets the library's 404.
        send_error(res, 401, QStringLiteral("sign in first"));
        return httplib::Server::HandlerResponse::Handled;
    });

    http_->Post("/auth",
                [this](const httplib::Request& req, httplib::Response& res) { handle_auth(req, res); });
    add_production("/api/get_settings", &standin_server::handle_settings);
    add_production("/api/get_permissions", &standin_server::handle_permissions);
    add_production("/api/get_etalons", &standin_server::handle_etalons);
    add_production("/api/device", &standin_server::handle_device);
    add_production("/api/send_dl", &standin_server::handle_send_dl);
    add_production("/devices/check_action", &standin_server::handle_check_action);
    add_production("/devices/make_action", &standin_server::handle_make_action);
    add_production("/api/add_calib_log", &standin_server::handle_add_calib_log);
    add_production("/api/get_calib_logs", &standin_server::handle_get_calib_logs);
    add_production("/api/add_axsem_cal", &standin_server::handle_add_axsem_cal);
    add_production("/api/get_axsem_cal", &standin_server::handle_get_axsem_cal);
    add_production("/api/get_apikey", &standin_server::handle_get_apikey);
    add_production("/api/add_flash_controller", &standin_server::handle_add_flash_controller);
    // The more specific pattern first: routes are tried in order.
    http_->Get(R"(/update/md5/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) { handle_update_md5(req, res); });
    // The group also matches slashes, so /update/fw/a.bin asks for the stored name fw/a.bin. Were
    // this pattern first, it would take /update/md5/a.bin as a file called md5/a.bin.
    http_->Get(R"(/update/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) { handle_update_file(req, res); });
    http_->Get("/telecom/api/device", [this](const httplib::Request& req, httplib::Response& res) {
        handle_telecom_device(req, res);
    });
    http_->Get("/telecom/api/send_dl", [this](const httplib::Request& req, httplib::Response& res) {
        handle_telecom_send_dl(req, res);
    });
}

void standin_server::add_production(const char* path, production_fn fn) {
    // The set is filled here, before the listener runs, and only read afterwards by the
    // pre-routing check, so it needs no lock. A POST route added without this entry would have its
    // session checked in that handler instead.
    production_paths_.insert(QString::fromLatin1(path));
    http_->Post(path, [this, fn](const httplib::Request& req, httplib::Response& res) {
        // The session is checked before the body is looked at, so a caller who is not signed in
        // learns nothing about its format. The name found here is what handlers record as the
        // author.
        const QString user = session_user(req);
        if (user.isEmpty()) {
            send_error(res, 401, QStringLiteral("sign in first"));
            return;
        }
        answer_production(fn, QString::fromLatin1(req.path.c_str()), user, req.body, res);
    });
}

// Common path of the production calls: parse the body, apply a refusal if one is set, run the
// handler, send its reply. An empty body counts as an empty object, so calls without arguments may
// be posted bare, while required fields are then reported missing by the handler's own checks.
void standin_server::answer_production(production_fn fn, const QString& path, const QString& user,
                                       const std::string& body_text, httplib::Response& res) {
    QJsonObject body;
    if (!body_text.empty()) {
        // A repeated key is refused like any malformed body: the toolkit's parser would leak on it.
        const QJsonDocument doc = json_strict::parse(QByteArray::fromStdString(body_text));
        if (!doc.isObject()) {
            send_error(res, 400, QStringLiteral("the body must be a JSON object"));
            return;
        }
        body = doc.object();
    }
    // Tested after the body, so a malformed request to a refused path still gets 400. The handler
    // is not run, which leaves store and bench as they were.
    if (refused(path)) {
        send_error(res, 503, QStringLiteral("refused for the test"));
        return;
    }
    reply out;
    (this->*fn)(user, body, out);
    send_json(res, out.status, QJsonDocument(out.body));
}

// ---- Refused operations (a server that is up but will not do one thing) ----

void standin_server::set_refused(const QString& path, bool on) {
    // The set can be changed while the server is running and request threads are reading it, hence
    // the lock here and in refused.
    const std::lock_guard<std::mutex> lock(refused_mutex_);
    if (on) {
        refused_paths_.insert(path);
    } else {
        refused_paths_.remove(path);
    }
}

bool standin_server::refused(const QString& path) const {
    const std::lock_guard<std::mutex> lock(refused_mutex_);
    return refused_paths_.contains(path);
}

// An empty name means not signed in, and callers test just that. The current time goes along with
// the digest so that the store can judge whether the session has expired.
QString standin_server::session_user(const httplib::Request& req) {
    const std::string token = cookie_value(req, cookie_name);
    return token.empty() ? QString() : store_.session_user(token_digest(token), now_s());
}

// A missing parameter reads as an empty string, which secret_equal never accepts.
bool standin_server::api_key_ok(const httplib::Request& req) {
    return secret_equal(QByteArray::fromStdString(req.get_param_value("api_key")), store_.api_key().toUtf8());
}

void standin_server::log_exchange(const httplib::Request& req, const httplib::Response& res) const {
    // The target as sent, with the API key blanked; secrets stay out of the log: the password, the
    // session cookie, the API key.
    const QString target = qs(req.target);
    const int mark = target.indexOf(QLatin1Char('?'));
    // Without a question mark the index is -1, and left(-1) returns the whole string, so a target
    // with no query is shown in full.
    QString shown = target.left(mark);
    if (mark >= 0) {
        QUrlQuery query(target.mid(mark + 1));
        // Names are compared after decoding, so a percent-encoded spelling such as api%5Fkey is
        // blanked too.
        auto items = query.queryItems(QUrl::FullyDecoded);
        for (auto& item : items) {
            if (item.first == QLatin1String("api_key")) {
                item.second = QStringLiteral("***");
            }
        }
        query.setQueryItems(items);
        shown += QLatin1Char('?') + query.query(QUrl::FullyDecoded);
    }
    // A sign-in body is reduced to its identity field instead of being quoted:
    // identity=ann&credential=x is logged as identity=ann.
    const bool form = req.path == "/auth";
    const QString request =
        form ? QStringLiteral("identity=") +
                   QUrlQuery(qs(req.body)).queryItemValue(QStringLiteral("identity"), QUrl::FullyDecoded)
             : excerpt(req.body);
    // Only a successful reply holds the key, so the error replies of this path stay readable in
    // the log.
    const QString answer = req.path == "/api/get_apikey" && res.status == 200 ? QStringLiteral("***")
                                                                              : excerpt(readable_body(res));
    TRACE_EXC << "standin" << qs(req.method) << shown << res.status << "request" << request << "reply"
              << answer;
}

// Runs fn with the bench on the thread this object lives on and waits for it to finish. False
// means that fn did not run: there is no bench, the deadline passed or the server is stopping.
// Callers that can do without a bench test bench_ first, so for them false means no answer in
// time.
bool standin_server::on_bench_thread(const std::function<void(bench_link*)>& fn) {
    if (!bench_) {
        return false;
    }
    // On the object's own thread the call is made directly; queueing it would make this thread
    // wait for an event that only it can process.
    if (QThread::currentThread() == thread()) {
        fn(bench_);
        return true;
    }
    struct call_state {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
    };
    // The call either runs whole or not at all: a waiter that gave up (503) marks it abandoned, and the
    // lock held while fn runs keeps it from giving up halfway. Results travel in fn's shared captures.
    auto state = std::make_shared<call_state>();
    // The queued call may run after this method has returned, so it holds copies of the pointer
    // and of fn and shares ownership of the state instead of referring to this stack frame.
    bench_link* bench = bench_;
    QMetaObject::invokeMethod(
        this,
        [state, fn, bench] {
            std::lock_guard<std::mutex> lock(state->m);
            if (state->abandoned) {
                return;
            }
            fn(bench);
            state->done = true;
            state->cv.notify_all();
        },
        Qt::QueuedConnection);
    // The steady clock is used so that a change of the system time neither stretches nor cuts the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.bench_wait_ms);
    std::unique_lock<std::mutex> lock(state->m);
    while (!state->done) {
        // Reached only while done is false, so a result that arrives right at the deadline still
        // counts. The flag is set under the same lock that the queued call takes before it looks
        // at it.
        if (stopping_ || std::chrono::steady_clock::now() >= deadline) {
            state->abandoned = true;
            TRACE_EXC << "standin: the bench did not answer";
            return false;
        }
        // Waiting releases the lock, without which the queued call could never start. stop sets
        // its flag without notifying this condition, so the wait is cut into 20 ms slices to
        // notice it.
        state->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

// Appends one entry per known modem in the order asked and leaves unknown ones out, so the answer
// can be shorter than the request. It returns false only when the bench did not answer. The
// collected records are shared with the queued call, which may outlive this method.
bool standin_server::device_entries(const QVector<quint32>& modems, QJsonArray* out) {
    auto from_bench = std::make_shared<QVector<QVariantList>>();
    if (bench_) {
        const QVector<quint32> ids = modems;
        if (!on_bench_thread([from_bench, ids](bench_link* b) {
                // All modems are read in a single hop to the bench's thread, and one list is
                // appended for each id, even an empty one, so that from_bench[i] belongs to
                // modems[i].
                for (quint32 id : ids) {
                    from_bench->append(b->base_station_data(id));
                }
            })) {
            return false;
        }
    }
    // Without a bench the collected list is empty, so the size test below sends each modem to the
    // store.
    for (int i = 0; i < modems.size(); ++i) {
        const quint32 id = modems.at(i);
        // A virtual meter's radio picture is the bench's; the store's records stand for the rest.
        if (i < from_bench->size() && !from_bench->at(i).isEmpty()) {
            // The id is widened to 64 bits so that numbers above 2147483647 stay positive in the
            // JSON: 4294967295 is not written as -1.
            out->append(QJsonObject{{"modem_id", qint64(id)},
                                    {"bs_data", QJsonArray::fromVariantList(from_bench->at(i))}});
            continue;
        }
        bool known = false;
        const QJsonArray bs = store_.bs_data(id, now_s(), &known);
        // The flag separates a known device without records, which is listed with an empty array,
        // from an unknown one, which is not listed.
        if (known) {
            out->append(QJsonObject{{"modem_id", qint64(id)}, {"bs_data", bs}});
        }
    }
    return true;
}

// Shared by the production and telecom routes. The bench gets the payload first, and the record is
// written afterwards because it includes whether the delivery succeeded.
void standin_server::send_downlink(quint32 modem, const QString& payload, quint32 station_id,
                                   const QString& f_ack, const QString& via, reply& out) {
    auto delivered = std::make_shared<bool>(false);
    if (bench_) {
        const QByteArray bytes = payload.toUtf8();
        if (!on_bench_thread([delivered, modem, bytes, station_id](bench_link* b) {
                *delivered = b->deliver_downlink(modem, bytes, station_id);
            })) {
            out.error(503, QStringLiteral("the bench did not answer"));
            return;
        }
    }
    // Either proof is enough: a meter that took the downlink need not be in the store, and a
    // stored device that the bench did not serve is accepted and recorded as not delivered. Only
    // when both fail is the modem unknown.
    if (!*delivered && !store_.device_known(modem)) {
        out.error(404, QStringLiteral("unknown device %1").arg(modem));
        return;
    }
    standin_store::downlink dl;
    dl.modem_id = modem;
    dl.station_id = station_id;
    dl.payload = payload;
    dl.f_ack = f_ack;
    dl.via = via;
    dl.delivered = *delivered;
    dl.ts = now_s();
    // The bench call is already over at this point, so the 500 below says that the record is
    // missing, not that the payload failed to arrive.
    if (!store_.add_downlink(dl)) {
        out.error(500, QStringLiteral("cannot store the downlink"));
        return;
    }
    out.data(QJsonObject{{"modem_id", qint64(modem)}, {"delivered", *delivered}});
}

void standin_server::handle_auth(const httplib::Request& req, httplib::Response& res) {
    // The station sends a fully percent-encoded query; '+' there is a plus sign, not a space.
    const QUrlQuery form(qs(req.body));
    const QString identity = form.queryItemValue(QStringLiteral("identity"), QUrl::FullyDecoded);
    const QString credential = form.queryItemValue(QStringLiteral("credential"), QUrl::FullyDecoded);
    // An empty credential is let through to the password check and refused there with 401; only a
    // missing field or an empty identity makes the request malformed.
    if (identity.isEmpty() || !form.hasQueryItem(QStringLiteral("credential"))) {
        send_error(res, 400, QStringLiteral("identity and credential are needed"));
        return;
    }
    standin_store::user_record user;
    const bool found = store_.find_user(identity, &user);
    // An unknown name is checked against a hash of the default cost, so it takes as long as a wrong password.
    static const QString dummy_hash = QStringLiteral("pbkdf2-sha256$%1$AAAAAAAAAAAAAAAAAAAAAA==$%2")
                                          .arg(password_hash::default_iterations)
                                          .arg(QString::fromLatin1(QByteArray(32, '\0').toBase64()));
    const bool match = password_hash::verify(credential.toUtf8(), found ? user.password_hash : dummy_hash);
    // found must be tested on its own: for an unknown name the result of verify concerns the dummy
    // hash and must never open a session. Both cases give the same answer, so the reply does not
    // tell which part was wrong.
    if (!found || !match) {
        TRACE_EXC << "standin: sign-in refused for" << identity;
        res.status = 401;
        res.set_content("denied", "text/plain");
        return;
    }
    const std::string token = new_token();
    const qint64 now = now_s();
    // The same lifetime feeds the stored session, Expires and Max-Age, so cookie and session end
    // together. With 3600 seconds and now = 1000, the session expires at 4600.
    const qint64 expires = now + cfg_.session_seconds;
    if (token.empty() || !store_.add_session(token_digest(token), identity, expires, now)) {
        send_error(res, 500, QStringLiteral("cannot open a session"));
        return;
    }
    // HTTP dates need English day and month names and GMT whatever the system language is, hence
    // the C locale and UTC. Second 0 is written as Thu, 01 Jan 1970 00:00:00 GMT.
    const QString expiry = QLocale::c().toString(QDateTime::fromSecsSinceEpoch(expires, Qt::UTC),
                                                 QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    res.set_header("Set-Cookie", std::string(cookie_name) + "=" + token +
                                     "; Path=/; Expires=" + expiry.toStdString() +
                                     "; Max-Age=" + std::to_string(cfg_.session_seconds) +
                                     "; Secure; HttpOnly; SameSite=Strict");
    res.set_header("Cache-Control", "no-store");
    res.status = 200;
    res.set_content("user=" + user.display_name.toStdString(), "text/plain; charset=utf-8");
}

void standin_server::handle_settings(const QString&, const QJsonObject&, reply& out) {
    out.data(store_.settings());
}

// Uses the name from the session, not one from the body, so a client can only ask about its own
// user.
void standin_server::handle_permissions(const QString& user, const QJsonObject&, reply& out) {
    out.data(QJsonArray::fromStringList(store_.permissions(user)));
}

void standin_server::handle_etalons(const QString&, const QJsonObject&, reply& out) {
    out.data(store_.etalons());
}

void standin_server::handle_device(const QString&, const QJsonObject& body, reply& out) {
    QVector<quint32> ids;
    QJsonArray entries;
    if (!out.modems(body, "modem_ids", &ids)) {
        return;
    }
    if (!device_entries(ids, &entries)) {
        out.error(503, QStringLiteral("the bench did not answer"));
        return;
    }
    out.data(entries);
}

void standin_server::handle_send_dl(const QString&, const QJsonObject& body, reply& out) {
    quint32 modem = 0;
    QString payload;
    if (!out.modem(body, "modem_id", &modem) || !out.text(body, "payload", false, &payload)) {
        return;
    }
    qint64 station = 0;
    // Without the key the station stays 0. The range check runs only when the key is present, so
    // an explicit null is an error and not the default.
    if (body.contains("station_id") && !out.integer(body, "station_id", 0, 4294967295LL, &station)) {
        return;
    }
    const QJsonValue ack = body.value("f_ack");
    // Text is kept and a number is written as text, so "1" and 1 are stored alike. Other kinds,
    // such as true or null, count as not given.
    const QString f_ack = ack.isString()   ? ack.toString()
                          : ack.isDouble() ? QString::number(ack.toDouble())
                                           : QString();
    send_downlink(modem, payload, static_cast<quint32>(station), f_ack, QStringLiteral("production"), out);
}

void standin_server::handle_check_action(const QString&, const QJsonObject& body, reply& out) {
    QVector<quint32> ids;
    qint64 status = 0;
    if (!out.modems(body, "modem_ids", &ids) ||
        !out.integer(body, "status_id", INT32_MIN, INT32_MAX, &status)) {
        return;
    }
    // One member per known modem; an unknown one has none, which the station reads as "no information".
    QJsonObject result;
    // Keys are the unsigned decimal form, so a modem sent as -1 is answered under "4294967295". A
    // modem listed twice gives one member, because insert replaces the earlier one.
    for (quint32 id : ids) {
        bool allowed = false;
        if (store_.check_action(id, static_cast<int>(status), &allowed)) {
            result.insert(QString::number(id), allowed);
        }
    }
    // Set by hand because data() would add a "data" level, while this reply is the bare map, such
    // as {"17": true, "42": false}.
    out.status = 200;
    out.body = result;
}

void standin_server::handle_make_action(const QString& user, const QJsonObject& body, reply& out) {
    quint32 modem = 0;
    qint64 status = 0;
    QString comment;
    if (!out.modem(body, "modem_id", &modem) ||
        !out.integer(body, "status_id", INT32_MIN, INT32_MAX, &status) ||
        !out.text(body, "comment", true, &comment)) {
        return;
    }
    // Only the store is asked here, not the bench, so a meter that exists on the bench alone gets
    // 404.
    if (!store_.device_known(modem)) {
        out.error(404, QStringLiteral("unknown device %1").arg(modem));
        return;
    }
    if (!store_.add_action(modem, static_cast<int>(status), comment, user, now_s())) {
        out.error(500, QStringLiteral("cannot store the action"));
        return;
    }
    out.data(QJsonObject{{"modem_id", qint64(modem)}, {"status_id", status}});
}

// Unlike make_action this does not ask whether the device is known, so a log line can be stored
// for any valid modem number. The signed-in user is stored with it.
void standin_server::handle_add_calib_log(const QString& user, const QJsonObject& body, reply& out) {
    quint32 modem = 0;
    QString log;
    if (!out.modem(body, "modem_id", &modem) || !out.text(body, "log", false, &log)) {
        return;
    }
    if (!store_.add_calib_log(modem, log, user, now_s())) {
        out.error(500, QStringLiteral("cannot store the log line"));
        return;
    }
    out.data(QJsonObject{{"modem_id", qint64(modem)}});
}

void standin_server::handle_get_calib_logs(const QString&, const QJsonObject& body, reply& out) {
    quint32 modem = 0;
    // No else branch is needed: on failure the reader has already put the 400 into the reply.
    if (out.modem(body, "modem_id", &modem)) {
        out.data(store_.calib_logs(modem));
    }
}

void standin_server::handle_add_axsem_cal(const QString&, const QJsonObject& body, reply& out) {
    quint32 modem = 0;
    QString cal;
    if (!out.modem(body, "modem_id", &modem) || !out.text(body, "cal", false, &cal)) {
        return;
    }
    // As with log lines, the device need not be known, but here the user is not passed on to the
    // store.
    if (!store_.add_axsem_cal(modem, cal, now_s())) {
        out.error(500, QStringLiteral("cannot store the calibration"));
        return;
    }
    out.data(QJsonObject{{"modem_id", qint64(modem)}});
}

void standin_server::handle_get_axsem_cal(const QString&, const QJsonObject& body, reply& out) {
    quint32 modem = 0;
    if (out.modem(body, "modem_id", &modem)) {
        out.data(store_.axsem_cals(modem));
    }
}

void standin_server::handle_get_apikey(const QString&, const QJsonObject&, reply& out) {
    // This is the key that the /telecom/ routes compare their api_key parameter with, so a client
    // signs in here first and then uses it there.
    out.data(QJsonObject{{"key", store_.api_key()}});
}

void standin_server::handle_add_flash_controller(const QString&, const QJsonObject& body, reply& out) {
    quint32 modem = 0;
    if (!out.modem(body, "modem_id", &modem)) {
        return;
    }
    // Only the modem number is checked; the store is given the whole body, so further fields go
    // through unexamined.
    if (!store_.add_flash_controller(modem, body, now_s())) {
        out.error(500, QStringLiteral("cannot store the record"));
        return;
    }
    out.data(QJsonObject{{"modem_id", qint64(modem)}});
}

void standin_server::handle_update_md5(const httplib::Request& req, httplib::Response& res) {
    QByteArray content;
    if (!store_.update_file(qs(req.matches[1].str()), &content)) {
        send_error(res, 404, QStringLiteral("no such file"));
        return;
    }
    // The digest covers the raw content, while handle_update_file sends Base64 text, so a client
    // has to decode the download before comparing.
    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    send_json(res, 200, QJsonDocument(QJsonObject{{"md5", QString::fromLatin1(md5)}}));
}

void standin_server::handle_update_file(const httplib::Request& req, httplib::Response& res) {
    QByteArray content;
    if (!store_.update_file(qs(req.matches[1].str()), &content)) {
        send_error(res, 404, QStringLiteral("no such file"));
        return;
    }
    const QByteArray b64 = content.toBase64();
    res.status = 200;
    res.set_content(b64.constData(), static_cast<size_t>(b64.size()), "text/plain");
}

void standin_server::handle_telecom_device(const httplib::Request& req, httplib::Response& res) {
    if (!api_key_ok(req)) {
        send_error(res, 401, QStringLiteral("wrong api_key"));
        return;
    }
    QVector<quint32> ids;
    // Empty parts are skipped and spaces trimmed: "1, 2,,3" gives 1, 2 and 3. A missing parameter
    // gives no ids and so an empty array, but a part made only of spaces is refused as not a
    // number.
    for (const QString& part :
         qs(req.get_param_value("dev_ids")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        quint32 id = 0;
        if (!standin_seed::modem_from_text(part.trimmed(), &id)) {
            send_error(res, 400, QStringLiteral("dev_ids must be modem numbers"));
            return;
        }
        ids.append(id);
    }
    QJsonArray entries;
    if (!device_entries(ids, &entries)) {
        send_error(res, 503, QStringLiteral("the bench did not answer"));
        return;
    }
    // The array is sent bare, without the "data" level that the production call puts around the
    // same entries.
    send_json(res, 200, QJsonDocument(entries));
}

void standin_server::handle_telecom_send_dl(const httplib::Request& req, httplib::Response& res) {
    if (!api_key_ok(req)) {
        send_error(res, 401, QStringLiteral("wrong api_key"));
        return;
    }
    quint32 modem = 0;
    // The payload has to be present but may be empty, which is why has_param is used instead of
    // testing the value.
    if (!standin_seed::modem_from_text(qs(req.get_param_value("modem_id")), &modem) ||
        !req.has_param("payload")) {
        send_error(res, 400, QStringLiteral("modem_id and payload are needed"));
        return;
    }
    // Here the reply only carries the result out of send_downlink. This route does not pass
    // through answer_production, so paths set with set_refused have no effect on it.
    reply out;
    send_downlink(modem, qs(req.get_param_value("payload")), 0, qs(req.get_param_value("f_ack")),
                  QStringLiteral("telecom"), out);
    send_json(res, out.status, QJsonDocument(out.body));
}
