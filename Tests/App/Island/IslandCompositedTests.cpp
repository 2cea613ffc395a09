// The island's question card on a composited desktop, as a user sees it: the
// real app on a virtual display with a window manager and a compositor, a
// question posted through the real helper, and a screenshot of the screen in
// which no part of the card lets the desktop show through. The outer test runs
// this binary again under the virtual display; the inner one does the work.
#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "X11TestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>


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

}  // namespace

TEST(IslandComposited, UnderAVirtualDisplay) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool({"xcompmgr"}))
        GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay("IslandComposited.QuestionCardHasNoHoles", 150'000,
                                                            {"-screen 0 1280x800x24"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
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
    QImage shot;
    const bool settled = QTest::qWaitFor(
        [&] {
            const QImage before = screenShot();
            QTest::qWait(500);
            shot = screenShot();
            return open(shot) && shot.copy(card) == before.copy(card);
        },
        60'000);
    if (const QByteArray dir = qgetenv("TOLLBEAM_RENDER_DIR"); !dir.isEmpty())
        shot.save(QString::fromUtf8(dir) + "/island-composited-question.png");
    ASSERT_TRUE(settled) << "the island shows the question card";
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
