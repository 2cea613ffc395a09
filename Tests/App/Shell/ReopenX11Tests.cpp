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
    const auto windowShown = [&] { return X11TestSupport::waitForShownWindowOf(d, pid, w, waitMs); };
    const auto windowGone = [&] {
        return QTest::qWaitFor([&] { return !X11TestSupport::shown(d, w); }, waitMs);
    };
    const auto id = [&] { return QString::number(w); };

    ASSERT_TRUE(secondStart());
    ASSERT_TRUE(windowShown()) << "the first re-open shows the window";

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
        ASSERT_TRUE(fromMenu ? openFromTheStatusMenu() : secondStart());
        ASSERT_TRUE(windowShown()) << "mapped again, on the desktop in view";
        EXPECT_EQ(app.state(), QProcess::Running);
    }

    ::kill(pid_t(pid), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(waitMs));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
}
