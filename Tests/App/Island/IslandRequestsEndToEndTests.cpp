// Answering Claude Code from the island, as a user would: the real app on a
// virtual display with a window manager, the real helper run as Claude Code
// runs it for a permission request, and clicks on the island's buttons. The
// outer test runs this binary again under the virtual display; the inner one
// does the work there.
#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "Island/InboxPanel.hpp"
#include "X11TestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

#include "TestSupport.hpp"

namespace fs = std::filesystem;

namespace {

void pointerTo(QPoint p) {
    QProcess::execute("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y())});
}

void click() { QProcess::execute("xdotool", {"click", "1"}); }

// The top of the screen, where the island hangs.
QImage screenTop() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, 0, 0, screen->geometry().width(), 320).toImage();
}

bool near(const QColor& c, int value, int tolerance) {
    return std::abs(c.red() - value) <= tolerance && std::abs(c.green() - value) <= tolerance &&
           std::abs(c.blue() - value) <= tolerance;
}

// The pill in the island's lowest button row whose fill is grey `value`: the
// centre of the rightmost stretch of at least 24 such pixels (text strokes are
// never that long), searched left of `before`.
std::optional<QPoint> pill(const QImage& image, int value, int tolerance, int before) {
    for (int y = image.height() - 1; y >= 0; --y) {
        int run = 0;
        for (int x = std::min(before, image.width()) - 1; x >= 0; --x) {
            if (near(image.pixelColor(x, y), value, tolerance)) {
                ++run;
                continue;
            }
            if (run >= 24) {
                // The lowest long row lies near the pill's bottom edge.
                return QPoint(x + 1 + run / 2, y - 8);
            }
            run = 0;
        }
    }
    return std::nullopt;
}

struct Hook {
    QProcess process;
    Hook(const QProcessEnvironment& env, const fs::path& cwd, const std::string& command) {
        process.setProcessEnvironment(env);
        process.setProgram(TOLLBEAM_HELPER);
        process.setArguments({"hook"});
        process.start();
        const std::string input =
            R"({"session_id":"5b7f1c2e-0a4d-4e8b-9c61-2d3f4a5b6c7d","transcript_path":")" + (cwd / "t.jsonl").string() +
            R"(","cwd":")" + cwd.string() +
            R"(","permission_mode":"default","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
            R"("tool_input":{"command":")" + command + R"(","description":"List the files"}})";
        process.write(input.c_str());
        process.closeWriteChannel();
    }
    std::string output() { return process.readAllStandardOutput().toStdString(); }
};

bool inboxHolds(const fs::path& inbox) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(inbox, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".json") return true;
    return false;
}

// Moves the pointer onto the pill once the island holds still, waits until the
// card takes answers and one tick of the island more (0.2 s, after which it
// takes clicks under the pointer) and clicks once: a click the island loses
// fails the test.
bool clickOnce(Hook& hook, const std::function<std::optional<QPoint>()>& find) {
    std::optional<QPoint> at;
    std::optional<QPoint> before;
    const bool settled = QTest::qWaitFor(
        [&] {
            before = at;
            at = find();
            if (at && before && *at == *before) return true;
            QTest::qWait(100);
            return false;
        },
        5'000);
    if (!settled) return false;
    pointerTo(*at);
    QTest::qWait(int(Tollbeam::InboxPanel::answerDelay.count()) + 250);
    click();
    return hook.process.waitForFinished(5'000);
}

}  // namespace

TEST(IslandRequestsEndToEnd, UnderAVirtualDisplay) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool()) GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay("IslandRequestsEndToEnd.AllowDenyAndQuit", 150'000, {"-screen 0 1280x800x24"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST(IslandRequestsEndToEnd, AllowDenyAndQuit) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside UnderAVirtualDisplay";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ASSERT_TRUE(QTest::qWaitFor([d] { return X11TestSupport::windowManagerRunning(d); }, 10'000));
    XSetWindowBackground(d, DefaultRootWindow(d), 0x808080);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
    pointerTo({640, 600});

    TestSupport::TempDir home;
    const fs::path project = X11TestSupport::homeWithAProject(home.path());
    const QProcessEnvironment env = X11TestSupport::appEnvironment(home.path());
    const fs::path bridge = X11TestSupport::bridgeOf(home.path());

    QProcess app;
    ASSERT_TRUE(X11TestSupport::startApp(app, env, home.path(), 15'000)) << "started, heartbeat";

    // The white "Allow" pill in the lower part of the expanded island.
    auto allow = [] { return pill(screenTop(), 255, 3, 1280); };
    {
        Hook hook(env, project, "ls -la");
        ASSERT_TRUE(QTest::qWaitFor([&] { return inboxHolds(bridge / "inbox"); }, 10'000)) << "request posted";
        const bool answered = clickOnce(hook, allow);
        if (const QByteArray dir = qgetenv("TOLLBEAM_RENDER_DIR"); !dir.isEmpty())
            screenTop().save(QString::fromUtf8(dir) + "/island-e2e-after-allow.png");
        ASSERT_TRUE(answered);
        const std::string out = hook.output();
        EXPECT_NE(out.find(R"("behavior":"allow")"), std::string::npos) << out;
        EXPECT_EQ(hook.process.exitCode(), 0);
    }
    pointerTo({640, 600});
    {
        Hook hook(env, project, "rm -rf build");
        ASSERT_TRUE(QTest::qWaitFor([&] { return inboxHolds(bridge / "inbox"); }, 10'000));
        // "Deny" is the darker pill just left of "Allow".
        auto deny = [&]() -> std::optional<QPoint> {
            const QImage top = screenTop();
            const auto a = pill(top, 255, 3, 1280);
            if (!a) return std::nullopt;
            int left = a->x();
            while (left > 0 && near(top.pixelColor(left, a->y() + 6), 255, 3)) --left;
            return pill(top.copy(0, 0, top.width(), a->y() + 9), 28, 6, left - 2);
        };
        ASSERT_TRUE(clickOnce(hook, deny));
        const std::string out = hook.output();
        EXPECT_NE(out.find(R"("behavior":"deny")"), std::string::npos) << out;
    }
    {
        // The app quits while the hook waits: the hook gives up by itself, silently.
        Hook hook(env, project, "make");
        ASSERT_TRUE(QTest::qWaitFor([&] { return inboxHolds(bridge / "inbox"); }, 10'000));
        app.terminate();
        EXPECT_TRUE(app.waitForFinished(20'000));
        EXPECT_EQ(app.exitCode(), 0);
        EXPECT_TRUE(hook.process.waitForFinished(20'000));
        EXPECT_EQ(hook.output(), "");
        EXPECT_EQ(hook.process.exitCode(), 0);
    }
    if (app.state() != QProcess::NotRunning) {
        app.kill();
        app.waitForFinished();
    }
    XCloseDisplay(d);
}
