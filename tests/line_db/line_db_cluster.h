#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class QSqlDatabase;
class record_store;

// A throwaway PostgreSQL cluster of a test's own: initdb and pg_ctl into a temporary folder, reached over
// a Unix socket in it only. The server refuses to run as root, so as root the cluster belongs to the
// unprivileged user "postgres" and its programs run through runuser. The database "line" carries the
// line schema; stations sign in with passwords (scram), the superuser without one. Stopped and removed
// when the object goes.
class line_db_cluster {
public:
    line_db_cluster();
    ~line_db_cluster();
    line_db_cluster(const line_db_cluster&) = delete;
    line_db_cluster& operator=(const line_db_cluster&) = delete;

    // Makes and starts the cluster and the migrated database; false with error().
    bool start();
    // pg_ctl stop in mode "immediate" (the server killed), or "fast".
    bool stop(const QString& mode = QStringLiteral("fast"));
    bool restart();
    QString error() const { return why; }

    // key=value pairs for a login to the line database.
    QString conninfo(const QString& user) const;
    // The superuser's connection (of the calling thread), opened on first use.
    QSqlDatabase admin();
    // Runs statements as the superuser; false with error().
    bool sql(const QStringList& statements);
    qint64 count(const QString& select);

    // A login role for a station (a member of the station role), and a file of mode 0600 with its
    // password in the folder; returns the file.
    QString add_station(const QString& login, const QString& password, bool member = true);
    QString folder() const { return dir->path(); }
    QString socket_folder() const;
    int port() const { return number; }

    // A small file system of its own for a tablespace "small" of the given size; false (error()) where
    // mounting is not allowed.
    bool mount_small(int megabytes);

    // n finished runs of the role in the station's store, one a minute from first_started, meters
    // first_modem, first_modem + 1, ...: three steps with three measurements each (a value of
    // value_bytes characters when given), every fifth run failed at its second step. false when the
    // store refuses one.
    static bool add_runs(record_store& store, int n, const QString& role, quint32 first_modem,
                         qint64 first_started, int value_bytes = 0);

    // The server also on TCP at 127.0.0.1 with TLS (hostssl only there), its certificate for the name
    // "localhost" signed by a CA of its own; returns the CA's PEM file (empty with error()). Needs openssl.
    QString enable_tls();

    // The folder of the PostgreSQL server programs.
    static QString bin_folder();

private:
    bool run(const QString& program, const QStringList& args, QString* output = nullptr);
    void close_admin();
    void watch();

    std::unique_ptr<QTemporaryDir> dir;
    QString why;
    QString admin_name;
    QString small;
    int number = 0;
    bool running = false;
};
