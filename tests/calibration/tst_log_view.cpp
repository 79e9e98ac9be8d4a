#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

#include "shared/log_view.h"

namespace {

// Whether the last line is inside the visible part of the view.
bool newest_line_in_sight(log_view& view) {
    QTextCursor end(view.document());
    end.movePosition(QTextCursor::End);
    const QRect line = view.cursorRect(end);
    return view.viewport()->rect().contains(line);
}

QToolButton* back_button(log_view& view) {
    return view.findChild<QToolButton*>(QStringLiteral("button_newest_line"));
}

// One run's worth of lines, long enough to wrap in a narrow view.
void run_lines(log_view& view, int run, int lines) {
    for (int i = 0; i < lines; ++i) {
        view.slot_add(
            QStringLiteral("<b>1234567</b> 12:00:%1 Прогон %2, строка %3: измерение в пределах допуска, "
                           "переход к следующему шагу")
                .arg(i % 60, 2, 10, QLatin1Char('0'))
                .arg(run)
                .arg(i));
        QCoreApplication::processEvents();
    }
}

// The panel as the main window lays it out: the log beside a strip whose text may grow.
struct panel {
    QWidget window;
    log_view* view = new log_view;
    QLabel* strip = new QLabel;

    panel() {
        auto* layout = new QHBoxLayout(&window);
        layout->addWidget(view, 1);
        strip->setWordWrap(true);
        layout->addWidget(strip);
        window.resize(640, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
};

}  // namespace

class tst_log_view : public QObject {
    Q_OBJECT

private slots:
    // Three runs in a row, each ending with a reason that changes the neighbour's width (and so the log's
    // wrap): the newest line stays in sight after every line.
    void follows_through_runs_data() {
        QTest::addColumn<int>("strip_width");
        QTest::newRow("strip widens") << 320;
        QTest::newRow("strip narrows") << 120;
        QTest::newRow("strip fixed") << 0;
    }
    void follows_through_runs() {
        QFETCH(int, strip_width);
        panel p;
        for (int run = 1; run <= 3; ++run) {
            p.strip->setMinimumWidth(200);
            p.strip->setText(QString());
            run_lines(*p.view, run, 40);
            QVERIFY2(newest_line_in_sight(*p.view), qPrintable(QStringLiteral("run %1").arg(run)));
            if (strip_width > 0) {
                p.strip->setMinimumWidth(strip_width);
            }
            p.strip->setText(QStringLiteral("Брак\nНе отключилось реле"));
            p.view->slot_add(QStringLiteral("<font color='red'>Ошибка отключения реле</font>"));
            QCoreApplication::processEvents();
            QTest::qWait(20);
            QVERIFY2(newest_line_in_sight(*p.view), qPrintable(QStringLiteral("reason of run %1").arg(run)));
            QVERIFY(p.view->follows());
            QVERIFY(!back_button(*p.view)->isVisible());
        }
    }

    // Scrolled up by the operator, the view keeps the place through new lines and a new width, offers the
    // way back, and follows again once taken.
    void keeps_operators_place() {
        panel p;
        run_lines(*p.view, 1, 60);
        QScrollBar* bar = p.view->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        const int place = bar->maximum() / 3;
        bar->setValue(place);
        QVERIFY(!p.view->follows());
        QVERIFY(back_button(*p.view)->isVisible());
        run_lines(*p.view, 2, 20);
        QCOMPARE(bar->value(), place);
        QVERIFY(!newest_line_in_sight(*p.view));

        QTest::mouseClick(back_button(*p.view), Qt::LeftButton);
        QVERIFY(p.view->follows());
        QVERIFY(newest_line_in_sight(*p.view));
        QVERIFY(!back_button(*p.view)->isVisible());
        run_lines(*p.view, 3, 20);
        QVERIFY(newest_line_in_sight(*p.view));

        // Scrolling back down to the end by hand is the same as the button.
        bar->setValue(0);
        QVERIFY(!p.view->follows());
        bar->setValue(bar->maximum());
        QVERIFY(p.view->follows());
        QVERIFY(!back_button(*p.view)->isVisible());
    }
};

QTEST_MAIN(tst_log_view)
#include "tst_log_view.moc"
