// The X11 layers against a real X server with a window manager: the frontmost
// application, ordinary applications and their names, activation, the host of
// an agent process, and key presses. The outer test runs this test binary again
// under a virtual display; the inner one does the work there.
#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "X11TestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <fstream>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>

#include "Model/ActivityMonitor.hpp"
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
    const bool found = X11TestSupport::windowManagerRunning(d);
    XCloseDisplay(d);
    return found;
}

}  // namespace

TEST(X11Layers, UnderAVirtualDisplay) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool({"xmessage"})) GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay("X11Layers.FrontmostHostsAndKeys", 60'000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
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
