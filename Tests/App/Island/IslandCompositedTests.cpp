// The island on a composited desktop, as a user sees it: the real app on a
// virtual display with a window manager and a compositor, and screenshots of
// the screen in which no part of the island lets the desktop show through: a
// question posted through the real helper, and the settings tab however it is
// reached. The outer test runs this binary again under the virtual display;
// the inner ones do the work.
#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "X11TestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>
#include <optional>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include "TestSupport.hpp"

namespace fs = std::filesystem;

namespace {

// A compositing manager holds this selection while it runs.
bool compositorUp(Display* d) {
    return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
}

// The screen as the compositor shows it.
QImage screenShot() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32); }

// The compositor's own desktop, where no window and no root picture is: grey 128.
bool desktop(QRgb c) {
    return std::abs(qRed(c) - 128) <= 5 && std::abs(qGreen(c) - 128) <= 5 && std::abs(qBlue(c) - 128) <= 5;
}

// Desktop-coloured pixels in `r` whose eight neighbours are desktop-coloured too:
// a see-through area, never the odd grey edge pixel of white text on black.
int holes(const QImage& shot, const QRect& r) {
    int n = 0;
    for (int y = r.top() + 1; y < r.bottom(); ++y)
        for (int x = r.left() + 1; x < r.right(); ++x) {
            bool all = true;
            for (int dy = -1; dy <= 1 && all; ++dy)
                for (int dx = -1; dx <= 1 && all; ++dx) all = desktop(shot.pixel(x + dx, y + dy));
            n += all;
        }
    return n;
}

bool black(QRgb c) { return qRed(c) < 12 && qGreen(c) < 12 && qBlue(c) < 12; }

void movePointer(int x, int y) { QProcess::execute("xdotool", {"mousemove", QString::number(x), QString::number(y)}); }

// Starts a compositor on the display and waits until it runs.
bool startCompositor(Display* d, QProcess& compositor) {
    compositor.start("xcompmgr", {});
    return compositor.waitForStarted(10'000) && QTest::qWaitFor([d] { return compositorUp(d); }, 20'000);
}

// Waits until `r` of the screen holds still for half a second and `shown` holds; the last shot.
std::optional<QImage> settledShot(const QRect& r, const std::function<bool(const QImage&)>& shown, int timeoutMs) {
    QImage shot;
    const bool settled = QTest::qWaitFor(
        [&] {
            const QImage before = screenShot();
            QTest::qWait(500);
            shot = screenShot();
            return shown(shot) && shot.copy(r) == before.copy(r);
        },
        timeoutMs);
    if (!settled) return std::nullopt;
    return shot;
}

}  // namespace

