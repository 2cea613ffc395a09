#pragma once
// For the tests that run the real app on a virtual display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>
#include <fstream>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>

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

}  // namespace X11TestSupport
