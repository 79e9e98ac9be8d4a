/*
 * Feeds reply heads to http_reply_head line by line and checks the status, completeness, length,
 * fields and cookies it then reports. Most tests go through read(), which passes a whole text and
 * returns the head for queries; the limit test calls take_line itself because it needs each
 * result.
 */
#include <QTest>

#include "server/http_reply_head.h"

// The head of a reply as the station reads it from the lines the transfer hands over.
class tst_http_reply_head : public QObject {
    Q_OBJECT

private:
    // split() takes the line feeds away and each line gets its own back. Texts therefore end in a
    // bare \r: its piece becomes the closing blank line \r\n, whereas a final \n would add one
    // more line.
    static http_reply_head read(const QByteArray& text) {
        http_reply_head head;
        for (const QByteArray& line : text.split('\n')) {
            head.take_line(line + '\n');
        }
        return head;
    }

private slots:
    void status_and_length_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<qint64>("length");
        QTest::newRow("plain") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r") << 200 << true
                               << qint64(16);
        QTest::newRow("no blank line yet")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 16\r") << 200 << false << qint64(16);
        // The first blank line ends only the interim reply; the second status line replaces 100 by
        // 401, and the head is complete at the second blank line.
        QTest::newRow("interim reply first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r")
            << 401 << true << qint64(6);
        QTest::newRow("interim only")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r") << 100 << false << qint64(-1);
        QTest::newRow("no length") << QByteArray("HTTP/1.1 200 OK\r\n\r") << 200 << true << qint64(-1);
        QTest::newRow("length with a sign")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r") << 200 << true << qint64(-1);
        QTest::newRow("negative length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r") << 200 << true << qint64(-1);
        // Field names match in any case, so both lines are the same field; with two different
        // values neither is used.
        QTest::newRow("two lengths that differ")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r") << 200 << true
            << qint64(-1);
        QTest::newRow("the same length twice")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r") << 200 << true
            << qint64(5);
        // The value is about 10^20, while a qint64 ends near 9.2 * 10^18.
        QTest::newRow("length past 64 bits")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r") << 200 << true
            << qint64(-1);
        // Without a valid three-digit status the blank line does not complete the head, and the
        // status stays 0.
        QTest::newRow("status of two digits")
            << QByteArray("HTTP/1.1 20 OK\r\n\r") << 0 << false << qint64(-1);
        QTest::newRow("status not a number") << QByteArray("HTTP/1.1 OK\r\n\r") << 0 << false << qint64(-1);
        QTest::newRow("status without reason")
            << QByteArray("HTTP/1.1 204\r\n\r") << 204 << true << qint64(-1);
    }
    void status_and_length() {
        QFETCH(QByteArray, text);
        QFETCH(int, status);
        QFETCH(bool, complete);
        QFETCH(qint64, length);
        const http_reply_head head = read(text);
        QCOMPARE(head.status(), status);
        QCOMPARE(head.complete(), complete);
        QCOMPARE(head.content_length(), length);
    }

    // Repeated fields become one, cookies by line; a new status line forgets the interim fields.
    void fields_and_cookies() {
        // The line without a colon and the one without a name are dropped. A repeated field keeps
        // the spelling it had first, and the blanks around "two" are trimmed before joining.
        const http_reply_head head = read(
            "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
            "HTTP/1.1 200 Fine Here\r\nSet-Cookie: KELMAR_JWT=abc; Path=/; Secure\r\nX-Folded: one\r\n"
            "set-cookie: other=2\r\nx-folded:  two \r\nbroken line\r\n: no name\r\n\r");
        QCOMPARE(head.reason(), QByteArray("Fine Here"));
        const http_reply_head::fields expected{{"Set-Cookie", "KELMAR_JWT=abc; Path=/; Secure\nother=2"},
                                               {"X-Folded", "one, two"}};
        QCOMPARE(head.joined(), expected);
        const QList<QNetworkCookie> cookies = head.cookies();
        QCOMPARE(cookies.size(), 2);
        QCOMPARE(cookies[0].name(), QByteArray("KELMAR_JWT"));
        QCOMPARE(cookies[0].value(), QByteArray("abc"));
        QVERIFY(cookies[0].isSecure());
        QCOMPARE(cookies[1].name(), QByteArray("other"));
    }

    // A head past the limit is refused whole, also when it comes in many short lines.
    void head_past_the_limit() {
        http_reply_head head;
        QVERIFY(head.take_line("HTTP/1.1 200 OK\r\n"));
        const QByteArray field = "X-Pad: " + QByteArray(1000, 'a') + "\r\n";
        bool taken = true;
        int lines = 0;
        // The bound of 1000 lines ends the loop even if no line is ever refused.
        while (taken && lines < 1000) {
            taken = head.take_line(field);
            ++lines;
        }
        QVERIFY(!taken);
        // The status line takes 17 bytes and each field 7 + 1000 + 2 = 1009. With a limit of 2035,
        // two fields would fit exactly and the third be refused: 2018 / 1009 + 1 = 3. The added
        // one is the refused line.
        QCOMPARE(lines, (http_reply_head::max_bytes - 17) / field.size() + 1);
        // A refusal is final: even a two-byte blank line is not taken afterwards, so a head that
        // lost a field cannot become complete.
        QVERIFY(!head.take_line("\r\n"));
        QVERIFY(!head.complete());
    }
};

QTEST_GUILESS_MAIN(tst_http_reply_head)
#include "tst_http_reply_head.moc"
