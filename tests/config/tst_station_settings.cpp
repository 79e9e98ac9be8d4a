/*
 * Exercises the reading and writing of a JSON settings file by station_settings, with a temporary
 * folder for each case. A test seeds the file with raw bytes or leaves it missing, calls write
 * with the keys to change, then looks at the values, the bytes or the access mode. The cases
 * separate a missing file, which is created, from an unparsable one, which is kept.
 */
#include <qplatformdefs.h>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "config/station_settings.h"

class tst_station_settings : public QObject {
    Q_OBJECT

private:
    static QByteArray contents(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The QFile goes out of scope on return, which flushes and closes it before the test reads the
    // path.
    static void put(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

private slots:
    void missing_file_reads_empty_and_first_write_creates_it() {
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        QVERIFY(station_settings::read(path).isEmpty());
        QVERIFY(station_settings::write(path, {{"serial_1", "ttyS0"}}));
        QCOMPARE(station_settings::read(path).value("serial_1").toString(), QString("ttyS0"));
        QT_STATBUF st{};
        QCOMPARE(QT_STAT(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QVERIFY(!station_settings::readableByOthers(path));
    }

    void unchanged_values_leave_the_file_alone() {
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        put(path, "{\"module_type\": 2, \"serial_1\": \"COM3\"}");
        const QDateTime before = QFileInfo(path).lastModified();
        const QByteArray bytes = contents(path);
        // Leaves time for a rewrite to get a later modification time; without the pause an
        // unwanted write could go unnoticed.
        QThread::msleep(20);
        // An int compares equal to the JSON number it was stored as.
        QVERIFY(station_settings::write(path, {{"module_type", 2}, {"serial_1", "COM3"}}));
        QCOMPARE(contents(path), bytes);
        QCOMPARE(QFileInfo(path).lastModified(), before);
    }

    void a_change_keeps_other_keys_and_tightens_mode() {
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        put(path, "{\"pass\": \"secret\", \"users\": [\"a\", \"b\"], \"serial_1\": \"COM3\"}");
        // Sets mode 0604, so that the write has a file readable by others to tighten.
        QFile::setPermissions(path,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        QVERIFY(station_settings::readableByOthers(path));
        // pass and users are not named here and serial_2 is new, so one call shows keeping,
        // replacing and adding.
        QVERIFY(station_settings::write(path, {{"serial_1", "COM5"}, {"serial_2", "COM6"}}));
        const QVariantMap m = station_settings::read(path);
        QCOMPARE(m.value("pass").toString(), QString("secret"));
        QCOMPARE(m.value("users").toStringList(), QStringList({"a", "b"}));
        QCOMPARE(m.value("serial_1").toString(), QString("COM5"));
        QCOMPARE(m.value("serial_2").toString(), QString("COM6"));
        QVERIFY(!station_settings::readableByOthers(path));
    }

    void unparsable_file_is_never_overwritten_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("truncated json") << QByteArray("{\"serial_1\": \"CO");
        QTest::newRow("array, not object") << QByteArray("[1, 2, 3]");
        // The length is given because the bytes start with a zero, which would end a plain C
        // string.
        QTest::newRow("binary") << QByteArray("\x00\xff\x7e", 3);
    }
    void unparsable_file_is_never_overwritten() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = dir.filePath("station.json");
        put(path, bytes);
        // An empty map is also what a missing file gives, so write must tell the two apart by
        // itself and refuse.
        QVERIFY(station_settings::read(path).isEmpty());
        QVERIFY(!station_settings::write(path, {{"serial_1", "COM5"}}));
        QCOMPARE(contents(path), bytes);
    }
};

QTEST_GUILESS_MAIN(tst_station_settings)
#include "tst_station_settings.moc"
