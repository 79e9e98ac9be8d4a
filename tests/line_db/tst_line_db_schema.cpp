/*
 * These tests go from the outside in: how a connection setting and password file become a login,
 * how the schema is split into statements, checked and migrated, and what the server then lets
 * each login do. login() and statements() need no server. migrate() starts its own cluster because
 * it spoils the schema version there, while rights() and tls() each start one on their first data
 * row and keep it for the rest, until cleanupTestCase() drops both. Expected refusals are matched
 * by part of their text, so rewording a message in the code or in the server can fail a row.
 */
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "line_db/line_db_connection.h"
#include "line_db/line_db_login.h"
#include "line_db/line_db_schema.h"
#include "line_db_cluster.h"
#include "records/sql_run.h"

namespace {

QString file_with(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes,
                  QFileDevice::Permissions mode) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    f.close();
    // Set explicitly after the write, because the mode of a newly created file depends on the
    // process's umask.
    f.setPermissions(mode);
    return path;
}

}  // namespace

// The line database's connection setting, its schema and migration, and who may write what.
class tst_line_db_schema : public QObject {
    Q_OBJECT

private slots:
    void login_data() {
        QTest::addColumn<QString>("conninfo");
        // Empty bytes mean that no file is made at all, which is usable; a file holding only a
        // line end is a different case and is refused.
        QTest::addColumn<QByteArray>("password_file");  // "": none
        QTest::addColumn<bool>("others_read");
        QTest::addColumn<QString>("error");    // part of the refusal; empty: usable
        QTest::addColumn<QString>("options");  // part of the options when usable
        QTest::addColumn<QString>("password");
        // Values come out in single quotes whether or not they went in with them:
        // sslmode=verify-full becomes sslmode='verify-full'.
        QTest::newRow("pairs and a password file")
            << "host=db.line port=5432 dbname=line user=st_12 sslmode=verify-full" << QByteArray("pa55\n")
            << false << ""
            << "sslmode='verify-full'"
            << "pa55";
        // The value is calib '12'; its inner quotes are escaped with a backslash on the way in and
        // have to be escaped again on the way out.
        QTest::newRow("quoted value with a quote")
            << "host=db application_name='calib \\'12\\''" << QByteArray() << false << ""
            << "application_name='calib \\'12\\''"
            << "";
        // A time-out given in the setting has to survive as it is.
        QTest::newRow("own time-out kept") << "host=db connect_timeout=3" << QByteArray() << false << ""
                                           << "connect_timeout='3'"
                                           << "";
        QTest::newRow("password in the setting")
            << "host=db user=x password=secret" << QByteArray() << false << "holds a password"
            << ""
            << "";
        QTest::newRow("password in a URI")
            << "postgresql://x:secret@db/line" << QByteArray() << false << "not as a URI"
            << ""
            << "";
        QTest::newRow("not pairs") << "host db" << QByteArray() << false << "expected key=value"
                                   << ""
                                   << "";
        QTest::newRow("quote not closed") << "host='db" << QByteArray() << false << "not closed"
                                          << ""
                                          << "";
        // Two blanks, so a setting of nothing but white space counts as empty.
        QTest::newRow("empty") << "  " << QByteArray() << false << "is empty"
                               << ""
                               << "";
        QTest::newRow("password file readable by others")
            << "host=db" << QByteArray("pa55\n") << true << "may be read by others"
            << ""
            << "";
        QTest::newRow("empty password file") << "host=db" << QByteArray("\n") << false << "is empty"
                                             << ""
                                             << "";
        // Only the first line is the password, without its carriage return: "pa55\r\nmore\n" gives
        // "pa55".
        QTest::newRow("password file of CRLF") << "host=db" << QByteArray("pa55\r\nmore\n") << false << ""
                                               << "host='db'"
                                               << "pa55";
    }
    void login() {
        QFETCH(QString, conninfo);
        QFETCH(QByteArray, password_file);
        QFETCH(bool, others_read);
        QFETCH(QString, error);
        QFETCH(QString, options);
        QFETCH(QString, password);
        QTemporaryDir dir;
        QString file;
        // Without a file the path stays empty, which line_db_login::of() takes as no password
        // file.
        if (!password_file.isEmpty()) {
            QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
            if (others_read) {
                mode |= QFileDevice::ReadGroup | QFileDevice::ReadOther;
            }
            file = file_with(dir, QStringLiteral("password"), password_file, mode);
        }
        const line_db_login l = line_db_login::of(conninfo, file);
        // A usable row expects an empty text, which any string contains, so for those rows it is
        // the usable() check below that decides.
        QVERIFY2(l.error.contains(error), qPrintable(l.error));
        QCOMPARE(l.usable(), error.isEmpty());
        if (l.usable()) {
            QVERIFY2(l.options.contains(options), qPrintable(l.options));
            QCOMPARE(l.password, password);
            // The password travels apart from the options, so neither the word nor a password pair
            // may show up in them.
            QVERIFY(!l.options.contains(QLatin1String("password")));
        } else {
            // This bites only where the expected refusal mentions a password: for "holds a
            // password" no options may be left behind that could carry it.
            QVERIFY(l.options.isEmpty() || !error.contains(QLatin1String("password")));
        }
    }

