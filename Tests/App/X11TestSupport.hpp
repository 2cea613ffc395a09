#pragma once
// For the tests that run the real app on a virtual display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>

#include <QProcessEnvironment>
#include <QString>

namespace X11TestSupport {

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

}  // namespace X11TestSupport
