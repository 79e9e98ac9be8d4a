/*
 * Runs calib_log_outbox against two HTTPS servers: standin_server, which stores the lines and can
 * be stopped and started again, and https_test_server, whose answers each test sets and whose
 * requests are recorded. A test posts lines, waits for pending() to reach 0 and compares what the
 * server got with what the outbox file holds. A live outbox needs wait_for_file() before its file
 * is looked at. Servers and clients are shared by the tests, so those using the first server
 * compare against the logs it held before, while init() clears the second.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "child_process.h"
#include "https_test_server.h"
#include "server/calib_log_outbox.h"
#include "server/web_nam.h"
#include "sim/server/standin_server.h"
#include "standin_sign_in.h"
#include "test_certificates.h"

namespace {

const QString kSeed = QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json");

// Lines stored earlier for the modem are included, so a test takes this list before it posts and
// later expects the same list with its own lines appended.
QStringList stored_logs(standin_server& server, quint32 modem) {
    QStringList out;
    for (const QJsonValue& v : server.store().calib_logs(modem)) {
        out << v.toObject().value(QStringLiteral("log")).toString();
    }
    return out;
}

// "<modem> <text>" of every line in the outbox file, in order; empty when there is no file.
QStringList file_lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList out;
    // Content that does not parse gives a null document and so no lines, the same result as a
    // missing file; tests that need the file to be gone check QFile::exists.
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).object().value("lines").toArray()) {
        // Going through QVariant keeps modem numbers above 2^31, which QJsonValue::toInt would
        // replace with its default. The text is put in last, so a percent sign in it is not taken
        // for a place marker.
        out << QStringLiteral("%1 %2").arg(v["modem_id"].toVariant().toUInt()).arg(v["log"].toString());
    }
    return out;
}

// The "log" member of each add_calib_log request the canned server received, in order.
QStringList posted(const https_test_server& server) {
    // A line that was sent again appears again, so the list shows retries as well as order.
    QStringList out;
    for (const auto& r : server.requests()) {
        if (r.path == "/api/add_calib_log") {
            out << QJsonDocument::fromJson(r.body).object().value("log").toString();
        }
    }
    return out;
}

// A short write counts as a failure. The file is closed on return, so its content is there before
// the test creates an outbox on it.
bool write_file(const QString& path, const QByteArray& content) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

}  // namespace

// Calibration-log lines reach the server in order, in the background, and none is lost when the
// server is away, fails, or the station restarts meanwhile.
class tst_calib_log_outbox : public QObject {
    Q_OBJECT

private:
    // Declared first and so destroyed last: the store of standin_ and the shared outbox files lie
    // in this directory.
    QTemporaryDir dir_;
    test_certificates certs_;
    std::unique_ptr<standin_server> standin_;
    // Kept as a member because the tests that stop the server start it again with the same
    // settings.
    standin_server::config standin_config_;
    std::unique_ptr<web_nam> standin_client_;
    std::unique_ptr<https_test_server> canned_;
    std::unique_ptr<web_nam> canned_client_;

    QString outbox_path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // The retry pauses are short so that several attempts fit into a test's waits. Kept lines are
    // not loaded here; a test that begins with a filled file calls load() itself. The client is
    // not owned and must outlive the box.
    std::unique_ptr<calib_log_outbox> outbox_for(web_nam* client, const QString& path) {
        auto box = std::make_unique<calib_log_outbox>(client, path);
        box->set_retry_delays(50, 400);
        return box;
    }

    // The canned server accepts every line from now on.
    void accept_lines() {
        https_test_server::response ok;
        ok.body = R"({"data":{}})";
        canned_->set_response("POST", "/api/add_calib_log", ok);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY2(certs_.is_valid(), qPrintable(certs_.error()));
        standin_ = std::make_unique<standin_server>(nullptr);
        standin_config_.data_dir = dir_.filePath(QStringLiteral("standin"));
        standin_config_.seed_path = kSeed;
        QString error;
        QVERIFY2(standin_->start(standin_config_, &error), qPrintable(error));
        // Later starts keep the store (and the session) and the port.
        standin_config_.seed_path.clear();
        // standin_client_ is configured once with the server's base URL, so a restart on another
        // port would leave it posting to an address where the server no longer listens.
        standin_config_.port = standin_->port();
        standin_client_ = std::make_unique<web_nam>();
        QVERIFY(standin_client_->configure(
            {{"server_url", standin_->base_url()}, {"ca_file", standin_->ca_path()}}, &error));
        // Signing in once is enough for the whole run, since the session outlives the restarts in
        // later tests.
        QVERIFY(sign_in_without_window(*standin_client_, QStringLiteral("cal"), QStringLiteral("pw-test")));

        canned_ = std::make_unique<https_test_server>(certs_);
        QVERIFY(canned_->is_running());
        canned_client_ = std::make_unique<web_nam>();
        // A short transfer time-out, so that a server that does not answer costs little.
        QVERIFY(canned_client_->configure(
            {{"server_url", canned_->base_url()}, {"ca_file", certs_.ca_file()}, {"server_timeout_ms", 300}},
            &error));
    }
    void init() { canned_->clear(); }
    // Runs after a failed test too, so a reply held back by a 60 s delay does not reach into the
    // next test.
    void cleanup() { canned_->release(); }
    void cleanupTestCase() {
        // Each client goes before the server it talks to.
        canned_client_.reset();
        canned_.reset();
        standin_client_.reset();
        standin_.reset();
    }

    void path_beside_the_settings_file() {
        // The suffix .json gives way to .outbox.json, while a name without a suffix just gets it
        // appended; the directory stays the same.
        QCOMPARE(calib_log_outbox::path_beside("/opt/st/tarvel_calib.json"),
                 QStringLiteral("/opt/st/tarvel_calib.outbox.json"));
        QCOMPARE(calib_log_outbox::path_beside("/opt/st/app"), QStringLiteral("/opt/st/app.outbox.json"));
    }

    void lines_go_out_in_order() {
        const QString path = outbox_path("in_order.json");
        auto box = outbox_for(standin_client_.get(), path);
        QSignalSpy drained(box.get(), &calib_log_outbox::signal_drained);
        // Tests on this server use modem numbers of their own (501, 502, 503), so the lines of one
        // do not show up in the lists of another.
        const QStringList before = stored_logs(*standin_, 501);
        QStringList lines;
        for (int i = 1; i <= 6; ++i) {
            lines << QStringLiteral("строка %1").arg(i);
            box->post(501, lines.last());
        }
        // Posting does not wait for the server.
        QCOMPARE(box->pending(), 6);
        // Checked before the test waits for the queue to drain: all six lines must be on disk
        // while they are still pending, not only after a failed attempt.
        box->wait_for_file();
        QCOMPARE(file_lines(path).size(), 6);
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);
        QCOMPARE(stored_logs(*standin_, 501), before + lines);
        // At least one signal and not exactly one, as the test does not fix how often the queue
        // runs empty on the way.
        QVERIFY(drained.size() >= 1);
        // Nothing is kept once everything is accepted.
        box->wait_for_file();
        QVERIFY(!QFile::exists(path));
    }

    void outage_in_the_middle_loses_nothing() {
        const QString path = outbox_path("outage.json");
        auto box = outbox_for(standin_client_.get(), path);
        const QStringList before = stored_logs(*standin_, 502);
        box->post(502, "до 1");
        box->post(502, "до 2");
        // Both lines must be accepted before the server stops; otherwise the count of three
        // pending lines below would not be exact.
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);

        standin_->stop();
        box->post(502, "во время 1");
        box->post(502, "во время 2");
        box->post(502, "во время 3");
        QTest::qWait(500);  // a few failed attempts
        QCOMPARE(box->pending(), 3);
        box->wait_for_file();
        QCOMPARE(file_lines(path), (QStringList{"502 во время 1", "502 во время 2", "502 во время 3"}));
        // The mask picks the read and write bits of group and others, and all four must be clear;
        // the owner's bits are not looked at.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                             QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());

        QString error;
        QVERIFY2(standin_->start(standin_config_, &error), qPrintable(error));
        // The retry timer brings them in without a new line.
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);
        box->post(502, "после");
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);
        // Comparing the whole list also catches a line that was stored twice, not only one that
        // was lost or came out of order.
        QCOMPARE(stored_logs(*standin_, 502),
                 before + (QStringList{"до 1", "до 2", "во время 1", "во время 2", "во время 3", "после"}));
    }

    void restart_sends_kept_lines_first() {
        const QString path = outbox_path("restart.json");
        // Taken while the server still runs, before the outage begins.
        const QStringList before = stored_logs(*standin_, 503);
        standin_->stop();
        {
            // The inner scope destroys the outbox with two lines unsent, as a station that ends
            // during an outage would.
            auto box = outbox_for(standin_client_.get(), path);
            box->post(503, "первая");
            box->post(503, "вторая");
            QTest::qWait(200);
            QCOMPARE(box->pending(), 2);
        }
        // No wait_for_file() is possible here because the box is gone: its destruction must leave
        // a complete file behind.
        QCOMPARE(file_lines(path), (QStringList{"503 первая", "503 вторая"}));
        QString error;
        QVERIFY2(standin_->start(standin_config_, &error), qPrintable(error));

        auto box = outbox_for(standin_client_.get(), path);
        // load() comes before the new post, so the two kept lines stand ahead of it in the queue.
        QVERIFY(box->load());
        QCOMPARE(box->pending(), 2);
        box->post(503, "новая");
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);
        QCOMPARE(stored_logs(*standin_, 503), before + (QStringList{"первая", "вторая", "новая"}));
        box->wait_for_file();
        QVERIFY(!QFile::exists(path));
    }

    void not_accepted_is_kept_and_resent_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("silent");  // no answer at all: the transfer time-out ends it
        QTest::newRow("server error") << 500 << false;
        QTest::newRow("session expired") << 401 << false;
        QTest::newRow("not found") << 404 << false;
        QTest::newRow("no answer") << 200 << true;
    }
    void not_accepted_is_kept_and_resent() {
        QFETCH(int, status);
        QFETCH(bool, silent);
        const QString path = outbox_path("refused.json");
        // All rows share this file name, so what a failed row left behind must not be counted in
        // the next one.
        QFile::remove(path);
        https_test_server::response refuse;
        refuse.status = status;
        // 60 s is far beyond the 300 ms server_timeout_ms of canned_client_, so the client gives
        // up before the 200 of the silent row can arrive.
        refuse.delay_ms = silent ? 60000 : 0;
        refuse.body = R"({"data":{}})";
        canned_->set_response("POST", "/api/add_calib_log", refuse);
        auto box = outbox_for(canned_client_.get(), path);
        box->post(7, "a");
        box->post(7, "b");
        // Two requests prove a retry; with only one, the check that "b" has not gone out would say
        // nothing about what happens after a refusal.
        QTRY_VERIFY_WITH_TIMEOUT(posted(*canned_).size() >= 2, 10000);
        // The first line is tried again and again; the second waits behind it.
        QVERIFY2(!posted(*canned_).contains("b"), qPrintable(posted(*canned_).join(',')));
        QCOMPARE(box->pending(), 2);
        box->wait_for_file();
        QCOMPARE(file_lines(path), (QStringList{"7 a", "7 b"}));

        canned_->release();
        accept_lines();
        box->post(7, "c");
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);
        QStringList sent = posted(*canned_);
        // "a" went out at least twice. Removing duplicates keeps the first occurrence, so a, a, a,
        // b, c becomes a, b, c and the order of first sending is what gets compared.
        sent.removeDuplicates();
        QCOMPARE(sent, (QStringList{"a", "b", "c"}));
        box->wait_for_file();
        QVERIFY(!QFile::exists(path));
    }

    // The inspection's outbox: the first line the server does not take halts it, once; it sends
    // nothing more, lines posted after it are still kept, and the next start sends them all in order.
    void halted_at_a_refusal_sends_everything_at_the_next_start_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("silent");
        QTest::newRow("server error") << 500 << false;
        QTest::newRow("no answer") << 200 << true;
    }
    void halted_at_a_refusal_sends_everything_at_the_next_start() {
        QFETCH(int, status);
        QFETCH(bool, silent);
        const QString path = outbox_path("halted.json");
        // This test calls load() later, so a file left by the row before would add foreign lines
        // to the expected ones.
        QFile::remove(path);
        https_test_server::response refuse;
        refuse.status = status;
        refuse.delay_ms = silent ? 60000 : 0;
        refuse.body = R"({"data":{}})";
        canned_->set_response("POST", "/api/add_calib_log", refuse);
        {
            auto box = outbox_for(canned_client_.get(), path);
            box->set_halt_on_refusal(true);
            // The spy exists before the first post, so the refusal cannot be missed and the count
            // below covers the whole life of the box.
            QSignalSpy refused(box.get(), &calib_log_outbox::signal_refused);
            box->post(8, "a");
            box->post(8, "b");
            QVERIFY(refused.wait(10000));
            QVERIFY(box->is_halted());
            box->post(8, "c");
            // Longer than the retry pauses: nothing is tried again.
            QTest::qWait(600);
            QCOMPARE(refused.size(), 1);
            // One request in all: "a" was not retried, and neither "b" nor the later "c" went out
            // after the halt.
            QCOMPARE(posted(*canned_), QStringList{"a"});
            QCOMPARE(box->pending(), 3);
            box->wait_for_file();
            QCOMPARE(file_lines(path), (QStringList{"8 a", "8 b", "8 c"}));
        }
        canned_->release();
        accept_lines();
        auto next = outbox_for(canned_client_.get(), path);
        next->set_halt_on_refusal(true);
        // Nothing is posted after load(), so loading alone must start the sending. The halt
        // belonged to the old box and is not carried over by the file.
        QVERIFY(next->load());
        QTRY_COMPARE_WITH_TIMEOUT(next->pending(), 0, 10000);
        // The server's record was not cleared in between: the first "a" is the refused attempt,
        // the second comes from the new outbox.
        QCOMPARE(posted(*canned_), (QStringList{"a", "a", "b", "c"}));
        next->wait_for_file();
        QVERIFY(!QFile::exists(path));
    }

    // Lines the outbox reported kept are in its file after a kill (SIGKILL) of the station, in order, and
    // the next start sends them.
    void kept_lines_survive_a_kill() {
        QTemporaryDir here;
        const QString path = here.filePath(QStringLiteral("box.json"));
        child_process child;
        // The child gets the outbox path and three texts, which appear in the file under modem 7.
        child.start(QStringLiteral(TARVEL_OUTBOX_CHILD), {path, "первая", "вторая", "третья"});
        QVERIFY(child.waitForStarted(10000));
        QByteArray said;
        // Waits up to 100 times 200 ms, about 20 s, and stops early if the child ends. Output is
        // gathered in said because the word may arrive in pieces.
        for (int i = 0; i < 100 && !said.contains("kept") && child.state() == QProcess::Running; ++i) {
            child.waitForReadyRead(200);
            said += child.readAllStandardOutput();
        }
        QVERIFY2(said.contains("kept"), child.readAllStandardError().constData());
        child.kill();
        QVERIFY(child.waitForFinished(10000));
        // CrashExit shows that the signal ended the child, so the lines were not written during an
        // orderly exit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(file_lines(path), (QStringList{"7 первая", "7 вторая", "7 третья"}));
        accept_lines();
        auto box = outbox_for(canned_client_.get(), path);
        QVERIFY(box->load());
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);
        QCOMPARE(posted(*canned_), (QStringList{"первая", "вторая", "третья"}));
    }

    void unreadable_file_is_set_aside_data() {
        // Each row breaks one rule of the file: it is an object with an array "lines", whose
        // entries are objects with a whole 32-bit modem_id and a string log. 4294967296 is 2^32,
        // one too many. One bad line is enough to have the whole file set aside.
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"lines\": [");
        QTest::newRow("not an object") << QByteArray("[]");
        QTest::newRow("no lines array") << QByteArray(R"({"lines": {}})");
        QTest::newRow("line without modem") << QByteArray(R"({"lines": [{"log": "x"}]})");
        QTest::newRow("modem above 32 bits")
            << QByteArray(R"({"lines": [{"modem_id": 4294967296, "log": "x"}]})");
        QTest::newRow("modem not whole") << QByteArray(R"({"lines": [{"modem_id": 1.5, "log": "x"}]})");
        QTest::newRow("text not a string") << QByteArray(R"({"lines": [{"modem_id": 1, "log": 5}]})");
        QTest::newRow("line not an object") << QByteArray(R"({"lines": [7]})");
    }
    void unreadable_file_is_set_aside() {
        QFETCH(QByteArray, content);
        // A directory for each row, so the search for set-aside files below finds only this row's.
        QTemporaryDir here;
        const QString path = here.filePath(QStringLiteral("box.json"));
        QVERIFY(write_file(path, content));
        accept_lines();
        auto box = outbox_for(canned_client_.get(), path);
        QVERIFY(!box->load());
        QCOMPARE(box->pending(), 0);
        // Set aside whole, under a name of its own.
        const QStringList aside = QDir(here.path()).entryList({"box.json.unreadable-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(here.filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Compared byte for byte, so nothing of the unreadable content is lost or rewritten.
        QCOMPARE(kept.readAll(), content);
        // The outbox works on with a file of its own.
        box->post(8, "дальше");
        box->wait_for_file();
        QCOMPARE(file_lines(path), QStringList{"8 дальше"});
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);
        QCOMPARE(posted(*canned_), QStringList{"дальше"});
    }

    void kept_lines_load_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("sent");
        // The modem lies above 2^31 but fits 32 bits. The extra member "time", modem 0 and an
        // empty text do not make a line unreadable.
        QTest::newRow("two lines") << QByteArray(
                                          R"({"lines": [{"modem_id": 3000000000, "log": "x", "time": 1},
                                                                {"modem_id": 0, "log": ""}]})")
                                   << QStringList{"x", ""};
        QTest::newRow("no lines") << QByteArray(R"({"lines": []})") << QStringList{};
    }
    void kept_lines_load() {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, sent);
        QTemporaryDir here;
        const QString path = here.filePath(QStringLiteral("box.json"));
        QVERIFY(write_file(path, content));
        accept_lines();
        auto box = outbox_for(canned_client_.get(), path);
        // An empty array is a valid file too: load() succeeds and there is nothing to send.
        QVERIFY(box->load());
        QTRY_COMPARE_WITH_TIMEOUT(box->pending(), 0, 10000);
        QCOMPARE(posted(*canned_), sent);
        // The row without lines sends no request, and first() must not be called on an empty list.
        if (!sent.isEmpty()) {
            // Read as a double because 3000000000 does not fit an int; a double holds it exactly.
            QCOMPARE(QJsonDocument::fromJson(canned_->requests().first().body)
                         .object()
                         .value("modem_id")
                         .toDouble(),
                     3000000000.0);
        }
    }
};

QTEST_GUILESS_MAIN(tst_calib_log_outbox)

#include "tst_calib_log_outbox.moc"
