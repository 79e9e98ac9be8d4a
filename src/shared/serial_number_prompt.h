#pragma once

#include <QInputDialog>

// The operator's serial-number dialog of both stations: shown without waiting while the run goes on,
// answered when the sequence asks for the number (at once when the operator has closed it already).
class serial_number_prompt : public QInputDialog {
    Q_OBJECT

public:
    // How a dialog still open when asked is brought to the operator: made modal, or only raised.
    enum class when_asked { modal, raised };

    serial_number_prompt(when_asked how, QWidget* parent);

    // Shows it for typing; nothing waits for it.
    void show_for_typing();
    // The sequence needs the number: signal_answered now when the dialog is closed, else when it is.
    void ask();

signals:
    // The typed number, 0 when the operator cancelled.
    void signal_answered(int number);

private:
    void answer();

    when_asked bring;
    bool answered = false;
};
