// Whatever way the main window was closed, opening the app again shows it: the
// real app on a virtual display with a window manager, a session bus of its own
// and a status-item host, closed by each route a user has and re-opened by a
// second start and by the status menu's "Open Tollbeam", round after round. The
// outer test runs this binary again on the virtual display; the inner one does the work.
#include <gtest/gtest.h>

#include <csignal>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include "AppTestSupport.hpp"
#include "PrivateBus.hpp"
#include "Platform/RunningCopy.hpp"
#include "Shell/StatusBar.hpp"
#include "TestSupport.hpp"
#include "X11TestSupport.hpp"

using namespace Tollbeam;
namespace fs = std::filesystem;

namespace {

constexpr int waitMs = 30'000;

// A status-item host's watcher: takes every item and says a host shows them.
class Watcher final : public QDBusVirtualObject {
public:
    QStringList registered;
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.member() == QLatin1String("GetAll")) {
            QVariantMap props{{"ProtocolVersion", 0},
                              {"IsStatusNotifierHostRegistered", true},
                              {"RegisteredStatusNotifierItems", registered}};
            return bus.send(m.createReply(QVariant::fromValue(props)));
        }
        if (m.member() == QLatin1String("RegisterStatusNotifierItem")) {
            registered << m.arguments().value(0).toString();
            return bus.send(m.createReply());
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
};

bool xdotool(const QStringList& args) { return QProcess::execute("xdotool", args) == 0; }

}  // namespace

