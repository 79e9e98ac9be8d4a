/*
 * Couples a waiting step with the operator's answer: answer() asks the station and sleeps until
 * slot_answer() delivers a number.
 */
#include "shared/serial_number_request.h"

#include "async/wait_for_event.h"

serial_number_request::serial_number_request(QObject* parent) : QObject(parent) {}

void serial_number_request::open() {
    opened = true;
    emit signal_open();
}

void serial_number_request::release() {
    asked = false;
    if (opened) {
        opened = false;
        emit signal_release();
    }
}

void serial_number_request::slot_answer(int number) {
    if (!asked) {
        return;
    }
    asked = false;
    opened = false;
    given = number;
    emit signal_answered(number);
}

step_task<int> serial_number_request::answer(run_scope* scope) {
    // Both are set before the asker runs, because it may call slot_answer() at once. The number is
    // then already in given and the wait, which would miss the signal, is skipped.
    given.reset();
    asked = true;
    if (asker) {
        asker();
    } else {
        slot_answer(0);
    }
    if (!given) {
        co_await wait_for_event(scope, -1, [this](QObject* context, const wait_for_event::wake_fn& wake) {
            connect(this, &serial_number_request::signal_answered, context, wake);
        });
    }
    co_return given.value_or(-1);
}
