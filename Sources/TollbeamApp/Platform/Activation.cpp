#include "Platform/Activation.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's event-type macro would shadow QEvent::Expose below.
#undef Expose

#include "Platform/X11Support.hpp"

namespace Tollbeam::Activation {

namespace {

// Qt's own connection, so these requests keep their order among Qt's (the
// window's map, its own activation request).
Display* qtDisplay() {
    if (!X11::available()) return nullptr;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// How long the window manager has to act on the token before the pager's request follows.
constexpr int fallbackDelayMs = 500;

bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

// Runs `act` once the window manager has put the window up (at once when it
// is): a request about a window it does not manage yet is dropped.
class WhenExposed final : public QObject {
public:
    WhenExposed(QWindow& window, std::function<void()> act) : QObject(&window), act_(std::move(act)) {
        window.installEventFilter(this);
        // A window that never comes up (minimised elsewhere, unmapped again) ends the wait.
        QTimer::singleShot(3000, this, [this] { deleteLater(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Expose && act_ && static_cast<QWindow*>(watched)->isExposed()) {
            // After Qt has handled the exposure (and sent its own activation request).
            QTimer::singleShot(0, this, [this] {
                if (auto act = std::exchange(act_, {})) act();
                deleteLater();
            });
        }
        return false;
    }

private:
    std::function<void()> act_;
};

void whenExposed(QWindow& window, std::function<void()> act) {
    if (window.isExposed()) act();
    else new WhenExposed(window, std::move(act));
}

void sendActiveWindow(Display* d, unsigned long window, long source, unsigned long time) {
    X11::sendToWindowManager(d, window, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), {source, long(time)});
}

// The startup-notification protocol: the message with its closing NUL in
// 20-byte client messages to the root window, the first one marked as the beginning.
void sendStartupMessage(Display* d, const std::string& message) {
    const Window root = DefaultRootWindow(d);
    const Atom begin = XInternAtom(d, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(d, "_NET_STARTUP_INFO", False);
    const std::size_t length = message.size() + 1;
    for (std::size_t sent = 0; sent < length; sent += 20) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = root;
        ev.xclient.message_type = sent == 0 ? begin : more;
        ev.xclient.format = 8;
        std::memcpy(ev.xclient.data.b, message.c_str() + sent, std::min<std::size_t>(20, length - sent));
        XSendEvent(d, root, False, PropertyChangeMask, &ev);
    }
}

}  // namespace

bool validToken(std::string_view token) {
    if (token.empty() || token.size() > maxTokenBytes) return false;
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

std::optional<std::string> tokenFrom(const char* activationToken, const char* startupId) {
    for (const char* t : {activationToken, startupId})
        if (t && validToken(t)) return std::string(t);
    return std::nullopt;
}

std::optional<std::string> launchToken() {
    return tokenFrom(std::getenv("XDG_ACTIVATION_TOKEN"), std::getenv("DESKTOP_STARTUP_ID"));
}

std::optional<std::uint32_t> startupTime(std::string_view id) {
    constexpr std::string_view mark = "_TIME";
    const auto at = id.rfind(mark);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = id.substr(at + mark.size());
    std::uint32_t time = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    // CurrentTime (0) would say "now", which is not what the launcher recorded.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || time == 0) return std::nullopt;
    return time;
}

std::string removeMessage(std::string_view id) {
    std::string out = "remove: ID=\"";
    for (char c : id) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void prepare(QWindow& window, const std::optional<std::string>& token) {
    if (!token || !validToken(*token)) return;
    Display* d = qtDisplay();
    if (!d) return;
    // Read by the window manager when it maps the window; for a window already up,
    // a new value makes it activate the window with the launch's time.
    XChangeProperty(d, window.winId(), XInternAtom(d, "_NET_STARTUP_ID", False), XInternAtom(d, "UTF8_STRING", False),
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(token->data()), int(token->size()));
    XFlush(d);
}

namespace {
// The first item of a 32-bit cardinal property, or none.
std::optional<unsigned long> cardinal(Display* d, unsigned long window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data && format == 32 && n == 1)
        out = reinterpret_cast<unsigned long*>(data)[0];
    if (data) XFree(data);
    return out;
}
}  // namespace

void bringToCurrentDesktop(QWindow& window) {
    Display* d = qtDisplay();
    if (!d || !window.handle()) return;
    const auto current = cardinal(d, DefaultRootWindow(d), "_NET_CURRENT_DESKTOP");
    const auto on = cardinal(d, window.winId(), "_NET_WM_DESKTOP");
    // 0xFFFFFFFF: on every desktop.
    if (!current || !on || *on == *current || *on == 0xFFFFFFFFul) return;
    X11::sendToWindowManager(d, window.winId(), XInternAtom(d, "_NET_WM_DESKTOP", False), {long(*current), 2});
    XFlush(d);
}

namespace {

// Waits for the property change that stamps the display's time on one window;
// Qt takes the time of every event it reads as the time of the user's last action.
class TimeStamp final : public QObject, public QAbstractNativeEventFilter {
public:
    TimeStamp(QWindow& window, unsigned long atom, std::function<void()> then)
        : QObject(&window), window_(window.winId()), atom_(atom), then_(std::move(then)) {
        qGuiApp->installNativeEventFilter(this);
        // A window manager or server that never answers does not keep the window away.
        QTimer::singleShot(250, this, [this] { finish(); });
    }
    ~TimeStamp() override { qGuiApp->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* e = static_cast<const xcb_generic_event_t*>(message);
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* p = static_cast<const xcb_property_notify_event_t*>(message);
        // Once Qt has read it, so its time is Qt's.
        if (p->window == window_ && p->atom == atom_) QTimer::singleShot(0, this, [this] { finish(); });
        return false;
    }

private:
    void finish() {
        if (auto then = std::exchange(then_, {})) then();
        deleteLater();
    }
    unsigned long window_;
    unsigned long atom_;
    std::function<void()> then_;
};

}  // namespace

void whenUserTimeFresh(QWindow& window, std::function<void()> then) {
    Display* d = qtDisplay();
    if (!d || onWayland()) return then();
    const unsigned long id = window.winId();
    const Atom stamp = XInternAtom(d, "_TOLLBEAM_TIME_STAMP", False);
    auto* waiting = new TimeStamp(window, stamp, std::move(then));
    Q_UNUSED(waiting);
    // Appending nothing changes nothing but still tells every listener, with the time.
    XChangeProperty(d, id, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
}

bool nativeWindowExists(QWindow& window) {
    Display* d = qtDisplay();
    if (!d || !window.handle()) return true;
    // Errors on Qt's connection go to Qt's handler, which ignores this one; the
    // failed request itself says that the window is gone.
    XWindowAttributes attributes{};
    return XGetWindowAttributes(d, window.winId(), &attributes) != 0;
}

void activate(QWindow& window, const std::optional<std::string>& token) {
    const bool valid = token && validToken(*token);
    if (onWayland()) {
        // The compositor lets a token's holder activate a surface; Qt reads it from
        // the environment as it asks, and it must not reach processes started later.
        if (!valid) return;
        qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(*token));
        window.requestActivate();
        qunsetenv("XDG_ACTIVATION_TOKEN");
        return;
    }
    if (!qtDisplay()) return;
    const std::optional<std::string> id = valid ? token : std::nullopt;
    QPointer<QWindow> target(&window);
    // Without a launch to refer to, or when the window manager did not act on it
    // (not every one reads a startup id given to a window that is up): the request
    // a pager makes for the user, as the app makes for other applications' windows.
    const auto asPager = [target] {
        Display* d = qtDisplay();
        if (!d || !target || target->isActive()) return;
        sendActiveWindow(d, target->winId(), 2, CurrentTime);
        XFlush(d);
    };
    whenExposed(window, [target, id, asPager] {
        Display* d = qtDisplay();
        if (!d || !target) return;
        if (!id) return asPager();
        // An application's request at the time of the user's launch, which is
        // newer than whatever the user did last elsewhere.
        if (auto time = startupTime(*id)) sendActiveWindow(d, target->winId(), 1, *time);
        sendStartupMessage(d, removeMessage(*id));
        XFlush(d);
        QTimer::singleShot(fallbackDelayMs, target, asPager);
    });
}

}  // namespace Tollbeam::Activation
