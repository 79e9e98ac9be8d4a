#include <QFile>
#include <QJsonArray>
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "otc_station.h"

using namespace station_test;

namespace {

// "<text>" of every line the outbox file keeps, in order.
QStringList kept(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList out;
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).object().value("lines").toArray()) {
        out << v.toObject().value(QStringLiteral("log")).toString();
    }
    return out;
}

}  // namespace

// The server stops taking log lines in the middle of an inspection: the run stops there and says why in
// the view, the station ends through the quit path, and the line the server did not take waits in the
// outbox file with every line after it, for the next start. The quit ends the event loop, so this has a
// binary of its own.
class tst_otc_server_lost : public QObject {
    Q_OBJECT

private slots:
    void refused_line_ends_the_run() {
        otc_station st;
        QVERIFY(st.start(meter_json("0x13")));
        st.typed_serial = st.modem();
        // The server is up but takes no line from the connection on.
        st.server->set_refused(QStringLiteral("/api/add_calib_log"), true);
        QTimer::singleShot(0, st.panel, [&st] { st.press(); });
        QVERIFY2(run_event_loop(30000), "the quit path did not end the event loop");
        QCOMPARE(st.watcher.boxes.size(), 1);
        QCOMPARE(st.watcher.boxes[0].text, QStringLiteral("Ошибка обмена с сервером"));
        const QStringList lines = st.view_lines();
        QVERIFY2(lines.last() == QStringLiteral("Ошибка обмена с сервером"), qPrintable(lines.join('\n')));
        QCOMPARE(lines.count(QStringLiteral("Ошибка обмена с сервером")), 1);
        QVERIFY(!lines.contains(QStringLiteral("ОТК пройдено")));
        QVERIFY(st.actions().isEmpty());
        // Nothing lost: every line shown for the server waits in the file, in order, from the first.
        QVERIFY(st.server_lines_now().isEmpty());
        const QStringList waiting = kept(kept_log_lines::path());
        QVERIFY2(!waiting.isEmpty() && waiting.first().startsWith(QStringLiteral("Счетчик найден")),
                 qPrintable(waiting.join('\n')));
        int at = 0;
        for (const QString& l : waiting) {
            at = lines.indexOf(l, at);
            QVERIFY2(at >= 0, qPrintable(l));
        }
        // The reason is for the view only: the server was not taking lines.
        QVERIFY(!waiting.contains(QStringLiteral("Ошибка обмена с сервером")));
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_otc_server_lost t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_otc_server_lost.moc"
