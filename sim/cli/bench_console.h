#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class meter_bench;

// Commands on standard input that act on a running bench, one per line (for demos and manual
// tests): "event METER CODE", "fault METER NAME on|off", "telesignal METER WORD VALUE",
// "load voltage|current|phi|frequency VALUE", "help". METER is a name or a modem number.
class bench_console : public QObject {
    Q_OBJECT

public:
    bench_console(meter_bench* bench, QObject* parent = nullptr);

    // Starts reading standard input; stops by itself at its end.
    void start();

    // Runs one command line and returns the answer line ("ok ..." or "error: ...").
    QString run(const QString& line);

private slots:
    void slot_readable();

private:
    meter_bench* bench_;
    QSocketNotifier* notifier_ = nullptr;
    QByteArray pending_;
};
