// A second start of the app while it runs, on a virtual display with a window
// manager and a session bus of its own: the running copy re-opens its main
// window and stays, the second start ends with status 0, and copies of another
// build and of the former product are asked to quit. The outer test runs this
// test binary again under the virtual display; the inner one does the work.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "AppTestSupport.hpp"
#include "PrivateBus.hpp"
#include "Platform/DesktopApps.hpp"
#include "Platform/RunningCopy.hpp"
#include "TestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace Tollbeam;
namespace fs = std::filesystem;

namespace {

constexpr int waitMs = 30'000;

// What a client of the display sees of the running copy: its main window's
// startup id, and the startup-notification messages sent to the root window.
class DisplayWatch {
public:
    DisplayWatch() : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        XSelectInput(d_, DefaultRootWindow(d_), PropertyChangeMask);
        XSync(d_, False);
    }
    ~DisplayWatch() {
        if (d_) XCloseDisplay(d_);
    }
    bool connected() const { return d_ != nullptr; }

    // Every whole message so far.
    const std::vector<std::string>& startupMessages() {
        const Atom begin = XInternAtom(d_, "_NET_STARTUP_INFO_BEGIN", False);
        const Atom more = XInternAtom(d_, "_NET_STARTUP_INFO", False);
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type != ClientMessage || e.xclient.format != 8) continue;
            if (e.xclient.message_type == begin) partial_.clear();
            else if (e.xclient.message_type != more) continue;
            for (char c : e.xclient.data.b) {
                if (c == '\0') {
                    messages_.push_back(std::exchange(partial_, {}));
                    break;
                }
                partial_ += c;
            }
        }
        return messages_;
    }

    // _NET_STARTUP_ID of the managed window of process `pid`, if it has one.
    std::optional<std::string> startupIdOf(pid_t pid) {
        for (unsigned long w : property(DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW)) {
            const auto owner = property(w, "_NET_WM_PID", XA_CARDINAL);
            if (owner.empty() || pid_t(owner[0]) != pid) continue;
            return text(w, "_NET_STARTUP_ID");
        }
        return std::nullopt;
    }

private:
    std::vector<unsigned long> property(unsigned long w, const char* name, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1 << 16, False, type, &actual, &format, &n,
                               &after, &data) == Success &&
            data && format == 32 && actual == type)
            out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
        if (data) XFree(data);
        return out;
    }
    std::optional<std::string> text(unsigned long w, const char* name) {
        Atom actual = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> out;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1 << 16, False, AnyPropertyType, &actual,
                               &format, &n, &after, &data) == Success &&
            data && format == 8)
            out = std::string(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        return out;
    }

    Display* d_;
    std::string partial_;
    std::vector<std::string> messages_;
};

}  // namespace

TEST(RunningCopy, UnderAVirtualDisplay) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool({"dbus-daemon"})) GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay("RunningCopy.ASecondStartReopensTheRunningCopy", 180'000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST(RunningCopy, ASecondStartReopensTheRunningCopy) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside UnderAVirtualDisplay";
    TestSupport::TempDir dir;
    const fs::path home = dir.path() / "home", runtime = dir.path() / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const PrivateBus::Connection connection(bus, "running-copy-test");
    QDBusConnection watcher = connection.get();
    ASSERT_TRUE(watcher.isConnected());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) env.remove(v);
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("CLAUDE_CONFIG_DIR", QString::fromStdString((home / ".claude").string()));
    env.insert("CODEX_HOME", QString::fromStdString((home / ".codex").string()));
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("QT_QPA_PLATFORM", "xcb");
    auto start = [&](const QString& program, const QStringList& args = {}) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(program, args);
        EXPECT_TRUE(p->waitForStarted(waitMs));
        return p;
    };

    auto first = start(TOLLBEAM_APP_EXE);
    const auto firstPid = static_cast<pid_t>(first->processId());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return first->state() != QProcess::Running ||
                   watcher.interface()->servicePid(RunningCopy::busName).value() == uint(firstPid);
        },
        waitMs))
        << first->readAllStandardError().toStdString();
    ASSERT_EQ(first->state(), QProcess::Running);
    // Launched: it has asked other copies to quit and made its model (whose
    // refresh queue is a named thread), so the stand-ins below are not its to end.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::error_code ec;
            for (fs::directory_iterator it("/proc/" + std::to_string(firstPid) + "/task", ec), end; !ec && it != end;
                 it.increment(ec)) {
                std::string name;
                if (std::getline(std::ifstream(it->path() / "comm"), name) && name == "tollbeam.engine") return true;
            }
            return false;
        },
        waitMs));
    auto& apps = DesktopApps::shared();
    ASSERT_TRUE(apps.supported());
    EXPECT_FALSE(apps.regularAppPids().count(firstPid)) << "a menu-bar app: no window of its own yet";

    // Stand-ins for a copy of another build and one of the former product: other
    // program files with the app's names, in the same home.
    std::vector<std::unique_ptr<QProcess>> strangers;
    for (const char* path : {"other-build/Tollbeam", "former/Tallowcap"}) {
        fs::create_directories((dir.path() / path).parent_path());
        fs::copy_file("/bin/sleep", dir.path() / path);
        strangers.push_back(start(QString::fromStdString((dir.path() / path).string()), {"60"}));
    }

    // The second start comes from a launcher, which handed it its tokens: the
    // activation token wins over the startup id, and reaches the running copy's window.
    DisplayWatch display;
    ASSERT_TRUE(display.connected());
    env.insert("XDG_ACTIVATION_TOKEN", "xdg-token-8f1c");
    env.insert("DESKTOP_STARTUP_ID", "launcher-1_TIME1234");
    auto second = start(TOLLBEAM_APP_EXE);
    ASSERT_TRUE(second->waitForFinished(waitMs));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();

    EXPECT_TRUE(QTest::qWaitFor([&] { return apps.regularAppPids().count(firstPid) > 0; }, waitMs))
        << "the running copy shows its main window";
    EXPECT_EQ(first->state(), QProcess::Running) << "the running copy stays";
    EXPECT_TRUE(QTest::qWaitFor([&] { return display.startupIdOf(firstPid) == "xdg-token-8f1c"; }, waitMs))
        << display.startupIdOf(firstPid).value_or("(none)");
    const std::string ended = R"(remove: ID="xdg-token-8f1c")";
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::ranges::count(display.startupMessages(), ended) == 1; }, waitMs))
        << "the launch feedback ends";

    // A third start, with a startup id only, while the window is up.
    env.remove("XDG_ACTIVATION_TOKEN");
    env.insert("DESKTOP_STARTUP_ID", "launcher-2_TIME5678");
    auto third = start(TOLLBEAM_APP_EXE);
    ASSERT_TRUE(third->waitForFinished(waitMs));
    EXPECT_EQ(third->exitCode(), 0) << third->readAllStandardError().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return display.startupIdOf(firstPid) == "launcher-2_TIME5678"; }, waitMs));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return std::ranges::count(display.startupMessages(), R"(remove: ID="launcher-2_TIME5678")") == 1; },
        waitMs));
    // And one from a terminal, without a token: the call without one is answered too.
    env.remove("DESKTOP_STARTUP_ID");
    auto fourth = start(TOLLBEAM_APP_EXE);
    ASSERT_TRUE(fourth->waitForFinished(waitMs));
    EXPECT_EQ(fourth->exitCode(), 0) << fourth->readAllStandardError().toStdString();
    for (auto& p : strangers) {
        // Already reaped while the events above ran, or still to end.
        if (p->state() != QProcess::NotRunning) ASSERT_TRUE(p->waitForFinished(waitMs)) << p->program().toStdString();
        EXPECT_EQ(p->exitStatus(), QProcess::CrashExit) << p->program().toStdString() << " ended by its signal";
    }

    ::kill(firstPid, SIGTERM);
    ASSERT_TRUE(first->waitForFinished(waitMs));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
}

