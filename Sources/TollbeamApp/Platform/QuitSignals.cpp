/*
 * Carries a quit signal out of the handler and into the event loop through one pipe, which
 * install() must create before watch() can do anything.
 */
#include "Platform/QuitSignals.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Tollbeam::QuitSignals {

namespace {
int pipeFds[2] = {-1, -1};

void onSignal(int signo) {
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = static_cast<char>(signo);
    // A full pipe already holds a pending quit; nothing more to say.
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}
}  // namespace

bool install() {
    // A repeated call keeps the existing pipe. O_NONBLOCK stops the handler from hanging on a full
    // pipe and lets the read loop in watch() end.
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return false;
    }
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    return true;
}

void watch(QObject* context, std::function<void()> callback) {
    if (pipeFds[0] < 0) return;
    auto* notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [callback = std::move(callback)] {
        // Drained first, so SIGTERM and SIGINT caught together leave two bytes but cause one
        // callback.
        char buffer[64];
        while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
        }
        callback();
    });
}

}  // namespace Tollbeam::QuitSignals

namespace Tollbeam {

void quitApplication() { QCoreApplication::exit(0); }

}  // namespace Tollbeam
