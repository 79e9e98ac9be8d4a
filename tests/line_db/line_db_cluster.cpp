/*
 * Runs a private PostgreSQL server in a temporary folder for tests and fills it with logins and
 * inspection runs. start() creates the cluster, writes its settings, starts it and migrates the
 * schema; the other operations build on the folder and port it sets. As root, the server programs
 * run through runuser as postgres, since they refuse to run as root. The fixture's own SQL goes
 * over one named admin connection, which is closed before each server start or stop. When a server
 * program or a statement fails, why holds the text. The destructor stops the server, and a
 * detached shell does it for a test that dies.
 */
#include "line_db_cluster.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QVersionNumber>
#include <atomic>

#include "child_process.h"
#include "line_db/line_db_schema.h"
#include "records/record_store.h"
#include "records/sql_run.h"

namespace {

// Both the system user the server runs as under root and the superuser that initdb creates. The
// name also stands written out in the pg_hba.conf line and in admin()'s connect options, which
// have to change with it.
const char* const kOwner = "postgres";

// A port nobody listens on now: the number names the socket file and must not meet another test's
// cluster on TCP either.
int free_port() {
    // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname() reads it
    // back. The socket never listens and is closed at once, which leaves the number to the
    // cluster. If a call fails, the result is 0.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    if (s >= 0) {
        ::close(s);
    }
    return port;
}

bool as_root() {
    return ::geteuid() == 0;
}

// Qt keeps connections by name for the whole process, and adding a name twice replaces the first
// connection. The counter gives each cluster its own name, starting at line_db_cluster_admin_1.
QString next_admin_name() {
    static std::atomic<int> n{0};
    return QStringLiteral("line_db_cluster_admin_%1").arg(++n);
}

}  // namespace

line_db_cluster::line_db_cluster() : admin_name(next_admin_name()) {}

// The server stops before the small file system goes, as a tablespace may lie on it, and the
// members, the temporary folder among them, are destroyed only after this body. An immediate stop
// skips the shutdown checkpoint, which is no loss for data about to be deleted. MNT_DETACH takes
// the mount out of the tree even if something still holds it.
line_db_cluster::~line_db_cluster() {
    close_admin();
    if (running) {
        stop(QStringLiteral("immediate"));
    }
    if (!small.isEmpty()) {
        ::umount2(small.toLocal8Bit().constData(), MNT_DETACH);
    }
}

// TARVEL_PG_BIN wins and is taken unchecked. Otherwise the highest version that has an initdb is
// chosen, compared as numbers: 16 beats 9.6, which a comparison of strings would turn round. A
// folder name that is no version never beats the null start value. An empty result means no server
// was found.
QString line_db_cluster::bin_folder() {
    const QString given = qEnvironmentVariable("TARVEL_PG_BIN");
    if (!given.isEmpty()) {
        return given;
    }
    QString best;
    QVersionNumber best_version;
    for (const QString& v :
         QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QVersionNumber n = QVersionNumber::fromString(v);
        if (QFileInfo::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/initdb").arg(v)) &&
            n > best_version) {
            best_version = n;
            best = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(v);
        }
    }
    return best;
}

// Valid only once start() has made dir. The system limits a Unix socket path to about a hundred
// bytes, the server's file name included, so a long temporary path counts against it.
QString line_db_cluster::socket_folder() const {
    return dir->filePath(QStringLiteral("sock"));
}

// Runs one server program to its end and merges its error output into the text. On failure that
// text goes into why and output stays untouched.
bool line_db_cluster::run(const QString& program, const QStringList& args, QString* output) {
    child_process p;
    QString path = bin_folder() + QLatin1Char('/') + program;
    QStringList all = args;
    // Prepending builds the command from back to front; initdb becomes runuser -u postgres --
    // <bin>/initdb and its arguments. The -- keeps runuser from reading the program's options as
    // its own.
    if (as_root()) {
        all.prepend(path);
        all.prepend(QStringLiteral("--"));
        all.prepend(QLatin1String(kOwner));
        all.prepend(QStringLiteral("-u"));
        path = QStringLiteral("runuser");
    }
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The postgres user can enter this folder, while the test's own current folder may be closed
    // to it.
    p.setWorkingDirectory(dir->path());
    p.start(path, all);
    // A program that could not start also makes the wait return false, as does one still running
    // after 120 seconds.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        why = QStringLiteral("%1 failed: %2")
                  .arg(program, QString::fromLocal8Bit(p.readAll()) + p.errorString());
        return false;
    }
    if (output) {
        *output = QString::fromLocal8Bit(p.readAll());
    }
    return true;
}

