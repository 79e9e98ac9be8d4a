#include "shared/serial_number_prompt.h"

#include <QSpinBox>

#include "logging/trace.h"

serial_number_prompt::serial_number_prompt(when_asked how, QWidget* parent)
    : QInputDialog(parent), bring(how) {
    setInputMode(QInputDialog::IntInput);
    setIntMaximum(2147483647);
    setWindowTitle(QStringLiteral("Серийный номер"));
    setLabelText(QStringLiteral("Серийный номер счётчика (с наклейки):"));
    // An empty field until the operator types: a 0 shown there would look like a number read.
    if (auto* field = findChild<QSpinBox*>()) {
        field->setSpecialValueText(QStringLiteral(" "));
    }
}

void serial_number_prompt::show_for_typing() {
    show();
}

void serial_number_prompt::ask() {
    if (isHidden()) {
        // The operator has closed it already.
        answer();
        return;
    }
    connect(this, &QDialog::finished, this, &serial_number_prompt::answer, Qt::UniqueConnection);
    if (bring == when_asked::modal) {
        // A dialog that is already shown does not become modal: hide it first.
        hide();
        open();
    } else {
        raise();
        activateWindow();
    }
}

void serial_number_prompt::answer() {
    if (answered) {
        return;
    }
    answered = true;
    const bool accepted = result() == QDialog::Accepted;
    if (accepted) {
        TRACE_EXC << "QDialog::Accepted";
    }
    emit signal_answered(accepted ? intValue() : 0);
}
