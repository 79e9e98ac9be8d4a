#pragma once

#include <curl/curl.h>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

class QSocketNotifier;
class QTimer;
class curl_reply;

// One libcurl multi handle driven by the Qt event loop: curl names the sockets it wants watched and the
// time it next wants to be called, a socket notifier or the timer hands each event back to it. Nothing
// blocks and no thread is started. The handle keeps its connections open between transfers, so a
// request to a server already talked to goes out on the same TLS connection.
class curl_multi : public QObject {
    Q_OBJECT

public:
    explicit curl_multi(QObject* parent = nullptr);
    ~curl_multi() override;

    // Starts the transfer of reply (its easy handle); false when curl refuses it.
    bool add(curl_reply* reply, CURL* easy);
    // Stops a transfer; safe for one that has already ended. Never call it from a curl callback.
    void remove(CURL* easy);
    // Marks a transfer whose callbacks recorded progress; it is told once curl has returned.
    void touched(curl_reply* reply);
    // Closes every kept connection once no transfer runs; until then new transfers connect afresh.
    void drop_connections();
    // True while kept connections are to be bypassed (a drop is pending).
    bool fresh_connections() const { return drop_pending; }

private:
    struct watch;

    static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);

    void update_watch(curl_socket_t s, int what, watch* w);
    void act(curl_socket_t s, int events);
    // Hands finished transfers and recorded progress to their replies, after curl has returned.
    void deliver();
    void create_handle();
    void destroy_handle();

    CURLM* multi = nullptr;
    QTimer* timer = nullptr;
    QList<watch*> watches;
    QList<QPointer<curl_reply>> pending;
    int running = 0;
    int transfers = 0;
    bool drop_pending = false;
    bool acting = false;
};
