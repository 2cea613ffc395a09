/*
 * Supplies display connections, a client-message helper and a thread that waits for X events. The
 * first connections depend on Qt running on xcb, while the server check needs no Qt object. The
 * event thread sleeps on both the X socket and a pipe, and its destructor uses the pipe to end it.
 * The display stays the caller's to close, after the thread has been joined.
 */
#include "Platform/X11Support.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <QGuiApplication>

namespace Tollbeam::X11 {

namespace {
int ignoreErrors(Display*, XErrorEvent*) { return 0; }
}  // namespace

bool available() {
    if (!QGuiApplication::instance()) return false;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

Display* qtDisplay() {
    if (!available()) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

Display* open() {
    if (!available()) return nullptr;
    static std::once_flag once;
    // Xlib has one error handler for the whole process, and its default one exits the program on a
    // protocol error.
    std::call_once(once, [] { XSetErrorHandler(ignoreErrors); });
    return XOpenDisplay(nullptr);
}

void sendToWindowManager(Display* d, unsigned long window, unsigned long type, std::initializer_list<long> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    // Shorter lists leave zeros behind them: two items fill l[0] and l[1], and l[2] to l[4] keep
    // the zeros from ev{}.
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 5), ev.xclient.data.l);
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

bool serverAnswers(const char* name) {
    if (!name || !*name) return false;
    Display* d = XOpenDisplay(name);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

struct EventThread::Impl {
    Display* display;
    std::function<void(void*)> handle;
    int wake[2] = {-1, -1};
    std::thread thread;
};

EventThread::EventThread(Display* display, std::function<void(void*)> handle, std::string name)
    : impl_(new Impl{display, std::move(handle)}) {
    if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    impl_->thread = std::thread([impl = impl_, name] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        const int fd = ConnectionNumber(impl->display);
        for (;;) {
            // Empty Xlib's own queue before polling: events already read from the socket no longer
            // make it readable, so poll could sleep while they wait.
            while (XPending(impl->display) > 0) {
                XEvent ev;
                XNextEvent(impl->display, &ev);
                impl->handle(&ev);
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {impl->wake[0], POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) continue;
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) return;
        }
    });
}

EventThread::~EventThread() {
    if (impl_->wake[1] >= 0) {
        char c = 1;
        (void)!::write(impl_->wake[1], &c, 1);
    }
    // Join before closing the pipe and deleting impl_, since the thread uses both. For the same
    // reason `handle` must not destroy this object: a thread cannot join itself.
    if (impl_->thread.joinable()) impl_->thread.join();
    for (int fd : impl_->wake)
        if (fd >= 0) ::close(fd);
    delete impl_;
}

}  // namespace Tollbeam::X11
