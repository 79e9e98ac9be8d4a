#include "link/port_combo_box.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStylePainter>

port_combo_box::port_combo_box(QWidget* parent) : QComboBox(parent) {
    view()->setTextElideMode(Qt::ElideMiddle);
    connect(this, &QComboBox::currentTextChanged, this, [this](const QString& text) { setToolTip(text); });
    connect(model(), &QAbstractItemModel::rowsInserted, this, &port_combo_box::slot_items_changed);
}

void port_combo_box::slot_items_changed() {
    for (int i = 0; i < count(); ++i) {
        setItemData(i, itemText(i), Qt::ToolTipRole);
    }
}

int port_combo_box::text_width() const {
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // The label is drawn one pixel in from each side of the field.
    return field.width() - 2;
}

QString port_combo_box::shown_text() const {
    QString text = currentText();
    const QFontMetrics metrics = fontMetrics();
    const int width = text_width();
    if (metrics.horizontalAdvance(text) <= width) {
        return text;
    }
    // The cut goes into the folders: the port's own name and what follows it stay whole where they fit,
    // since that is where the two ports of a station differ.
    const int slash = text.lastIndexOf(QLatin1Char('/'));
    const QString ellipsis(QChar(0x2026));
    if (slash > 0) {
        const QString tail = text.mid(slash);
        const int room = width - metrics.horizontalAdvance(ellipsis + tail);
        const QString head = metrics.elidedText(text.left(slash), Qt::ElideRight, room);
        if (room > 0 && !head.isEmpty() && head != ellipsis) {
            return head.endsWith(ellipsis) ? head + tail : head + ellipsis + tail;
        }
    }
    return metrics.elidedText(text, Qt::ElideMiddle, width);
}

void port_combo_box::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    if (!isEditable()) {
        opt.currentText = shown_text();
    }
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

void port_combo_box::showPopup() {
    // The list takes the width of its longest item, up to the screen's, so that no path is cut in it.
    int widest = 0;
    const QFontMetrics metrics = view()->fontMetrics();
    for (int i = 0; i < count(); ++i) {
        widest = qMax(widest, metrics.horizontalAdvance(itemText(i)));
    }
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const int limit = screen ? screen->availableGeometry().width() : widest;
    // Room for the item's margins and a scroll bar.
    const int margins = 4 * metrics.averageCharWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    view()->setMinimumWidth(qMin(widest + margins, limit));
    QComboBox::showPopup();
}
