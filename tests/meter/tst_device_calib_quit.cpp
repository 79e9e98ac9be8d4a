#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "meter/device_calib.h"

// Waits while the application quits. Quitting cannot be undone inside one process, so the cases run
// in this order, each later one in a state that the earlier ones leave.
class tst_device_calib_quit : public QObject {
    Q_OBJECT

private:
    int sends = 0;

    void count_sends(device_calib& dev) {
        sends = 0;
        connect(&dev, &device_calib::signal_vudodiv5_to_device, &dev, [this](QByteArray) { ++sends; });
    }

private slots:
    void quit_during_a_wait_ends_it() {
        device_calib dev;
        count_sends(dev);
        QTimer::singleShot(200, QCoreApplication::instance(), &QCoreApplication::quit);
        QElapsedTimer t;
        t.start();
        QVERIFY(dev.tx_rx_hex("EF0F04", 5000).isEmpty());
        QVERIFY2(t.elapsed() < 4000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(dev.exchange_failed);
        QCOMPARE(sends, 1);
    }

    void wait_after_quit_returns_at_once() {
        device_calib dev;
        count_sends(dev);
        QCoreApplication::quit();
        QElapsedTimer t;
        t.start();
        QVERIFY(dev.tx_rx_hex("EF06", 5000).isEmpty());
        QVERIFY(dev.tx_rx_hex___("EF06", 5000).isEmpty());
        QVERIFY2(t.elapsed() < 4000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(dev.exchange_failed);
        // The commands still go out; only the waits are skipped.
        QCOMPARE(sends, 2);
        // The flag stays set.
        dev.clear();
        QVERIFY(dev.exchange_failed);
    }

    void wait_after_the_main_loop_ended_returns_at_once() {
        // Run and end a main loop while a meter object exists: aboutToQuit comes after the loop.
        device_calib dev;
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
        count_sends(dev);
        QElapsedTimer t;
        t.start();
        QVERIFY(dev.tx_rx_hex("EF06", 5000).isEmpty());
        QVERIFY2(t.elapsed() < 4000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(dev.exchange_failed);
    }
};

QTEST_GUILESS_MAIN(tst_device_calib_quit)
#include "tst_device_calib_quit.moc"