// The order matters: folder and owner before initdb, settings before the first server start, and
// the line database before the migration. A failed start() can leave a running server, which the
// destructor then stops.
bool line_db_cluster::start() {
    if (bin_folder().isEmpty()) {
        why = QStringLiteral("no PostgreSQL server programs under /usr/lib/postgresql (set TARVEL_PG_BIN)");
        return false;
    }
    dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tarvel_line_db-XXXXXX"));
    if (!dir->isValid() || !QDir().mkpath(socket_folder())) {
        why = QStringLiteral("no temporary folder");
        return false;
    }
    if (as_root()) {
        const passwd* pw = ::getpwnam(kOwner);
        if (!pw) {
            why = QStringLiteral("no user %1 to run the cluster as").arg(QLatin1String(kOwner));
            return false;
        }
        // QTemporaryDir opens its folder to its creator only, so without the change of owner
        // postgres could neither create the data folder in it nor put its socket there.
        for (const QString& f : {dir->path(), socket_folder()}) {
            if (::chown(f.toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) != 0) {
                why = QStringLiteral("cannot give %1 to %2").arg(f, QLatin1String(kOwner));
                return false;
            }
        }
    }
    // Fixed before the settings are written, because the server's socket name, conninfo() and
    // admin() must all use the same number.
    number = free_port();
    const QString data = dir->filePath(QStringLiteral("data"));
    // The C locale makes sorting independent of the machine's locales. The trust rules that initdb
    // writes are replaced below.
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), data, QStringLiteral("-U"), QLatin1String(kOwner),
              QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--locale=C"), QStringLiteral("--no-sync")})) {
        return false;
    }
    // The superuser without a password (the fixture's own), every other login with its password.
    QFile hba(data + QStringLiteral("/pg_hba.conf"));
    // This file is appended to, as the last entry of a setting wins over the defaults above it.
    // pg_hba.conf is rewritten whole, because there the first matching line decides; for the same
    // reason the postgres line has to stand before the one for all users.
    QFile conf(data + QStringLiteral("/postgresql.conf"));
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate) || !conf.open(QIODevice::Append)) {
        why = QStringLiteral("cannot write the cluster's settings");
        return false;
    }
    // Without waiting for the disk, which only a crash of the machine would need: a commit still is
    // one before the server answers it, so a server killed keeps every commit it confirmed.
    hba.write("local all postgres trust\nlocal all all scram-sha-256\n");
    // An empty listen_addresses turns TCP off, so the cluster is reached through its socket folder
    // alone until enable_tls() changes that.
    conf.write(QStringLiteral("listen_addresses = ''\nunix_socket_directories = '%1'\nport = %2\n"
                              "fsync = off\nfull_page_writes = off\n"
                              "password_encryption = 'scram-sha-256'\n")
                   .arg(socket_folder())
                   .arg(number)
                   .toUtf8());
    // Closing writes out what QFile still buffers; the server reads both files when it starts.
    hba.close();
    conf.close();
    if (!restart()) {
        return false;
    }
    // Placed as soon as there is a server to stop, so a test killed during the migration is
    // covered too.
    watch();
    // The line database does not exist yet, so admin() falls back to the postgres database for
    // this statement.
    if (!sql({QStringLiteral("CREATE DATABASE line")})) {
        return false;
    }
    // The open connection still points at the postgres database, and admin() would hand it out
    // again. Closing it makes the next call connect to line, where the migration belongs.
    close_admin();
    QSqlDatabase db = admin();
    QString done;
    QString error;
    if (!line_db_schema::migrate(db, &done, &error)) {
        why = QStringLiteral("migration: %1").arg(error);
        return false;
    }
    return true;
}

