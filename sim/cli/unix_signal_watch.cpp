/*
 * Carries a signal from its handler to the event loop: the handler writes the signal number as one
 * byte into a pipe, and a notifier on the other end reads it and emits signal_caught(). The pipe
 * is static because a handler gets no object.
 */
#include "sim/cli/unix_signal_watch.h"

#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>

int unix_signal_watch::pipe_[2] = {-1, -1};

namespace {

const int kSignals[] = {SIGTERM, SIGINT};

}  // namespace

void unix_signal_watch::handler(int signo) {
    const unsigned char b = static_cast<unsigned char>(signo);
    // Only async-signal-safe work here; a full pipe just drops a repeated signal.
    const ssize_t ignored = ::write(pipe_[1], &b, 1);
    (void)ignored;
}

unix_signal_watch::unix_signal_watch(QObject* parent) : QObject(parent) {
    // An open pipe belongs to another object; this one then stays without a notifier and ok() is
    // false.
    if (pipe_[0] >= 0 || ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &unix_signal_watch::slot_readable);
    struct sigaction sa {};
    sa.sa_handler = &unix_signal_watch::handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals) {
        ::sigaction(s, &sa, nullptr);
    }
}

unix_signal_watch::~unix_signal_watch() {
    if (!notifier_) {
        return;
    }
    // The handlers go first, so that none can write to a closed descriptor.
    for (int s : kSignals) {
        ::signal(s, SIG_DFL);
    }
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
}

void unix_signal_watch::slot_readable() {
    unsigned char b = 0;
    // Empties the pipe; as it does not block, read() fails and ends the loop once no byte is left.
    while (::read(pipe_[0], &b, 1) == 1) {
        emit signal_caught(int(b));
    }
}
