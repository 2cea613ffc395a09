// The real app's main window on virtual displays of common sizes, drawn at
// twice the scale, under a window manager and a top panel: it opens inside the
// area the panel leaves, title bar included. The outer test runs this binary
// again on each display size; the inner one does the work there.
#include <gtest/gtest.h>

#include <csignal>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include "AppTestSupport.hpp"
#include "PrivateBus.hpp"
#include "Platform/RunningCopy.hpp"
#include "TestSupport.hpp"
#include "X11TestSupport.hpp"

using namespace Tollbeam;
namespace fs = std::filesystem;

namespace {
constexpr int waitMs = 30'000;
constexpr int panelPixels = 28;
}  // namespace

TEST(WindowsOnScreen, TheMainWindowFitsScreensOfEachSizeAtScaleTwo) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool({"dbus-daemon"}))
        GTEST_SKIP() << *tool << " is not installed";
    for (const char* size : {"1024x768x24", "1280x720x24", "1920x1080x24"}) {
        const auto run = AppTestSupport::runUnderVirtualDisplay("WindowsOnScreen.Inner", 180'000,
                                                                {"-screen", "0", size});
        ASSERT_TRUE(run.finished) << size;
        EXPECT_EQ(run.rc, "0") << size << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << size << "\n" << run.out;
    }
}

TEST(WindowsOnScreen, Inner) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside TheMainWindowFitsScreensOfEachSizeAtScaleTwo";
    const X11TestSupport::OpenDisplay display;
    Display* d = display.get();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return X11TestSupport::windowManagerRunning(d); }, waitMs));
    X11TestSupport::addTopPanel(d, panelPixels);
    const QRect screen(0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
    const QRect area = screen.adjusted(0, panelPixels, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return X11TestSupport::workArea(d) == area; }, waitMs))
        << "the window manager leaves the panel out";

    TestSupport::TempDir dir;
    const fs::path home = dir.path() / "home";
    X11TestSupport::homeWithAProject(home);
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const PrivateBus::Connection connection(bus, "windows-on-screen");
    QDBusConnection watcher = connection.get();
    ASSERT_TRUE(watcher.isConnected());
    QProcessEnvironment env = X11TestSupport::appEnvironment(home);
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("QT_SCALE_FACTOR", "2");

    QProcess app;
    ASSERT_TRUE(X11TestSupport::startAppOwningBusName(app, env, watcher, waitMs))
        << app.readAllStandardError().toStdString();
    const auto pid = long(app.processId());
    // A second start opens the running copy's main window.
    QProcess again;
    again.setProcessEnvironment(env);
    again.start(TOLLBEAM_APP_EXE, QStringList{});
    ASSERT_TRUE(again.waitForFinished(waitMs));
    EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardError().toStdString();

    Window w = None;
    ASSERT_TRUE(X11TestSupport::waitForShownWindowOf(d, pid, w, waitMs)) << "the main window is up";
    // Once the window manager has framed it, the whole frame lies inside the area.
    std::optional<QRect> frame;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            frame = X11TestSupport::frameOnRoot(d, w);
            return frame && area.contains(*frame);
        },
        5000))
        << "frame " << (frame ? frame->x() : 0) << "," << (frame ? frame->y() : 0) << " "
        << (frame ? frame->width() : 0) << "x" << (frame ? frame->height() : 0) << " in " << area.width() << "x"
        << area.height() << "+0+" << panelPixels;
    // And it stays there.
    QTest::qWait(500);
    frame = X11TestSupport::frameOnRoot(d, w);
    EXPECT_TRUE(frame && area.contains(*frame));

    ::kill(pid_t(pid), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(waitMs));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
}