// Starts the server but does not stop a running one, so call stop() first, as enable_tls() does.
// pg_ctl waits up to 60 seconds, less than the 120 that run() allows, so its own report arrives
// before run() gives up.
bool line_db_cluster::restart() {
    close_admin();
    const QString data = dir->filePath(QStringLiteral("data"));
    if (!run(QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), data, QStringLiteral("-l"), dir->filePath(QStringLiteral("server.log")),
              QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")})) {
        return false;
    }
    running = true;
    return true;
}

// mode is passed to pg_ctl as it is. The admin connection goes first, since a smart stop waits for
// clients to leave. After a failure running stays true, and the destructor tries again with
// immediate.
bool line_db_cluster::stop(const QString& mode) {
    close_admin();
    const QString data = dir->filePath(QStringLiteral("data"));
    const bool ok = run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), data, QStringLiteral("-m"), mode,
                                                   QStringLiteral("-w"), QStringLiteral("stop")});
    running = !ok;
    return ok;
}

// A host that begins with a slash makes libpq use that folder's socket instead of TCP. The string
// holds no password; logins other than postgres have to supply theirs separately.
QString line_db_cluster::conninfo(const QString& user) const {
    return QStringLiteral("host=%1 port=%2 dbname=line user=%3").arg(socket_folder()).arg(number).arg(user);
}

// Returns the open connection or makes a new one, first to line and then to postgres. If neither
// opens, the result is a closed connection, and the failure shows in the caller's first query.
QSqlDatabase line_db_cluster::admin() {
    if (QSqlDatabase::contains(admin_name)) {
        // The false keeps database() from opening the connection itself, so the result of open()
        // can be tested here.
        QSqlDatabase db = QSqlDatabase::database(admin_name, false);
        if (db.isOpen() || db.open()) {
            return db;
        }
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), admin_name);
    db.setConnectOptions(QStringLiteral("host=%1 port=%2 dbname=%3 user=postgres")
                             .arg(socket_folder())
                             .arg(number)
                             .arg(QStringLiteral("line")));
    if (!db.open()) {
        // Before the line database exists.
        db.setConnectOptions(
            QStringLiteral("host=%1 port=%2 dbname=postgres user=postgres").arg(socket_folder()).arg(number));
        db.open();
    }
    return db;
}

