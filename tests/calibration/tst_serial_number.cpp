/*
 * Tests the dialog and the request apart, never joined: the dialog is closed from code and watched
 * through signal_answered, while lambdas stand in for a dialog on the request's side. Both parts
 * are held to the same rule, that one question gets at most one answer. What varies is the order
 * of asking, answering and closing, since the operator may type before the sequence asks, or the
 * sequence may give up before the operator answers.
 */
#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "../meter/task_driver.h"
#include "async/run_scope.h"
#include "async/virtual_clock.h"
#include "shared/serial_number_prompt.h"
#include "shared/serial_number_request.h"

// QTest holds table cells by meta-type, and this declaration lets the enum serve as a column type.
Q_DECLARE_METATYPE(serial_number_prompt::when_asked)

// The serial-number dialog both stations show and the request their sequences make of it.
class tst_serial_number : public QObject {
    Q_OBJECT

private slots:
    void prompt_data() {
        QTest::addColumn<serial_number_prompt::when_asked>("how");
        QTest::addColumn<bool>("closed_before_ask");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("answer");
        using w = serial_number_prompt::when_asked;
        QTest::newRow("closed, typed, then asked") << w::modal << true << true << 123456;
        QTest::newRow("cancelled, then asked") << w::raised << true << false << 0;
        QTest::newRow("open when asked, made modal, typed") << w::modal << false << true << 123456;
        QTest::newRow("open when asked, raised, cancelled") << w::raised << false << false << 0;
    }
    void prompt() {
        QFETCH(serial_number_prompt::when_asked, how);
        QFETCH(bool, closed_before_ask);
        QFETCH(bool, accepted);
        QFETCH(int, answer);
        QWidget panel;
        auto* dialog = new serial_number_prompt(how, &panel);
        QSignalSpy answered(dialog, &serial_number_prompt::signal_answered);
        dialog->show_for_typing();
        QVERIFY(dialog->isVisible());
        // The prompt starts non-modal even in the rows made with when_asked::modal; only ask() may
        // change that.
        QVERIFY(!dialog->isModal());
        // Typed in the cancelled rows too, so their expected 0 shows that reject() discards the
        // number.
        dialog->setIntValue(123456);
        const auto close = [&] { accepted ? dialog->accept() : dialog->reject(); };
        if (closed_before_ask) {
            close();
            QCOMPARE(answered.count(), 0);  // nobody asked yet
            dialog->ask();
        } else {
            dialog->ask();
            QVERIFY(dialog->isVisible());
            QCOMPARE(dialog->isModal(), how == serial_number_prompt::when_asked::modal);
            QCOMPARE(answered.count(), 0);
            close();
        }
        // No event loop runs before this check, so the answer has to be emitted inside ask() or
        // inside the close itself.
        QCOMPARE(answered.count(), 1);
        QCOMPARE(answered.at(0).at(0).toInt(), answer);
        // Asked again (a second close), it answers no more.
        dialog->ask();
        QCOMPARE(answered.count(), 1);
    }

    void request_data() {
        QTest::addColumn<QString>("station");
        QTest::addColumn<bool>("done");
        QTest::addColumn<int>("number");
        QTest::newRow("no station: 0 at once") << "none" << true << 0;
        QTest::newRow("answered while asked") << "at once" << true << 42;
        QTest::newRow("answered later") << "later" << true << 42;
        QTest::newRow("an answer before the question is dropped") << "early" << false << 0;
        QTest::newRow("an answer after a release is dropped") << "released" << false << 0;
    }
    void request() {
        QFETCH(QString, station);
        QFETCH(bool, done);
        QFETCH(int, number);
        virtual_clock clock;
        clock.set_manual(true);
        run_scope scope(&clock);
        serial_number_request req;
        int asked = 0;
        if (station == QLatin1String("at once")) {
            // Answers from within the asker, before the call that asked has returned.
            req.set_asker([&] {
                ++asked;
                req.slot_answer(42);
            });
        } else if (station != QLatin1String("none")) {
            req.set_asker([&] { ++asked; });
        }
        if (station == QLatin1String("early")) {
            req.slot_answer(42);
        }
        req.open();
        QVERIFY(req.is_open());
        task_driver<int> t(req.answer(&scope));
        if (station == QLatin1String("later")) {
            req.slot_answer(42);
        }
        // The release does not finish the waiting task either: the row expects it still pending,
        // with 42 arriving too late.
        if (station == QLatin1String("released")) {
            req.release();
            QVERIFY(!req.is_open());
            req.slot_answer(42);
        }
        settle_events();
        QCOMPARE(t.is_done(), done);
        // The early row counts one question as well: a dropped answer does not spare the operator
        // from being asked.
        QCOMPARE(asked, station == QLatin1String("none") ? 0 : 1);
        if (done) {
            QCOMPARE(t.result(), number);
            // Nobody called release() in these rows, so getting the number is what closes the
            // request.
            QVERIFY(!req.is_open());
        }
    }

    void typed_number_only_while_open() {
        serial_number_request req;
        req.set_reader([] { return 777; });
        // The reader would give 777 already; a closed request reports 0 instead.
        QCOMPARE(req.typed(), 0);
        QSignalSpy opened(&req, &serial_number_request::signal_open);
        QSignalSpy released(&req, &serial_number_request::signal_release);
        req.open();
        QCOMPARE(req.typed(), 777);
        req.release();
        // The second release finds nothing open and must not emit signal_release again.
        req.release();
        QCOMPARE(req.typed(), 0);
        QCOMPARE(opened.count(), 1);
        QCOMPARE(released.count(), 1);
    }
};

QTEST_MAIN(tst_serial_number)
#include "tst_serial_number.moc"
