/*
 * Appends log lines and decides from the scroll bar whether to stay at the end. While following is
 * set, a new line, a changed range or a resize leads to to_end(). A move of the bar that the view
 * did not make itself goes through slot_value, which sets following anew and shows or hides the
 * button.
 */
#include "shared/log_view.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QToolButton>

log_view::log_view(QWidget* parent) : QTextBrowser(parent), back(new QToolButton(this)) {
    setObjectName(QStringLiteral("textBrowser_log"));
    // Over the text, not beside it: showing it moves nothing in the panel.
    back->setObjectName(QStringLiteral("button_newest_line"));
    back->setText(QStringLiteral("↓ К последней строке"));
    back->setToolButtonStyle(Qt::ToolButtonTextOnly);
    back->setCursor(Qt::ArrowCursor);
    back->hide();
    connect(back, &QToolButton::clicked, this, &log_view::slot_follow);
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, &log_view::slot_range);
    connect(bar, &QScrollBar::valueChanged, this, &log_view::slot_value);
}

void log_view::slot_add(const QString& line) {
    append(line);
    if (following) {
        to_end();
    }
}

void log_view::slot_follow() {
    following = true;
    back->hide();
    to_end();
}

void log_view::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    place_button();
    if (following) {
        to_end();
    }
}

void log_view::to_end() {
    // setValue calls slot_value before it returns; the flag makes that call do nothing, so
    // following stays as it was.
    moving = true;
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
    moving = false;
}

void log_view::place_button() {
    const QSize size = back->sizeHint();
    const QRect area = viewport()->geometry();
    back->setGeometry(area.right() - size.width() - 8, area.bottom() - size.height() - 8, size.width(),
                      size.height());
}

void log_view::slot_range(int, int) {
    // New lines or a new wrap: the range grows under an unchanged value.
    if (following) {
        to_end();
    }
}

void log_view::slot_value(int value) {
    if (moving) {
        return;
    }
    // With a maximum of 200, a value of 150 stops following and 200 resumes it. When all the text
    // fits, the maximum is 0 and the view follows.
    following = value >= verticalScrollBar()->maximum();
    if (following) {
        back->hide();
    } else {
        place_button();
        back->show();
        back->raise();
    }
}
