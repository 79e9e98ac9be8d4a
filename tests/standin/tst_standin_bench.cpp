#include <QTemporaryDir>
#include <QTest>

#include "sim/meter/bench_file.h"
#include "sim/meter/meter_bench.h"
#include "sim/server/standin_server.h"
#include "standin_test_client.h"

// The stand-in with the real virtual meter bench behind it, both on this thread as in station_sim.
class tst_standin_bench : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<meter_bench> bench_;
    // Holds a plain pointer to the bench. Being declared after it, the server is also destroyed
    // before it.
    std::unique_ptr<standin_server> server_;
    std::unique_ptr<station_client> client_;

    // Goes straight to the meter, past the server. Hex goes in and upper-case hex comes out, so
    // answers compare directly with payload texts: "EF41" is sent as the two bytes EF and 41.
    QByteArray ask(int meter, const char* command) {
        return bench_->meter(meter)
            ->handle(QByteArray::fromHex(command), meter_bench::now_ms())
            .toHex()
            .toUpper();
    }

private slots:
    void init() {
        bench_config c;
        QString error;
        // The order matters: ask(0) reaches modem 501 and ask(1) reaches modem 502, the one that
        // loses downlinks.
        QVERIFY2(bench_file::parse(R"({"meters": [{"hardware": "0x13", "modem": 501, "software": "6.02"},
                                                  {"hardware": "0x13", "modem": 502, "faults": ["no_downlink"]}]})",
                                   &c, &error),
                 qPrintable(error));
        bench_ = std::make_unique<meter_bench>();
        QVERIFY2(bench_->start(c, &error), qPrintable(error));
        server_ = std::make_unique<standin_server>(bench_.get());
        standin_server::config cfg;
        cfg.data_dir = dir_.filePath("data");
        cfg.seed_path = STANDIN_TEST_SEED;
        QVERIFY2(server_->start(cfg, &error), qPrintable(error));
        // The address and CA path are asked for after start() has succeeded.
        client_ = std::make_unique<station_client>(server_->base_url(), server_->ca_path());
        // The session cookie stays in the client, so the tests can call the API at once.
        QCOMPARE(client_->sign_in("petrova", "otc-pass").status, 200);
    }
    void cleanup() {
        client_.reset();
        // Must go before the bench it points to.
        server_.reset();
        bench_.reset();
    }

    void downlink_changes_the_meters_answer() {
        // The answer before the downlink; without it the last check could not show that the
        // downlink made the change.
        QCOMPARE(ask(0, "EF41"), QByteArray("EF41"));
        const http_reply r = client_->post_json(
            "/api/send_dl", R"({"f_ack":"1","modem_id":501,"payload":"EF413C007900","station_id":7})");
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json().object().value("data").toObject().value("delivered").toBool(), true);
        QCOMPARE(ask(0, "EF41"), QByteArray("EF413C007900"));
    }

    void a_meter_whose_radio_loses_the_downlink_stays_unchanged() {
        const http_reply r = client_->post_json(
            "/api/send_dl", R"({"f_ack":"1","modem_id":502,"payload":"EF413C007900","station_id":7})");
        // The request succeeds although the meter gets nothing, so only asking the meter shows the
        // loss.
        QCOMPARE(r.status, 200);
        QCOMPARE(ask(1, "EF41"), QByteArray("EF41"));
    }

    void base_station_data_of_a_virtual_meter_comes_from_the_bench() {
        // This downlink goes through station 7, and the same number is expected back below as
        // bs_id.
        QCOMPARE(client_
                     ->post_json("/api/send_dl",
                                 R"({"f_ack":"1","modem_id":501,"payload":"EF4901","station_id":7})")
                     .status,
                 200);
        const http_reply r = client_->post_json("/api/device", R"({"modem_ids":[501]})");
        QCOMPARE(r.status, 200);
        const QJsonObject entry = r.json().object().value("data").toArray().at(0).toObject();
        QCOMPARE(entry.value("modem_id").toInt(), 501);
        const QJsonArray bs = entry.value("bs_data").toArray();
        QVERIFY(!bs.isEmpty());
        QCOMPARE(bs.at(0).toObject().value("bs_id").toInt(), 7);
        // last_hb_ts is in seconds. The age must not be negative, which would be a time in the
        // future, and must be under an hour.
        const qint64 age =
            QDateTime::currentSecsSinceEpoch() - qint64(bs.at(0).toObject().value("last_hb_ts").toDouble());
        QVERIFY(age >= 0 && age < 3600);
    }

    void a_modem_nobody_knows_is_refused() {
        QCOMPARE(
            client_->post_json("/api/send_dl", R"({"f_ack":"1","modem_id":999,"payload":"EF41"})").status,
            404);
    }
};

QTEST_GUILESS_MAIN(tst_standin_bench)
#include "tst_standin_bench.moc"
