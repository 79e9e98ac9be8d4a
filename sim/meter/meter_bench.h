#pragma once

#include <QObject>
#include <QStringList>
#include <memory>
#include <vector>

#include "sim/bench_link.h"
#include "sim/meter/bench_config.h"
#include "sim/meter/virtual_meter.h"

class meter_port;

// A bench of virtual meters on one true load, one pty per meter. It answers the stations on the
// ptys and the production-server stand-in through bench_link, all on the thread that owns it.
class meter_bench : public QObject, public bench_link {
    Q_OBJECT

public:
    explicit meter_bench(QObject* parent = nullptr);
    ~meter_bench() override;

    // Builds the meters and opens their ptys (and links). False with a reason; the bench is then
    // left empty.
    bool start(const bench_config& config, QString* error);
    // Closes the ptys and removes the links; also done by the destructor.
    void stop();

    int count() const { return int(meters_.size()); }
    virtual_meter* meter(int index) const;
    // By name, or by modem number in decimal; null when none.
    virtual_meter* find(const QString& name_or_modem) const;
    virtual_meter* find_modem(quint32 modem) const;
    QString pty_path(int index) const;
    QString link_path(int index) const;

    // One line per meter, "meter <name> <modem> <pty> <link or ->", in bench-file order.
    QStringList meter_lines() const;

    // The true load; changes take effect from the next reading.
    bench_load& load() { return load_; }

    bool deliver_downlink(quint32 modem, const QByteArray& payload, quint32 station_id) override;
    QVariantList base_station_data(quint32 modem) override;

    static qint64 now_ms();

signals:
    // Every command a meter received on its pty, with the reply (empty when it stayed silent).
    void signal_exchange(QString meter, QByteArray command, QByteArray reply);
    // A frame a meter sends unasked (its dialect's), queued after its reply to `command`.
    void signal_unasked(QString meter, QByteArray frame);

private:
    void on_command(int index, const QByteArray& message);
    void update_circuit();

    bench_load load_;
    bool series_current_ = false;
    std::vector<std::unique_ptr<virtual_meter>> meters_;
    std::vector<meter_port*> ports_;  // children of the bench
};
