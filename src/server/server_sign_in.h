#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "async/step_task.h"
#include "server/server_failure.h"

class root_tasks;
class web_nam;

// Sign-in to the production server through the server client's access manager, whose cookie store then
// keeps the sign-in cookie for every later request. Attempts run side by side; each ends on its own.
class server_sign_in : public QObject {
    Q_OBJECT

public:
    // client must outlive the attempts (it is their parent's sibling in the station).
    explicit server_sign_in(web_nam* client, QObject* parent = nullptr);
    ~server_sign_in() override;

    // One attempt: "/auth" with the user name and the password, form-encoded. True when signed in (HTTP
    // 200, a Set-Cookie header and a caption after "=" in the body).
    step_task<bool> attempt(QString identity, QString credential);

    bool is_signed_in() const { return signed_in; }

    // Why an attempt did not sign in, in the operator's words: the HTTP status (0: none came), how the
    // exchange failed, the server's host, the ca_file that could not be read (empty: none) and the
    // deadline of a whole exchange.
    static QString reason_text(int status, server_failure failure, const QString& host,
                               const QString& unreadable_ca_file, int deadline_ms = 0);
    // The caption of the last successful attempt.
    QString caption() const { return user_caption; }

public slots:
    // Starts attempt() and returns at once.
    void slot_attempt(QString identity, QString credential);

signals:
    // No answer from the server (no address, no connection, TLS refused, time-out).
    void signal_connection_failed();
    // An attempt did not sign in; the reason is also written as one line on stderr.
    void signal_refused(QString reason);
    void signal_signed_in(QString caption);
    // An attempt has ended, with the HTTP status (0: none).
    void signal_attempt_finished(int status);

private:
    step_task<void> attempt_root(QString identity, QString credential);

    QPointer<web_nam> client;
    root_tasks* running = nullptr;
    bool signed_in = false;
    QString user_caption;
};
