// The real app on a virtual display with a window manager: resting the real
// pointer on the band under the top edge grows the island, and its window takes
// clicks only where the expanded island is. The outer test runs this binary
// again under the virtual display; the inner one does the work there.
#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "X11TestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>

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

bool viewable(Display* d, Window w) {
    XWindowAttributes a;
    return w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The top-level window that would take a click at the pointer.
Window underPointer(Display* d) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return child;
}

void movePointer(int x, int y) { QProcess::execute("xdotool", {"mousemove", QString::number(x), QString::number(y)}); }

QImage topOfScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, 0, 0, screen->geometry().width(), 300).toImage();
}

bool black(const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return c.red() < 12 && c.green() < 12 && c.blue() < 12;
}

}  // namespace

TEST(IslandOnScreen, UnderAVirtualDisplay) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool()) GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay("IslandOnScreen.PointerGrowsTheIsland", 90'000, {"-screen 0 1280x800x24"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST(IslandOnScreen, PointerGrowsTheIsland) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside UnderAVirtualDisplay";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ASSERT_TRUE(QTest::qWaitFor([d] { return X11TestSupport::windowManagerRunning(d); }, 10'000));
    // A plain grey desktop, so the island's black shows in a screenshot.
    XSetWindowBackground(d, DefaultRootWindow(d), 0x808080);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
    movePointer(640, 600);

    TestSupport::TempDir home;
    QProcess app;
    const QProcessEnvironment env = X11TestSupport::appEnvironment(home.path());
    app.setProcessEnvironment(env);
    app.setProgram(TOLLBEAM_APP_EXE);
    app.start();
    ASSERT_TRUE(app.waitForStarted(10'000));

    // The band on a screen without a top panel: 180 × 24 centred at the top.
    QTest::qWait(1500);
    EXPECT_FALSE(black(topOfScreen(), 640, 100)) << "nothing drawn before the pointer comes";

    movePointer(640, 10);
    bool grew = QTest::qWaitFor([] {
        const QImage top = topOfScreen();
        return black(top, 640, 100) && black(top, 410, 200) && black(top, 870, 200) && !black(top, 640, 250);
    }, 8'000);
    const QImage expanded = topOfScreen();
    if (const QByteArray dir = qgetenv("TOLLBEAM_RENDER_DIR"); !dir.isEmpty())
        expanded.save(QString::fromUtf8(dir) + "/island-on-screen.png");
    EXPECT_TRUE(grew) << "the 480 × 238 island under the pointer";
    const Window panel = X11TestSupport::islandWindow(d);
    ASSERT_TRUE(viewable(d, panel));
    XWindowAttributes a;
    XGetWindowAttributes(d, panel, &a);
    EXPECT_EQ(a.x, 640 - 260);
    EXPECT_EQ(a.y, 0);

    // Over the island the window takes the click.
    movePointer(640, 120);
    EXPECT_TRUE(QTest::qWaitFor([&] { return underPointer(d) == panel; }, 2'000));
    // Beside it, still inside the window, clicks reach what lies below while
    // the island is still open.
    movePointer(640 + 250, 120);
    EXPECT_TRUE(QTest::qWaitFor([&] { return underPointer(d) != panel; }, 2'000));
    EXPECT_TRUE(viewable(d, panel)) << "the island is still open";

    // Away from it the island goes and its window with it.
    movePointer(640, 600);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !black(topOfScreen(), 640, 100) && !viewable(d, panel); }, 5'000));

    app.terminate();
    EXPECT_TRUE(app.waitForFinished(20'000));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    XCloseDisplay(d);
}
