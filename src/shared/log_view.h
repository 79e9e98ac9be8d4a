#pragma once

#include <QTextBrowser>

class QToolButton;

// The run log of both panels: it keeps the newest line in sight through any number of runs, also when the
// panel's width changes and lines wrap anew, until the operator scrolls up; then it keeps the operator's
// place and offers a button back to the newest line.
class log_view : public QTextBrowser {
    Q_OBJECT

public:
    explicit log_view(QWidget* parent = nullptr);

    // Whether the view keeps to the newest line.
    bool follows() const { return following; }

public slots:
    // One line (may hold mark-up) at the end.
    void slot_add(const QString& line);
    // Back to the newest line, and keeping to it.
    void slot_follow();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void to_end();
    void place_button();
    void slot_range(int min, int max);
    void slot_value(int value);

    QToolButton* back = nullptr;
    bool following = true;
    // Set while the view moves itself, so that its own moves are not taken for the operator's.
    bool moving = false;
};
