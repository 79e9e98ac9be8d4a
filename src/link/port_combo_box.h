#pragma once

#include <QComboBox>
#include <QString>

// A port box that shows the whole port path: the chosen item elided in the middle when it does not fit
// (both ends of a path tell ports apart), the list as wide as its longest item, and the full item text
// as tooltip of the box and of each item.
class port_combo_box : public QComboBox {
    Q_OBJECT

public:
    explicit port_combo_box(QWidget* parent = nullptr);

    // The text the closed box shows at its present width.
    QString shown_text() const;

    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void slot_items_changed();
    int text_width() const;
};