TEST(Reopen, UnderAVirtualDisplay) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool({"dbus-daemon"}))
        GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay("Reopen.EveryRouteOfClosingThenOpeningAgainShowsTheWindow",
                                                            300'000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST(Reopen, EveryRouteOfClosingThenOpeningAgainShowsTheWindow) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside UnderAVirtualDisplay";
    const X11TestSupport::OpenDisplay display;
    Display* d = display.get();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return X11TestSupport::windowManagerRunning(d); }, waitMs));

    TestSupport::TempDir dir;
    const fs::path home = dir.path() / "home";
    X11TestSupport::homeWithAProject(home);
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    Watcher watcher;
    const PrivateBus::Connection connection(bus, "reopen-host");
    QDBusConnection host = connection.get();
    ASSERT_TRUE(host.isConnected());
    ASSERT_TRUE(host.registerVirtualObject("/StatusNotifierWatcher", &watcher));
    ASSERT_TRUE(host.registerService("org.kde.StatusNotifierWatcher"));

    QProcessEnvironment env = X11TestSupport::appEnvironment(home);
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(TOLLBEAM_APP_EXE, QStringList{});
    ASSERT_TRUE(app.waitForStarted(waitMs));
    const auto pid = long(app.processId());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.state() != QProcess::Running || !watcher.registered.isEmpty(); },
                                waitMs))
        << "the status item is up: " << app.readAllStandardError().toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.interface()->servicePid(RunningCopy::busName).value() == uint(pid); }, waitMs));
    const QString item = watcher.registered.first().section('/', 0, 0);

    // Another application's window, to hold the keyboard.
    const Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 300, 200, 0, 0, 0xffffff);
    XStoreName(d, other, "other application");
    XMapWindow(d, other);
    XSync(d, False);

    const auto secondStart = [&] {
        QProcess again;
        again.setProcessEnvironment(env);
        again.start(TOLLBEAM_APP_EXE, QStringList{});
        return again.waitForFinished(waitMs) && again.exitStatus() == QProcess::NormalExit && again.exitCode() == 0;
    };
    const auto openFromTheStatusMenu = [&] {
        const auto menu = [&](const char* member, const QVariantList& args) {
            QDBusMessage m = QDBusMessage::createMethodCall(item, "/MenuBar", "com.canonical.dbusmenu", member);
            m.setArguments(args);
            return host.call(m, QDBus::Block, waitMs).type() == QDBusMessage::ReplyMessage;
        };
        return menu("AboutToShow", {0}) &&
               menu("Event", {StatusBar::MenuId::openWindow, QStringLiteral("clicked"),
                              QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    Window w = None;
    // Up, and in front of the application that had the keyboard.
    const auto windowShown = [&] {
        return X11TestSupport::waitForShownWindowOf(d, pid, w, waitMs) &&
               QTest::qWaitFor([&] { return X11TestSupport::stackedAbove(d, w, other); }, 5000);
    };
    const auto windowGone = [&] {
        return QTest::qWaitFor([&] { return !X11TestSupport::shown(d, w); }, waitMs);
    };
    const auto id = [&] { return QString::number(w); };

    ASSERT_TRUE(secondStart());
    ASSERT_TRUE(windowShown()) << "the first re-open shows the window";
    // Somewhere the user put it, not where a new window goes, once the window
    // has settled where it came back (it holds that place for a moment).
    QTest::qWait(2000);
    ASSERT_TRUE(xdotool({"windowmove", "--sync", id(), "97", "83"}));
    QTest::qWait(300);

    // Each way a user closes it, and the states a desktop leaves it in.
    const char* routes[] = {"Alt+F4",
                            "the window manager's close",
                            "Ctrl+W",
                            "Ctrl+W sent while another window has the keyboard",
                            "minimised by the window manager",
                            "left on another desktop",
                            "unmapped by another program",
                            "its native window destroyed by another program"};
    constexpr int routeCount = 8;
    for (int round = 0; round < 2 * routeCount; ++round) {
        const int route = round % routeCount;
        const bool fromMenu = round >= routeCount;
        SCOPED_TRACE(std::string("round ") + std::to_string(round + 1) + ", " + routes[route] + ", opened by " +
                     (fromMenu ? "the status menu" : "a second start"));
        const auto before = X11TestSupport::frameOnRoot(d, w);
        ASSERT_TRUE(before);
        switch (route) {
        case 0:
            ASSERT_TRUE(xdotool({"windowactivate", "--sync", id()}));
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "alt+F4"}));
            break;
        case 1: X11TestSupport::closeThroughWindowManager(d, w); break;
        case 2:
            ASSERT_TRUE(xdotool({"windowactivate", "--sync", id()}));
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+w"}));
            break;
        case 3:
            ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(other)}));
            ASSERT_TRUE(xdotool({"key", "--window", id(), "ctrl+w"}));
            break;
        case 4: ASSERT_TRUE(xdotool({"windowminimize", "--sync", id()})); break;
        case 5: ASSERT_TRUE(xdotool({"set_desktop_for_window", id(), "1"})); break;
        case 6: ASSERT_TRUE(xdotool({"windowunmap", "--sync", id()})); break;
        case 7:
            XDestroyWindow(d, w);
            XSync(d, False);
            break;
        }
        ASSERT_TRUE(windowGone()) << "out of sight";
        // Meanwhile the user works in another application.
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(other)}));
        ASSERT_TRUE(fromMenu ? openFromTheStatusMenu() : secondStart());
        ASSERT_TRUE(windowShown()) << "mapped again, on the desktop in view, in front";
        std::optional<QRect> after;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (after = X11TestSupport::frameOnRoot(d, w)) == before; }, 3000))
            << "where it was: " << before->x() << "," << before->y() << " now " << (after ? after->x() : -1) << ","
            << (after ? after->y() : -1);
        EXPECT_EQ(app.state(), QProcess::Running);
    }

    ::kill(pid_t(pid), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(waitMs));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
}

