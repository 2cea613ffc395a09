// The X11 layers against a real X server with a window manager: the frontmost
// application, ordinary applications and their names, activation, the host of
// an agent process, and key presses. The outer test runs this test binary again
// under a virtual display; the inner one does the work there.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <fstream>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>

#include "ActivityMonitor.hpp"
#include "Platform/DesktopApps.hpp"
#include "Platform/KeyActivity.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
namespace fs = std::filesystem;

namespace {

// True once a window manager has announced itself on the root window.
bool windowManagerRunning() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                    &after, &data) == Success &&
                 n == 1;
    if (data) XFree(data);
    XCloseDisplay(d);
    return found;
}

}  // namespace

TEST(X11Layers, UnderAVirtualDisplay) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    for (const char* tool : {"xvfb-run", "openbox", "xdotool", "xmessage"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    // The window manager starts first and runs the inner test once it is up,
    // then quits, which ends the virtual display.
    TestSupport::TempDir dir;
    const auto script = dir.path() / "inner.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n\"" << QCoreApplication::applicationFilePath().toStdString()
            << "\" --gtest_filter=X11Layers.FrontmostHostsAndKeys >\"$1/out\" 2>&1\necho $? >\"$1/rc\"\n"
            << "openbox --exit\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");
    // On X11 the platform layer brings in libdbus, whose own allocations outlive
    // the process; leaks of ours are still reported.
    std::ofstream(dir.path() / "lsan.supp") << "leak:libdbus-1.so\n";
    env.insert("LSAN_OPTIONS", QString::fromStdString("suppressions=" + (dir.path() / "lsan.supp").string()));
    QProcess inner;
    inner.setProcessEnvironment(env);
    inner.start("xvfb-run", {"-a", "openbox", "--sm-disable", "--startup",
                             QString::fromStdString(script.string() + " " + dir.path().string())});
    ASSERT_TRUE(inner.waitForFinished(60'000));
    std::string out, rc;
    std::getline(std::ifstream(dir.path() / "rc"), rc);
    {
        std::ifstream in(dir.path() / "out");
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(rc, "0") << out << inner.readAllStandardError().toStdString();
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

TEST(X11Layers, FrontmostHostsAndKeys) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside UnderAVirtualDisplay";
    const pid_t self = ::getpid();
    ASSERT_TRUE(QTest::qWaitFor(windowManagerRunning, 10'000));
    auto& apps = DesktopApps::shared();
    ASSERT_TRUE(apps.supported());

    QWidget window;
    window.setWindowTitle("x11 layers");
    window.resize(200, 100);
    window.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return apps.frontmostPid() == self; }, 5000));
    EXPECT_TRUE(apps.regularAppPids().count(self));
    EXPECT_TRUE(apps.appName(self).has_value());

    // Another window comes to the front, then ours is brought back.
    std::vector<std::optional<pid_t>> seen;
    apps.onActivation([&](std::optional<pid_t> pid) { seen.push_back(pid); });
    QProcess other;
    other.start("xmessage", {"other"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !seen.empty() && seen.back() != self; }, 5000));
    EXPECT_TRUE(apps.activate(self));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !seen.empty() && seen.back() == self; }, 5000));
    other.kill();
    other.waitForFinished();

    // An agent started by this application is hosted by it.
    TestSupport::TempDir dir;
    fs::copy_file("/bin/sleep", dir.path() / "codex");
    QProcess agent;
    agent.setWorkingDirectory(QString::fromStdString(dir.path().string()));
    agent.start(QString::fromStdString((dir.path() / "codex").string()), {"20"});
    ASSERT_TRUE(agent.waitForStarted());
    bool hosted = false;
    for (const auto& p : ActivityProbe::agentProcesses())
        if (p.pid == agent.processId()) hosted = p.hostPid == self && p.cwd == dir.path().string();
    EXPECT_TRUE(hosted);
    agent.kill();
    agent.waitForFinished();

    auto& keys = KeyActivity::shared();
    ASSERT_TRUE(keys.supported());
    QProcess::execute("xdotool", {"key", "a"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return keys.secondsSinceLastKeyPress().value_or(99) < 5; }, 5000));
}