// The running copy is whoever holds the bus name, whatever its program file is
// called: two starts of one renamed program file end with one copy however
// close together they come, and a holder that runs another program file is
// asked to quit. No display is needed for this, only a session bus.
TEST(RunningCopy, ACopyUnderAnotherNameStaysOneCopy) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "runs offscreen";
    TestSupport::TempDir dir;
    const fs::path home = dir.path() / "home", runtime = dir.path() / "runtime", renamed = dir.path() / "TollbeamFault";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::copy_file(TOLLBEAM_APP_EXE, renamed);
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const PrivateBus::Connection connection(bus, "renamed-copy-test");
    QDBusConnection watcher = connection.get();
    ASSERT_TRUE(watcher.isConnected());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) env.remove(v);
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("CLAUDE_CONFIG_DIR", QString::fromStdString((home / ".claude").string()));
    env.insert("CODEX_HOME", QString::fromStdString((home / ".codex").string()));
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const auto start = [&](const fs::path& program) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(QString::fromStdString(program.string()), {});
        EXPECT_TRUE(p->waitForStarted(waitMs));
        return p;
    };
    const auto holder = [&] { return watcher.interface()->servicePid(RunningCopy::busName).value(); };
    const auto stop = [](QProcess& p) {
        ::kill(pid_t(p.processId()), SIGTERM);
        EXPECT_TRUE(p.waitForFinished(waitMs));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    };

    for (int apartMs : {0, 250, 1000, 3000}) {
        SCOPED_TRACE("starts " + std::to_string(apartMs) + " ms apart");
        auto first = start(renamed);
        QTest::qWait(apartMs);
        auto second = start(renamed);
        // One of the two hands over and ends; which one, a race of 0 ms decides.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return first->state() == QProcess::NotRunning || second->state() == QProcess::NotRunning; }, waitMs));
        QProcess& ended = first->state() == QProcess::NotRunning ? *first : *second;
        QProcess& stays = &ended == first.get() ? *second : *first;
        EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(ended.exitCode(), 0) << ended.readAllStandardError().toStdString();
        if (apartMs >= 3000) {
            EXPECT_EQ(&ended, second.get()) << "the later start hands over";
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return holder() == uint(stays.processId()); }, waitMs));
        QTest::qWait(300);
        EXPECT_EQ(stays.state(), QProcess::Running) << stays.readAllStandardError().toStdString();
        stop(stays);
    }

    // A holder that runs another program file (another build) is asked to quit.
    auto renamedCopy = start(renamed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return holder() == uint(renamedCopy->processId()); }, waitMs));
    // Once it has launched (and asked the copies then running to quit, as every copy does).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::error_code ec;
            const fs::path tasks = "/proc/" + std::to_string(renamedCopy->processId()) + "/task";
            for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
                std::string name;
                if (std::getline(std::ifstream(it->path() / "comm"), name) && name == "tollbeam.engine") return true;
            }
            return false;
        },
        waitMs));
    auto build = start(TOLLBEAM_APP_EXE);
    ASSERT_TRUE(renamedCopy->waitForFinished(waitMs)) << build->readAllStandardError().toStdString();
    EXPECT_EQ(renamedCopy->exitStatus(), QProcess::NormalExit) << "it quits as asked";
    EXPECT_EQ(renamedCopy->exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return holder() == uint(build->processId()); }, waitMs))
        << "the new build holds the name once the old one has gone";
    EXPECT_EQ(build->state(), QProcess::Running);
    stop(*build);
}
