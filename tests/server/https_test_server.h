#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <memory>

class test_certificates;

// A recording HTTPS server on 127.0.0.1 (any free port), running in its own thread. It answers
// every GET and POST from a table of canned responses and keeps each request it received.
class https_test_server {
public:
    using fields = QList<QPair<QByteArray, QByteArray>>;

    struct request {
        QByteArray method;
        QByteArray path;    // decoded path
        QByteArray target;  // the request target as sent, with its query
        QByteArray body;
        fields headers;
        fields params;  // query or form fields, decoded
        bool has_header(const QByteArray& name) const;
        QByteArray header(const QByteArray& name) const;  // case-insensitive, empty when absent
        QByteArray param(const QByteArray& name) const;
    };

    struct response {
        int status = 200;
        QByteArray body;
        QByteArray content_type = "application/json";
        fields headers;
        int delay_ms = 0;    // before anything is sent
        bool stall = false;  // sends the headers and the first half of the body, then nothing
    };

    explicit https_test_server(const test_certificates& certs);
    ~https_test_server();
    https_test_server(const https_test_server&) = delete;
    https_test_server& operator=(const https_test_server&) = delete;

    bool is_running() const;
    int port() const;
    QString base_url() const;  // "https://127.0.0.1:<port>"

    // An unknown method and path gets 404 with an empty body.
    void set_response(const QByteArray& method, const QByteArray& path, const response& r);
    void clear();  // responses and recorded requests
    QList<request> requests() const;

    // Ends every delay and stall at once (the destructor does too).
    void release();

private:
    struct state;
    std::unique_ptr<state> d;
};