TEST(IslandComposited, UnderAVirtualDisplay) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool({"xcompmgr"}))
        GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay(
        "IslandComposited.QuestionCardHasNoHoles:IslandComposited.SettingsTabEndsInBlack", 240'000,
        {"-screen 0 1280x800x24"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 2 tests."), std::string::npos) << run.out;
}

TEST(IslandComposited, QuestionCardHasNoHoles) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside UnderAVirtualDisplay";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ASSERT_TRUE(QTest::qWaitFor([d] { return X11TestSupport::windowManagerRunning(d); }, 20'000));
    QProcess compositor;
    compositor.start("xcompmgr", {});
    ASSERT_TRUE(compositor.waitForStarted(10'000));
    ASSERT_TRUE(QTest::qWaitFor([d] { return compositorUp(d); }, 20'000)) << "the compositor runs";
    QProcess::execute("xdotool", {"mousemove", "640", "700"});

    TestSupport::TempDir home;
    const fs::path project = X11TestSupport::homeWithAProject(home.path());
    const QProcessEnvironment env = X11TestSupport::appEnvironment(home.path());

    QProcess app;
    ASSERT_TRUE(X11TestSupport::startApp(app, env, home.path(), 30'000)) << "started, heartbeat";

    // Claude Code asks three questions through the helper: more than the card shows at once.
    QProcess hook;
    hook.setProcessEnvironment(env);
    hook.start(TOLLBEAM_HELPER, {"hook"});
    ASSERT_TRUE(hook.waitForStarted(10'000));
    const std::string input =
        R"({"session_id":"0d9c1f4e-7b2a-4c61-9a8e-3f5d2b1c0e47","transcript_path":")" + (project / "t.jsonl").string() +
        R"(","cwd":")" + project.string() +
        R"(","permission_mode":"default","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion",)"
        R"("tool_input":{"questions":[)"
        R"({"question":"Which database should the cache use?","header":"Storage","options":[{"label":"SQLite",)"
        R"("description":"One file"},{"label":"Plain files"},{"label":"Redis"}],"multiSelect":false},)"
        R"({"question":"Which checks should run before every commit?","header":"Checks","options":[)"
        R"({"label":"Unit tests"},{"label":"Lint"},{"label":"Format"},{"label":"Type check"}],"multiSelect":true},)"
        R"({"question":"Where should the build go?","header":"Output","options":[{"label":"build/"},)"
        R"({"label":"out/"}],"multiSelect":false}]}})";
    hook.write(input.c_str());
    hook.closeWriteChannel();

    // The island opens on the card by itself, 480 × 268 under the top edge, with
    // no other window behind it. The card: inside the panel's padding, clear of
    // the header row and of the rounded bottom corners.
    const int middle = 640;
    const QRect card(middle - 220, 32, 440, 212);
    auto open = [&](const QImage& shot) {
        int bright = 0;
        for (int y = card.top(); y <= card.bottom(); ++y)
            for (int x = card.left(); x <= card.right(); ++x) bright += qGray(shot.pixel(x, y)) > 200;
        return black(shot.pixel(middle - 235, 150)) && black(shot.pixel(middle + 235, 150)) &&
               black(shot.pixel(middle, 260)) && !black(shot.pixel(middle, 275)) && bright > 400;
    };
    // Held still: two shots half a second apart are the same (the opening and
    // the card's fade-in have ended, however slow the machine).
    const std::optional<QImage> held = settledShot(card, open, 60'000);
    const QImage shot = held.value_or(screenShot());
    if (const QByteArray dir = qgetenv("TOLLBEAM_RENDER_DIR"); !dir.isEmpty())
        shot.save(QString::fromUtf8(dir) + "/island-composited-question.png");
    ASSERT_TRUE(held) << "the island shows the question card";
    EXPECT_EQ(holes(shot, card), 0) << "the desktop shows through the card";
    // The grey beside the island is the compositor's desktop: what a hole would show.
    EXPECT_TRUE(desktop(shot.pixel(middle - 300, 150)));

    app.terminate();
    EXPECT_TRUE(app.waitForFinished(20'000));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    hook.waitForFinished(20'000);
    if (hook.state() != QProcess::NotRunning) hook.kill();
    compositor.terminate();
    compositor.waitForFinished(5'000);
    XCloseDisplay(d);
}

TEST(IslandComposited, SettingsTabEndsInBlack) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside UnderAVirtualDisplay";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ASSERT_TRUE(QTest::qWaitFor([d] { return X11TestSupport::windowManagerRunning(d); }, 20'000));
    QProcess compositor;
    ASSERT_TRUE(startCompositor(d, compositor)) << "the compositor runs";
    movePointer(640, 700);

    TestSupport::TempDir home;
    X11TestSupport::homeWithAProject(home.path());
    QProcess app;
    ASSERT_TRUE(X11TestSupport::startApp(app, X11TestSupport::appEnvironment(home.path()), home.path(), 30'000));

    // The expanded island: 480 × 238 under the top edge, its header level with the
    // 24-high band, and its panel padded 20 at the sides, 8 under the header and 16
    // above the bottom edge. The settings list fills the panel but for its thin
    // scroll bar; its last 14 rows are the fade.
    const int middle = 640;
    const QRect island(middle - 240, 0, 480, 238);
    const QRect foot(middle - 220, 222 - 14, 434, 14);
    // Black in the panel's padding at both sides and at the bottom, the desktop below.
    auto open = [&](const QImage& shot) {
        return black(shot.pixel(middle - 230, 100)) && black(shot.pixel(middle + 230, 200)) &&
               black(shot.pixel(middle, 230)) && !black(shot.pixel(middle, 250));
    };
    auto settingsShown = [&](const QImage& shot) {
        // The gear is bright on its own tab; its 20-wide button lies 38 from the island's right edge.
        int bright = 0;
        for (int y = 4; y < 20; ++y)
            for (int x = middle + 240 - 38 - 20; x < middle + 240 - 38; ++x) bright += qGray(shot.pixel(x, y)) > 200;
        return open(shot) && bright > 3;
    };
    // The lowest 14 rows of the list blend into black: no pixel in them is brighter
    // than the fade lets a white one be (a see-through one shows the desktop's grey).
    auto checkFoot = [&](const QImage& shot, const char* way) {
        int bright = 0;
        for (int i = 0; i < foot.height(); ++i) {
            const int y = foot.top() + i;
            const double most = 255 * (1 - (i + 0.5) / foot.height()) + 8;
            int over = 0;
            for (int x = foot.left(); x <= foot.right(); ++x) {
                over += qGray(shot.pixel(x, y)) > most;
                bright = std::max(bright, qGray(shot.pixel(x, y)));
            }
            EXPECT_EQ(over, 0) << way << ": row " << i << " of the fade";
        }
        EXPECT_GT(bright, 40) << way << ": a row lies under the fade";
        EXPECT_EQ(holes(shot, island.adjusted(30, 0, -30, -30)), 0) << way;
    };

    // Hovering opens the island; the gear shows the settings tab.
    movePointer(middle, 10);
    ASSERT_TRUE(settledShot(island, open, 30'000)) << "the island opens under the pointer";
    QProcess::execute("xdotool", {"mousemove", QString::number(middle + 240 - 38 - 10), "12", "click", "1"});
    const auto byGear = settledShot(island, settingsShown, 20'000);
    ASSERT_TRUE(byGear) << "the gear opens the settings tab";
    if (const QByteArray dir = qgetenv("TOLLBEAM_RENDER_DIR"); !dir.isEmpty())
        byGear->save(QString::fromUtf8(dir) + "/island-composited-settings-gear.png");
    checkFoot(*byGear, "by the gear");

    // The tab left open, the island closes as the pointer leaves and opens again under it.
    movePointer(middle, 700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !black(screenShot().pixel(middle, 100)); }, 10'000)) << "it closes";
    movePointer(middle, 10);
    const auto again = settledShot(island, settingsShown, 30'000);
    ASSERT_TRUE(again) << "it opens again on the settings tab";
    if (const QByteArray dir = qgetenv("TOLLBEAM_RENDER_DIR"); !dir.isEmpty())
        again->save(QString::fromUtf8(dir) + "/island-composited-settings-again.png");
    checkFoot(*again, "opened again");
    EXPECT_TRUE(again->copy(island.adjusted(0, 24, 0, 0)) == byGear->copy(island.adjusted(0, 24, 0, 0)))
        << "the same list either way";

    app.terminate();
    EXPECT_TRUE(app.waitForFinished(20'000));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    compositor.terminate();
    compositor.waitForFinished(5'000);
    XCloseDisplay(d);
}
