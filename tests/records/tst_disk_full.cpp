#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"

// The log and the run records on a disk that fills up and gets room again: a small tmpfs of its own,
// mounted in a mount namespace of the child (unshare), so nothing else sees it. The log reopens its file
// and says how many lines it lost; the run that ended on the full disk is stored whole once there is
// room, with its outcome; the next run is stored as usual.
class tst_disk_full : public QObject {
    Q_OBJECT

private slots:
    void log_and_records_recover() {
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty()) {
            QSKIP("no unshare to mount a small tmpfs");
        }
        QTemporaryDir dir;
        child_process child;
        child.start(unshare, {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mount -t tmpfs -o size=1m tmpfs \"$1\" && exec \"$2\" \"$1\""),
                              QStringLiteral("sh"), dir.path(), QStringLiteral(TARVEL_DISK_FULL_CHILD)});
        QVERIFY(child.waitForStarted(10000));
        QVERIFY(child.waitForFinished(60000));
        const QByteArray err = child.readAllStandardError();
        if (child.exitCode() != 0 && err.contains("mount")) {
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: ") + QString::fromUtf8(err)));
        }
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        QVERIFY2(child.exitCode() == 0 && out.contains(QStringLiteral("\ndone\n")),
                 qPrintable(out.right(2000) + QString::fromUtf8(err)));

        const QStringList lines = out.split(QLatin1Char('\n'));
        const int before =
            lines.indexOf(QRegularExpression(QStringLiteral("^log .*before the disk filled.*")));
        const int notice =
            lines.indexOf(QRegularExpression(QStringLiteral("^log .* \\(Exc\\)  log: \\d+ lines lost.*")));
        const int after =
            lines.indexOf(QRegularExpression(QStringLiteral("^log .*after the disk had room again.*")));
        QVERIFY2(before >= 0 && notice > before && after > notice, qPrintable(out.left(3000)));
        // Every line written while the disk was full is in the file or in the count.
        const int lost = QRegularExpression(QStringLiteral("(\\d+) lines lost"))
                             .match(lines.at(notice))
                             .captured(1)
                             .toInt();
        const int written = lines.filter(QStringLiteral("while the disk was full")).size();
        QVERIFY2(lost > 0 && written + lost >= 200, qPrintable(lines.at(notice)));

        QVERIFY2(out.contains(QStringLiteral("\nrun 1000001 passed 4\n")), qPrintable(out.right(600)));
        QVERIFY2(out.contains(QStringLiteral("\nrun 1000002 passed 1\n")), qPrintable(out.right(600)));
        QVERIFY2(out.contains(QStringLiteral("\nwarnings 1\n")), qPrintable(out.right(600)));
        QVERIFY(!out.contains(QStringLiteral("running")));
    }
};

QTEST_GUILESS_MAIN(tst_disk_full)

#include "tst_disk_full.moc"
