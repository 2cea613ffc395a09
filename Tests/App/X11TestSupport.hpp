#pragma once
// For the tests that run the real app on a virtual display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <QRect>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>

#include "Platform/RunningCopy.hpp"
#include "Platform/X11Support.hpp"

namespace X11TestSupport {

// The display named by DISPLAY, open for the owner's lifetime; null when
// there is none.
class OpenDisplay {
public:
    OpenDisplay() : d_(XOpenDisplay(nullptr)) {}
    ~OpenDisplay() {
        if (d_) XCloseDisplay(d_);
    }
    OpenDisplay(const OpenDisplay&) = delete;
    OpenDisplay& operator=(const OpenDisplay&) = delete;
    Display* get() const { return d_; }

private:
    Display* d_;
};

// True once a window manager has announced itself on the root window.
inline bool windowManagerRunning(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                          &n, &after, &data) == Success &&
                       n == 1;
    if (data) XFree(data);
    return found;
}

// The real app's environment on this display: every per-user folder inside
// `home`, and no session bus of the machine's.
inline QProcessEnvironment appEnvironment(const std::filesystem::path& home) {
    const auto at = [&home](const char* sub) { return QString::fromStdString((home / sub).string()); };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.string()));
    env.insert("CLAUDE_CONFIG_DIR", at(".claude"));
    env.insert("CODEX_HOME", at(".codex"));
    env.insert("XDG_CONFIG_HOME", at(".config"));
    env.insert("XDG_DATA_HOME", at(".local/share"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
}

// Makes `home` one whose user said "Not now" to the offer to turn replies on
// before (else that offer comes first), with a project folder; returns it.
inline std::filesystem::path homeWithAProject(const std::filesystem::path& home) {
    const std::filesystem::path project = home / "project";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(home / ".config/Tollbeam");
    std::ofstream(home / ".config/Tollbeam/defaults.json") << R"({"connectOfferDismissed":true})";
    return project;
}

// The real app's bridge folder under `home`.
inline std::filesystem::path bridgeOf(const std::filesystem::path& home) {
    return home / ".local/share/Tollbeam/bridge";
}

// Starts the real app in `env` (see appEnvironment) and waits up to
// `heartbeatMs` for its bridge heartbeat under `home`. True once it beats.
inline bool startApp(QProcess& app, const QProcessEnvironment& env, const std::filesystem::path& home,
                     int heartbeatMs) {
    app.setProcessEnvironment(env);
    app.setProgram(TOLLBEAM_APP_EXE);
    app.start();
    if (!app.waitForStarted(10'000)) return false;
    const std::filesystem::path alive = bridgeOf(home) / "app.alive";
    return QTest::qWaitFor([&] { return std::filesystem::exists(alive); }, heartbeatMs);
}

// Starts the real app in `env` and waits up to `ms` until it owns the app's bus
// name on `bus` (or has ended). True when it started and owns the name.
inline bool startAppOwningBusName(QProcess& app, const QProcessEnvironment& env, QDBusConnection& bus, int ms) {
    app.setProcessEnvironment(env);
    app.start(TOLLBEAM_APP_EXE, QStringList{});
    if (!app.waitForStarted(ms)) return false;
    const auto pid = uint(app.processId());
    return QTest::qWaitFor(
        [&] {
            return app.state() != QProcess::Running ||
                   bus.interface()->servicePid(Tollbeam::RunningCopy::busName).value() == pid;
        },
        ms) &&
           app.state() == QProcess::Running;
}

// 32-bit items of property `name` of window `w`, when it has type `type`.
inline std::vector<unsigned long> cardinals(Display* d, Window w, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 16, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data && format == 32 && actual == type)
        out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    if (data) XFree(data);
    return out;
}

// The window the window manager manages for process `pid` (the first it lists), or None.
inline Window managedWindowOf(Display* d, long pid) {
    for (unsigned long w : cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
        const auto owner = cardinals(d, w, "_NET_WM_PID", XA_CARDINAL);
        if (!owner.empty() && long(owner[0]) == pid) return w;
    }
    return None;
}

// Whether `w` is mapped and shown (not minimised), as the user would see it.
inline bool shown(Display* d, Window w) {
    XWindowAttributes a{};
    if (!w || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    for (unsigned long s : cardinals(d, w, "_NET_WM_STATE", XA_ATOM))
        if (s == hidden) return false;
    return true;
}

// Whether the window manager stacks `w` above `below` (both managed windows).
inline bool stackedAbove(Display* d, Window w, Window below) {
    const auto stack = cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    const auto at = [&](Window x) { return std::find(stack.begin(), stack.end(), x) - stack.begin(); };
    return at(w) < long(stack.size()) && at(w) > at(below);
}

// Waits up to `ms` for the window manager to show a window of process `pid`;
// `w` is left holding that window (None while it has none).
inline bool waitForShownWindowOf(Display* d, long pid, Window& w, int ms) {
    return QTest::qWaitFor(
        [&] {
            w = managedWindowOf(d, pid);
            return shown(d, w);
        },
        ms);
}

// The window's frame on the root window: its area with the window manager's
// title bar and borders around it.
inline std::optional<QRect> frameOnRoot(Display* d, Window w) {
    XWindowAttributes a{};
    if (!w || !XGetWindowAttributes(d, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    const auto e = cardinals(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
    const int l = e.size() == 4 ? int(e[0]) : 0, r = e.size() == 4 ? int(e[1]) : 0;
    const int t = e.size() == 4 ? int(e[2]) : 0, b = e.size() == 4 ? int(e[3]) : 0;
    return QRect(x - l, y - t, a.width + l + r, a.height + t + b);
}

// The area the window manager leaves to windows (panels left out), on the first desktop.
inline QRect workArea(Display* d) {
    const auto a = cardinals(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
    if (a.size() < 4) return {};
    return QRect(int(a[0]), int(a[1]), int(a[2]), int(a[3]));
}

// A top panel `height` pixels high across the screen, as a desktop's panel
// announces itself: the window manager keeps windows out of the strip.
inline Window addTopPanel(Display* d, int height) {
    const int width = DisplayWidth(d, DefaultScreen(d));
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x303030;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel, &attrs);
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    const long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 4);
    XMapWindow(d, w);
    XSync(d, False);
    return w;
}

// Makes the display's RandR monitors `monitors` ("name geometry output", as
// `xrandr --setmonitor` takes them, a leading "*" on the primary one) in place
// of those it has. True when xrandr took them all.
inline bool setMonitors(const std::vector<QStringList>& monitors) {
    QProcess list;
    list.start("xrandr", {"--listmonitors"});
    if (!list.waitForFinished(10'000)) return false;
    for (const QString& line : QString::fromUtf8(list.readAllStandardOutput()).split('\n')) {
        // " 0: +*A 800/211x600/158+0+0  screen"
        const QStringList parts = line.simplified().split(' ');
        if (parts.size() < 2 || !parts[0].endsWith(':')) continue;
        QString name = parts[1];
        while (name.startsWith('+') || name.startsWith('*')) name.remove(0, 1);
        QProcess::execute("xrandr", {"--delmonitor", name});
    }
    for (const QStringList& m : monitors)
        if (QProcess::execute("xrandr", QStringList{"--setmonitor"} + m) != 0) return false;
    return true;
}

// The island's window: a 520 × 290 window (taller under a taller top panel) the window manager leaves alone.
inline Window islandWindow(Display* d) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.override_redirect && a.width == 520 && a.height >= 290)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// Asks the window manager to close `w`, as its close button does.
inline void closeThroughWindowManager(Display* d, Window w) {
    Tollbeam::X11::sendToWindowManager(d, w, XInternAtom(d, "_NET_CLOSE_WINDOW", False), {CurrentTime, 2});
    XFlush(d);
}

}  // namespace X11TestSupport