    void statements() {
        // Comments go, runs of white space shrink to one blank, and the text is cut at the
        // semicolons, which are dropped: the three lines of the table become "CREATE TABLE a ( x
        // int )".
        const QStringList s = line_db_schema::statements(
            QStringLiteral("-- a note\nCREATE TABLE a (\n  x int -- why\n);\n\nGRANT SELECT ON a TO b;\n"));
        QCOMPARE(s, QStringList({QStringLiteral("CREATE TABLE a ( x int )"),
                                 QStringLiteral("GRANT SELECT ON a TO b")}));
        QVERIFY(line_db_schema::known_version() >= 1);
    }

    // A new database, migrated twice (the second finds nothing to do), and one of a newer schema.
    void migrate() {
        line_db_cluster pg;
        QVERIFY2(pg.start(), qPrintable(pg.error()));
        QSqlDatabase db = pg.admin();
        // An empty text means the schema fits. The cluster's start() has to have put it in place
        // already, which is why migrate() below answers "already".
        QCOMPARE(line_db_schema::check(db), QString());
        QString done;
        QString error;
        QVERIFY2(line_db_schema::migrate(db, &done, &error), qPrintable(error));
        QVERIFY2(done.contains(QLatin1String("already")), qPrintable(done));
        // The table holds one row for each version applied, so the number of rows equals the
        // newest known version.
        QCOMPARE(pg.count(QStringLiteral("SELECT count(*) FROM schema_version")),
                 qint64(line_db_schema::known_version()));
        // Stands for a database migrated by a later program. It comes after the checks of the good
        // case because from here on this database is refused.
        QVERIFY(pg.sql({QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)")
                            .arg(line_db_schema::known_version() + 1)}));
        QVERIFY(line_db_schema::check(db).contains(QLatin1String("newer than this station knows")));
        // migrate() has to fail on a newer schema as well, not just report that there is nothing
        // to do.
        QVERIFY(!line_db_schema::migrate(db, &done, &error));
        QVERIFY2(error.contains(QLatin1String("newer")), qPrintable(error));
        // A database without the tables asks for the migration.
        QVERIFY(pg.sql({QStringLiteral("CREATE DATABASE empty")}));
        line_db_connection empty;
        // Connecting works without any tables; that the schema is missing only shows in check(),
        // whose text names the option to run.
        QVERIFY(empty.open(line_db_login::of(QStringLiteral("host=%1 port=%2 dbname=empty user=postgres")
                                                 .arg(pg.socket_folder())
                                                 .arg(pg.port()),
                                             QString())));
        QSqlDatabase e = empty.db();
        QVERIFY(line_db_schema::check(e).contains(QLatin1String("--line-db-migrate")));
    }

    // Each statement as a login: a station writes its own rows only, the reader reads only.
    void rights_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("statement");
        QTest::addColumn<bool>("allowed");
        // %1 and %3 are an optional column and its value, each with its own comma. Left empty, the
        // statement does not name a login and the database has to supply it; filled with "login,"
        // and "'st_b',", it claims to be another station.
        const QString run = QStringLiteral(
            "INSERT INTO runs (run_id, %1 role, modem, started, ended, outcome) VALUES"
            " ('%2', %3 'calibration', 5, 1, 2, 'passed')");
        QTest::newRow("station adds its run")
            << "st_a" << run.arg("", "00000000-0000-0000-0000-00000000000a", "") << true;
        QTest::newRow("station adds a run as another")
            << "st_a" << run.arg("login,", "00000000-0000-0000-0000-00000000000b", "'st_b',") << false;
        QTest::newRow("station adds a step to another's run")
            << "st_a"
            << "INSERT INTO steps (run_id, login, seq, number, result) VALUES"
               " ('00000000-0000-0000-0000-0000000000bb', 'st_b', 9, 1, 'done')"
            << false;
        // Unlike the row before, this one does not claim st_b's login, so the refusal has to come
        // from the run belonging to someone else.
        QTest::newRow("station adds a step of its own to another's run")
            << "st_a"
            << "INSERT INTO steps (run_id, seq, number, result) VALUES"
               " ('00000000-0000-0000-0000-0000000000bb', 9, 1, 'done')"
            << false;
        QTest::newRow("station changes a run") << "st_a"
                                               << "UPDATE runs SET outcome = 'failed'" << false;
        QTest::newRow("station removes runs") << "st_a"
                                              << "DELETE FROM runs" << false;
        QTest::newRow("station reads every run") << "st_a"
                                                 << "SELECT count(*) FROM runs" << true;
        QTest::newRow("station takes another's row") << "st_a"
                                                     << "UPDATE stations SET number = 1 WHERE login = 'st_b'"
                                                     << true;  // allowed to run, changes nothing (checked)
        QTest::newRow("reader reads") << "reader"
                                      << "SELECT count(*) FROM measurements" << true;
        QTest::newRow("reader adds a run")
            << "reader" << run.arg("", "00000000-0000-0000-0000-00000000000c", "") << false;
        // A login that can connect but was granted nothing, which shows that connecting alone
        // gives no right to read.
        QTest::newRow("login without a role reads") << "nobody"
                                                    << "SELECT count(*) FROM runs" << false;
    }
    void rights() {
        QFETCH(QString, login);
        QFETCH(QString, statement);
        QFETCH(bool, allowed);
        // One cluster for the rows: what a row may do leaves the rows the checks read alone.
        if (!shared) {
            shared = std::make_unique<line_db_cluster>();
            QVERIFY2(shared->start(), qPrintable(shared->error()));
            QVERIFY(!shared->add_station(QStringLiteral("st_a"), QStringLiteral("pa")).isEmpty());
            QVERIFY(!shared->add_station(QStringLiteral("st_b"), QStringLiteral("pb")).isEmpty());
            QVERIFY(!shared->add_station(QStringLiteral("reader"), QStringLiteral("pr"), false).isEmpty());
            QVERIFY(!shared->add_station(QStringLiteral("nobody"), QStringLiteral("pn"), false).isEmpty());
            // Run ...bb of st_b is the other station's run that the step rows aim at, and the two
            // station numbers are what the last check compares.
            QVERIFY(shared->sql(
                {QStringLiteral("GRANT tarvel_line_reader TO reader"),
                 QStringLiteral("INSERT INTO stations (login, number) VALUES ('st_a', 1), ('st_b', 2)"),
                 QStringLiteral("INSERT INTO runs (run_id, login, role, modem, started, ended, outcome)"
                                " VALUES ('00000000-0000-0000-0000-0000000000bb', 'st_b',"
                                " 'calibration', 6, 1, 2, 'passed')")}));
        }
        line_db_cluster& pg = *shared;
        // A new connection for each row, since the rights depend on the login it is opened with.
        line_db_connection c;
        const QString password_file = pg.folder() + QLatin1Char('/') + login + QStringLiteral(".password");
        QVERIFY2(c.open(line_db_login::of(pg.conninfo(login), password_file)), qPrintable(c.error()));
        QSqlDatabase db = c.db();
        QSqlQuery q(db);
        const bool ran = run_sql(q, statement);
        QVERIFY2(ran == allowed, qPrintable(q.lastError().text()));
        if (!ran) {
            // The refusal has to come from the rights or the keys: a mistyped statement would fail
            // as well, and would otherwise pass for a denied one.
            QVERIFY2(q.lastError().text().contains(QLatin1String("permission denied")) ||
                         q.lastError().text().contains(QLatin1String("row-level security")) ||
                         q.lastError().text().contains(QLatin1String("violates foreign key constraint")),
                     qPrintable(q.lastError().text()));
        }
        // Whatever ran, the other station's rows are as they were.
        QCOMPARE(
            pg.count(QStringLiteral("SELECT count(*) FROM runs WHERE login = 'st_b' AND outcome = 'passed'")),
            1);
        // This is what judges the row that updates st_b's station: it runs without an error, so
        // only the number still being 2 shows that nothing changed. count() returns the selected
        // value here, not a number of rows.
        QCOMPARE(pg.count(QStringLiteral("SELECT number FROM stations WHERE login = 'st_b'")), 2);
    }
    // TLS as the connection asks for it: the server's certificate checked against the CA named and the
    // host name; a login over TCP without TLS is not taken.
    void tls_data() {
        QTest::addColumn<QString>("pairs");  // after host, port, dbname and user; CA: the cluster's CA file
        QTest::addColumn<QString>("error");  // empty: connected with TLS
        QTest::newRow("verified") << "host=localhost sslmode=verify-full sslrootcert=CA"
                                  << "";
        // A valid bundle that did not sign the cluster's certificate. The file has to exist on the
        // test machine, because libpq reports a missing one with a different text.
        QTest::newRow("another CA")
            << "host=localhost sslmode=verify-full sslrootcert=/etc/ssl/certs/ca-certificates.crt"
            << "certificate verify failed";
        // The same server and the right CA, but reached by an address that the certificate does
        // not name; verify-full checks the name too.
        QTest::newRow("another host name") << "host=127.0.0.1 sslmode=verify-full sslrootcert=CA"
                                           << "does not match host name";
        QTest::newRow("without TLS") << "host=127.0.0.1 sslmode=disable"
                                     << "no pg_hba.conf entry";
    }
    void tls() {
        QFETCH(QString, pairs);
        QFETCH(QString, error);
        if (!tls_cluster) {
            tls_cluster = std::make_unique<line_db_cluster>();
            QVERIFY2(tls_cluster->start(), qPrintable(tls_cluster->error()));
            tls_password = tls_cluster->add_station(QStringLiteral("st_tls"), QStringLiteral("pt"));
            // Gives the path of the CA file, or an empty string on failure.
            tls_ca = tls_cluster->enable_tls();
            QVERIFY2(!tls_ca.isEmpty(), qPrintable(tls_cluster->error()));
        }
        // The path is known only once the cluster runs, so the rows carry "CA" in its place. Rows
        // with another path or no sslrootcert do not match and stay as they are.
        pairs.replace(QStringLiteral("sslrootcert=CA"), QStringLiteral("sslrootcert=") + tls_ca);
        line_db_connection c;
        const bool opened = c.open(line_db_login::of(
            pairs + QStringLiteral(" port=%1 dbname=line user=st_tls").arg(tls_cluster->port()),
            tls_password));
        QVERIFY2(opened == error.isEmpty(), qPrintable(c.error()));
        if (!opened) {
            QVERIFY2(c.error().contains(error), qPrintable(c.error()));
            return;
        }
        QSqlDatabase db = c.db();
        QSqlQuery q(db);
        // Asks the server about this very session, so the answer does not rest on what the client
        // was told to do.
        QVERIFY(run_sql(q, QStringLiteral("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")) &&
                q.next());
        QVERIFY(q.value(0).toBool());
    }

    void cleanupTestCase() {
        // Either pointer is null when its test was not selected, and reset() then does nothing.
        shared.reset();
        tls_cluster.reset();
    }

private:
    std::unique_ptr<line_db_cluster> shared;
    std::unique_ptr<line_db_cluster> tls_cluster;
    QString tls_password;
    QString tls_ca;
};

QTEST_GUILESS_MAIN(tst_line_db_schema)
#include "tst_line_db_schema.moc"