// Copies of this connection held elsewhere stop working after this call.
void line_db_cluster::close_admin() {
    if (QSqlDatabase::contains(admin_name)) {
        {
            // The inner block ends this handle's life before removeDatabase(), which warns about a
            // connection still in use as long as a copy exists.
            QSqlDatabase db = QSqlDatabase::database(admin_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(admin_name);
    }
}

// Stops at the first statement that fails; those before it stay in effect, as no transaction is
// opened here. CREATE DATABASE and CREATE TABLESPACE depend on that, because PostgreSQL refuses
// them inside a transaction block.
bool line_db_cluster::sql(const QStringList& statements) {
    QSqlDatabase db = admin();
    QSqlQuery q(db);
    for (const QString& s : statements) {
        if (!run_sql(q, s)) {
            why = QStringLiteral("%1: %2").arg(s, q.lastError().text());
            return false;
        }
    }
    return true;
}

// Reads the first column of the first row. A failed query and an empty result both give -1,
// whereas a null value gives 0.
qint64 line_db_cluster::count(const QString& select) {
    QSqlDatabase db = admin();
    QSqlQuery q(db);
    if (!run_sql(q, select) || !q.next()) {
        why = q.lastError().text();
        return -1;
    }
    return q.value(0).toLongLong();
}

// Both values go into the statement as they are, so use plain words without quotes. Without member
// the role can log in but does not belong to the station role, which suits tests of refused
// access. The result is the path of a file with the password and a line end, readable by its owner
// alone.
QString line_db_cluster::add_station(const QString& login, const QString& password, bool member) {
    sql({QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'%3")
             .arg(login, password,
                  member ? QStringLiteral(" IN ROLE ") + QLatin1String(line_db_schema::station_role)
                         : QString())});
    const QString file = dir->filePath(login + QStringLiteral(".password"));
    QFile f(file);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(password.toUtf8() + '\n');
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file;
}

bool line_db_cluster::mount_small(int megabytes) {
    // Set before the mount and cleared if it fails, so the destructor unmounts only what was
    // mounted.
    small = dir->filePath(QStringLiteral("small"));
    QDir().mkpath(small);
    const passwd* pw = ::getpwnam(kOwner);
    // PostgreSQL wants a tablespace folder to belong to the user it runs as, and a fresh tmpfs
    // would belong to root; hence the uid and gid. With 8 megabytes the text begins
    // size=8m,mode=0700.
    const QByteArray options = QStringLiteral("size=%1m,mode=0700,uid=%2,gid=%3")
                                   .arg(megabytes)
                                   .arg(pw ? pw->pw_uid : ::geteuid())
                                   .arg(pw ? pw->pw_gid : ::getegid())
                                   .toLatin1();
    if (::mount("tmpfs", small.toLocal8Bit().constData(), "tmpfs", 0, options.constData()) != 0) {
        why = QStringLiteral("cannot mount a small tmpfs at %1 (needs root with CAP_SYS_ADMIN)").arg(small);
        small.clear();
        return false;
    }
    return sql({QStringLiteral("CREATE TABLESPACE small LOCATION '%1'").arg(small)});
}

// Stores n finished runs in the order begin_run(), save_step() after each step, save_run(), and
// gives up at the first refusal, leaving the earlier runs stored. Modem numbers count up from
// first_modem, and starts lie 60000 apart.
bool line_db_cluster::add_runs(record_store& store, int n, const QString& role, quint32 first_modem,
                               qint64 first_started, int value_bytes) {
    for (int i = 0; i < n; ++i) {
        run_record r;
        r.role = role;
        r.station = 7;
        r.operator_name = QStringLiteral("Иванова");
        r.modem = first_modem + quint32(i);
        r.hardware = QStringLiteral("H2");
        r.software = QStringLiteral("S5");
        r.family = i % 2 ? QStringLiteral("three-phase") : QStringLiteral("single-phase");
        r.started = first_started + qint64(i) * 60000;
        if (!store.begin_run(&r)) {
            return false;
        }
        // Every fifth run fails: of ten, those with i 4 and 9. Fewer than five runs therefore
        // contain no failure.
        const bool fails = i % 5 == 4;
        for (int s = 0; s < 3; ++s) {
            step_record step;
            step.number = s + 1;
            step.name = QStringLiteral("Шаг %1").arg(s + 1);
            // Steps start 10000 apart and last 9000, so a passed run ends 29000 after its start,
            // and a failed one, cut off after its second step, 19000 after.
            step.started = r.started + s * 10000;
            step.ended = step.started + 9000;
            step.result = fails && s == 1 ? step_result::failed : step_result::done;
            for (int m = 0; m < 3; ++m) {
                measure x = measure::within(QStringLiteral("U%1").arg(m), 230.0 + m, 220.0, 240.0);
                // Swaps the measured number for a string of the wanted length to make the records
                // large. With 1000, a passed run carries nine such values, 9000 characters, and a
                // failed one six.
                if (value_bytes > 0) {
                    x.value = QString(value_bytes, QLatin1Char('0' + m));
                }
                step.measures << x;
            }
            r.steps << step;
            if (!store.save_step(r, r.steps.size() - 1)) {
                return false;
            }
            if (fails && s == 1) {
                break;
            }
        }
        r.ended = r.steps.last().ended;
        r.outcome = fails ? run_outcome::failed : run_outcome::passed;
        if (fails) {
            // An index from 0, unlike step.number: the failed step is the second, with number 2
            // and index 1.
            r.failed_step = 1;
            r.failed_step_name = r.steps.last().name;
            r.reason = QStringLiteral("U1 out of limits");
        }
        r.server_record = !fails;
        if (!store.save_run(r)) {
            return false;
        }
    }
    return true;
}

QString line_db_cluster::enable_tls() {
    const QString data = dir->filePath(QStringLiteral("data"));
    const QString tls = dir->filePath(QStringLiteral("tls"));
    QDir().mkpath(tls);
    const QString ca_key = tls + QStringLiteral("/ca.key");
    const QString ca = tls + QStringLiteral("/ca.pem");
    const QString key = data + QStringLiteral("/server.key");
    const QString csr = tls + QStringLiteral("/server.csr");
    const QString cert = data + QStringLiteral("/server.crt");
    const QString ext = tls + QStringLiteral("/ext.cnf");
    QFile e(ext);
    if (!e.open(QIODevice::WriteOnly)) {
        why = QStringLiteral("cannot write %1").arg(ext);
        return {};
    }
    e.write("subjectAltName=DNS:localhost\n");
    e.close();
    // Each step uses the files of the ones before: first the CA with its key, then the server's
    // key and request, last the request signed by the CA, with the name from ext.cnf.
    const QList<QStringList> steps = {
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
         QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), ca_key,
         QStringLiteral("-out"), ca, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         QStringLiteral("/CN=line test CA")},
        {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
         QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), csr,
         QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
        {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
         ca, QStringLiteral("-CAkey"), ca_key, QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
         cert, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext},
    };
    for (const QStringList& args : steps) {
        child_process p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            why = QStringLiteral("openssl failed: %1")
                      .arg(QString::fromLocal8Bit(p.readAll()) + p.errorString());
            return {};
        }
    }
    const passwd* pw = ::getpwnam(kOwner);
    // The server refuses a private key that other users can read, and under root openssl has just
    // made these files as root, so postgres needs to own them.
    for (const QString& f : {key, cert}) {
        if (as_root() && pw && ::chown(f.toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) != 0) {
            why = QStringLiteral("cannot give %1 to %2").arg(f, QLatin1String(kOwner));
            return {};
        }
        QFile::setPermissions(f, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    QFile hba(data + QStringLiteral("/pg_hba.conf"));
    QFile conf(data + QStringLiteral("/postgresql.conf"));
    if (!hba.open(QIODevice::Append) || !conf.open(QIODevice::Append)) {
        why = QStringLiteral("cannot write the cluster's settings");
        return {};
    }
    hba.write("hostssl all all 127.0.0.1/32 scram-sha-256\n");
    // Being the later entry, this listen_addresses replaces the empty one from start().
    conf.write("listen_addresses = '127.0.0.1'\nssl = on\n");
    hba.close();
    conf.close();
    // A reload would not do, as listen_addresses is read only when the server starts.
    if (!stop() || !restart()) {
        return {};
    }
    return ca;
}

void line_db_cluster::watch() {
    // A test killed (its time-out, a crash) runs no destructor: a watcher of its own session stops the
    // cluster and removes its folder once the test's process is gone.
    const QString pg_ctl = bin_folder() + QStringLiteral("/pg_ctl");
    // pg_ctl refuses root as well, so only the stop goes through runuser; the removal of the
    // folder stays with the watcher's own user.
    const QString stop_it =
        as_root() ? QStringLiteral("runuser -u %1 -- ").arg(QLatin1String(kOwner)) : QString();
    // kill -0 sends no signal and only asks, once a second, whether the test's process still
    // exists. After a normal end the destructor has already removed the folder, so the check for
    // data skips the stop and rm finds nothing to do.
    const QString script =
        QStringLiteral(
            "while kill -0 %1 2>/dev/null; do sleep 1; done; "
            "[ -d '%2/data' ] && %3'%4' -D '%2/data' -m immediate stop >/dev/null 2>&1; "
            "%5rm -rf '%2'")
            .arg(QCoreApplication::applicationPid())
            .arg(dir->path(), stop_it, pg_ctl,
                 small.isEmpty() ? QString() : QStringLiteral("umount -l '%1'; ").arg(small));
    // In a session of its own, the watcher survives a kill aimed at the test's whole process
    // group.
    QProcess::startDetached(QStringLiteral("setsid"), {QStringLiteral("sh"), QStringLiteral("-c"), script});
}
