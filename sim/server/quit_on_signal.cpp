/*
 * Carries a signal from the handler to the Qt event loop through a socket pair: the handler writes
 * to one end, a notifier watches the other, and its slot reads the byte and quits the application.
 * The descriptors are file-wide because a signal handler receives no object.
 */
#include "server/quit_on_signal.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>

#include "logging/trace.h"

namespace {

int pair_fds[2] = {-1, -1};

}  // namespace

void quit_on_signal::handler(int) {
    const char byte = 1;
    // Only async-signal-safe work here.
    [[maybe_unused]] const ssize_t n = ::write(pair_fds[0], &byte, 1);
}

quit_on_signal::quit_on_signal(QObject* parent) : QObject(parent) {
    // A descriptor already set belongs to another instance; this one then stays inactive and its
    // destructor touches nothing.
    if (pair_fds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_fds) != 0) {
        TRACE_EXC << "standin: no signal handling";
        return;
    }
    notifier_ = new QSocketNotifier(pair_fds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &quit_on_signal::slot_signal_arrived);
    struct sigaction sa {};
    sa.sa_handler = &quit_on_signal::handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
}

quit_on_signal::~quit_on_signal() {
    if (!notifier_) {
        return;
    }
    // Handlers go back first, so ours is uninstalled before its descriptors close.
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    delete notifier_;
    notifier_ = nullptr;
    ::close(pair_fds[0]);
    ::close(pair_fds[1]);
    pair_fds[0] = pair_fds[1] = -1;
}

void quit_on_signal::slot_signal_arrived() {
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(pair_fds[1], &byte, 1);
    TRACE_EXC << "standin: signal received, stopping";
    QCoreApplication::quit();
}