// Two monitors side by side under a top panel that reserves 27 pixels of each:
// a window left hanging past the right monitor's edge comes back on that
// monitor every time; a monitor that shrinks under the window re-fits it below
// the panel, also after a re-open; and the island sits under the panel's
// band, centred on its monitor.
TEST(Reopen, OnTwoMonitorsUnderAPanel) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool({"dbus-daemon", "xrandr"}))
        GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay("Reopen.AWindowComesBackOnTheMonitorThatHeldMostOfIt",
                                                            240'000, {"-screen", "0", "2560x1024x24"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST(Reopen, AWindowComesBackOnTheMonitorThatHeldMostOfIt) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside OnTwoMonitorsUnderAPanel";
    const X11TestSupport::OpenDisplay display;
    Display* d = display.get();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return X11TestSupport::windowManagerRunning(d); }, waitMs));
    const auto monitorA = [](const char* geometry) { return QStringList{"*A", geometry, "screen"}; };
    const QStringList monitorB{"B", "1280/338x1024/270+1280+0", "none"};
    ASSERT_TRUE(X11TestSupport::setMonitors({monitorA("1280/338x1024/270+0+0"), monitorB}));
    constexpr int panel = 27;
    X11TestSupport::addTopPanel(d, panel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return X11TestSupport::workArea(d) == QRect(0, panel, 2560, 1024 - panel); },
                                waitMs));
    const QRect onA(0, panel, 1280, 1024 - panel), onB(1280, panel, 1280, 1024 - panel);

    TestSupport::TempDir dir;
    const fs::path home = dir.path() / "home";
    X11TestSupport::homeWithAProject(home);
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const PrivateBus::Connection connection(bus, "two-monitors");
    QDBusConnection watcher = connection.get();
    ASSERT_TRUE(watcher.isConnected());
    QProcessEnvironment env = X11TestSupport::appEnvironment(home);
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    QProcess app;
    ASSERT_TRUE(X11TestSupport::startAppOwningBusName(app, env, watcher, waitMs))
        << app.readAllStandardError().toStdString();
    const auto pid = long(app.processId());
    const auto secondStart = [&] {
        QProcess again;
        again.setProcessEnvironment(env);
        again.start(TOLLBEAM_APP_EXE, QStringList{});
        return again.waitForFinished(waitMs) && again.exitStatus() == QProcess::NormalExit && again.exitCode() == 0;
    };
    Window w = None;
    std::optional<QRect> frame;
    const auto describe = [&] {
        return frame ? std::to_string(frame->x()) + "," + std::to_string(frame->y()) + " " +
                           std::to_string(frame->width()) + "x" + std::to_string(frame->height())
                     : std::string("none");
    };
    // Waits for the window's whole frame to lie inside `area`.
    const auto framedInside = [&](const QRect& area) {
        return QTest::qWaitFor(
            [&] {
                frame = X11TestSupport::frameOnRoot(d, w);
                return frame && area.contains(*frame);
            },
            15'000);
    };
    const auto closeAndReopen = [&] {
        X11TestSupport::closeThroughWindowManager(d, w);
        return QTest::qWaitFor([&] { return !X11TestSupport::shown(d, w); }, waitMs) && secondStart() &&
               X11TestSupport::waitForShownWindowOf(d, pid, w, waitMs);
    };

    ASSERT_TRUE(secondStart());
    ASSERT_TRUE(X11TestSupport::waitForShownWindowOf(d, pid, w, waitMs));
    EXPECT_TRUE(framedInside(onA)) << "first opened on the main monitor: " << describe();
    QTest::qWait(2000);  // settled: from here on the user places it

    for (int round = 1; round <= 9; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The user leaves it hanging 40 pixels past the right monitor's edge.
        frame = X11TestSupport::frameOnRoot(d, w);
        ASSERT_TRUE(frame);
        const int x = 2560 + 40 - frame->width() + (round % 3);
        ASSERT_EQ(QProcess::execute("xdotool", {"windowmove", "--sync", QString::number(w), QString::number(x),
                                                QString::number(200 + round * 10)}),
                  0);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                frame = X11TestSupport::frameOnRoot(d, w);
                return frame && frame->right() > 2559;
            },
            10'000))
            << describe();
        QTest::qWait(500);  // its frame is kept
        ASSERT_TRUE(closeAndReopen());
        EXPECT_TRUE(framedInside(onB)) << "back on the right monitor: " << describe();
        QTest::qWait(2000);  // settled again
    }

    // Monitor A shrinks under the window: it is fitted below the panel, title bar included.
    ASSERT_EQ(QProcess::execute("xdotool", {"windowmove", "--sync", QString::number(w), "100", "100"}), 0);
    ASSERT_TRUE(framedInside(onA));
    QTest::qWait(500);
    ASSERT_TRUE(X11TestSupport::setMonitors({monitorA("800/211x600/158+0+0"), monitorB}));
    const QRect smallA(0, panel, 800, 600 - panel);
    EXPECT_TRUE(framedInside(smallA)) << "re-fitted: " << describe();
    ASSERT_TRUE(closeAndReopen());
    EXPECT_TRUE(framedInside(smallA)) << "also after a re-open: " << describe();

    // The island's band is the panel's height, centred on the small monitor.
    QProcess::execute("xdotool", {"mousemove", "400", "5"});
    Window island = None;
    XWindowAttributes a{};
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            island = X11TestSupport::islandWindow(d);
            return island && XGetWindowAttributes(d, island, &a) && a.map_state == IsViewable;
        },
        8000));
    EXPECT_EQ(a.x, 400 - 260);
    EXPECT_EQ(a.y, 0);
    EXPECT_EQ(a.height, 290 + (panel - 24)) << "under a band as tall as the panel";

    ::kill(pid_t(pid), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(waitMs));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
}
